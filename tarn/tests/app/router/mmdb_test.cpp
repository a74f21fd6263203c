// GeoIP rules over small databases written here with the MaxMind DB Perl writer; every lookup is
// cross-checked with mmdblookup.
#include "app/router/mmdb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/router/router.hpp"
#include "router_test_util.hpp"

// The test's own environment, passed to each spawned program.
extern char** environ;

namespace tarn::app {
namespace {

using test_util::dom;
using test_util::ip;
using test_util::LogCapture;
using test_util::R;
using test_util::section;

// status holds the exit code, or -1 when the program did not exit normally.
struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a program with an argument vector (no shell), standard input from a file, and collects its
// standard output.
RunResult run(const std::vector<std::string>& argv, const std::string& stdin_path = "/dev/null") {
    // The pipe carries the child's standard output back to this process.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, fd 0 reads from stdin_path, fd 1 is the pipe's write end and fd 2 goes to
    // /dev/null, so the tool's messages stay out of the collected output.
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child closes both pipe descriptors after the dup and keeps only fd 1, so the stream ends
    // when the child exits.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    RunResult res;
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot run " + argv[0]);
    }
    // Reads until end of file, which comes only after both the child and this process have closed
    // the write end. EINTR retries the read, and any other error stops the loop.
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        res.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child and retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

// The country iso_code that mmdblookup reports for an address, or none.
std::optional<std::string> mmdblookup_country(const std::string& file, const std::string& addr) {
    // mmdblookup prints a found value as a quoted string followed by <utf8_string>. For the output
    // "CN" <utf8_string>, the marker starts at the closing quote and the quote before it opens the
    // value, so CN is returned. A failing exit or a missing marker means no country.
    auto r = run({"mmdblookup", "--file", file, "--ip", addr, "country", "iso_code"});
    const std::string marker = "\" <utf8_string>";
    auto end = r.out.find(marker);
    if (r.status != 0 || end == std::string::npos) return std::nullopt;
    auto begin = r.out.rfind('"', end - 1);
    return r.out.substr(begin + 1, end - begin - 1);
}

const char* const kRecords =
    "10.0.0.0/8 country CN\n"
    "10.1.0.0/16 country us\n"
    "198.51.100.0/24 country De\n"
    "203.0.113.0/24 registered_country US\n";
// Records with more than a country: a known key of the wrong type makes the record unreadable.
const char* const kTypedRecords =
    "10.0.0.0/8 country CN continent:utf8_string=Asia\n"
    "10.1.0.0/16 country US country.geoname_id:utf8_string=x\n"
    "10.2.0.0/16 country DE city:utf8_string=Berlin country.is_in_european_union:boolean=1 country.names:map=\n"
    "10.3.0.0/16 country FR traits.is_anonymous_proxy:utf8_string=yes\n"
    "10.4.0.0/16 country IT represented_country.type:utf8_string=military\n";
// These lines are appended to kRecords for the IPv6 inputs, so the IPv6 databases also hold the
// IPv4 networks. 2001:db8:1::/48 lies inside 2001:db8::/32.
const char* const kRecordsV6 =
    "2001:db8::/32 country JP\n"
    "2001:db8:1::/48 country de\n";

// The databases are written once per suite into a temporary directory held by dir_, which
// TearDownTestSuite deletes.
class GeoIp : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tarn::test::TempDir();
        const std::string v4 = dir_->file("v4.txt");
        const std::string v6 = dir_->file("v6.txt");
        const std::string typed = dir_->file("typed.txt");
        tarn::test::write_file(v4, kRecords);
        tarn::test::write_file(typed, kTypedRecords);
        tarn::test::write_file(v6, std::string(kRecords) + kRecordsV6);
        // Each input is written at two record sizes, 24 and 32 for IPv4 and 28 and 32 for IPv6, so
        // sizes 24, 28 and 32 are all exercised.
        struct Db {
            std::string name;
            const char* version;
            const char* record_size;
            std::string input;
        } dbs[] = {{"v4-24.mmdb", "4", "24", v4},
                   {"v4-32.mmdb", "4", "32", v4},
                   {"v6-28.mmdb", "6", "28", v6},
                   {"v6-32.mmdb", "6", "32", v6},
                   {"v4-typed.mmdb", "4", "24", typed}};
        for (const auto& d : dbs) {
            // The writer reads the records from its standard input.
            auto r = run({"perl", TARN_TEST_MMDB_WRITER, dir_->file(d.name), d.version, d.record_size}, d.input);
            ASSERT_EQ(r.status, 0) << "writing " << d.name;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->file(name); }
    static inline tarn::test::TempDir* dir_ = nullptr;
};

TEST_F(GeoIp, LookupsAgreeWithMmdblookup) {
    const char* addrs[] = {
        "10.0.0.0",      "10.2.3.4",    "10.1.0.1",        "10.255.255.255",  "11.0.0.1",    "9.255.255.255",
        "198.51.100.77", "203.0.113.9", "0.0.0.0",         "255.255.255.255", "2001:db8::1", "2001:db8:1::1",
        "2001:db9::1",   "::10.2.3.4",  "::ffff:10.2.3.4", "a00::1",          "::"};
    for (const char* name : {"v4-24.mmdb", "v4-32.mmdb", "v6-28.mmdb", "v6-32.mmdb"}) {
        SCOPED_TRACE(name);
        auto db = MmdbDatabase::open(path(name));
        ASSERT_TRUE(db.has_value()) << db.error();
        // The character after 'v' in the name, '4' or '6', must equal the version the database
        // declares.
        EXPECT_EQ((*db)->ip_version(), name[1] - '0');
        int found = 0;
        for (const char* a : addrs) {
            SCOPED_TRACE(a);
            auto ours = (*db)->country_code(boost::asio::ip::make_address(a));
            auto theirs = mmdblookup_country(path(name), a);
            EXPECT_EQ(ours ? std::optional<std::string>(std::string(*ours)) : std::nullopt, theirs);
            found += ours.has_value();
        }
        EXPECT_GE(found, 4);  // the cross-check compared real answers, not only misses
    }
}

TEST_F(GeoIp, CountryRules) {
    // An empty optional stands for "no rule matches".
    const std::optional<std::string> none;
    struct Case {
        std::string name;
        std::vector<R> rules;
        std::vector<std::pair<Session, std::optional<std::string>>> probes;
    };
    const std::string v4 = path("v4-24.mmdb");
    const std::string v6 = path("v6-28.mmdb");
    const std::string typed = path("v4-typed.mmdb");
    const Case cases[] = {
        {"code compared in lower case",
         {R("cn").mmdb(v4, "cn"), R("us").mmdb(v4, "US"), R("de").mmdb(v4, "dE")},
         {{ip("10.2.3.4", 443), "cn"},
          {ip("10.1.2.3", 443), "us"},
          {ip("198.51.100.1", 443), "de"},
          {ip("11.0.0.1", 443), none}}},
        {"only the country counts, not the registered country",
         {R("us").mmdb(v4, "us")},
         {{ip("203.0.113.9", 443), none}, {ip("10.1.0.1", 443), "us"}}},
        {"a record whose known keys have the wrong type is unreadable",
         {R("cn").mmdb(typed, "cn"), R("us").mmdb(typed, "us"), R("de").mmdb(typed, "de"), R("fr").mmdb(typed, "fr"),
          R("it").mmdb(typed, "it")},
         {{ip("10.0.0.1", 1), none},
          {ip("10.1.0.1", 1), none},
          {ip("10.2.0.1", 1), "de"},
          {ip("10.3.0.1", 1), none},
          {ip("10.4.0.1", 1), "it"}}},
        {"a domain never matches", {R("cn").mmdb(v4, "cn")}, {{dom("10.2.3.4.example", 443), none}}},
        {"IPv6 address in an IPv4 database never matches",
         {R("cn").mmdb(v4, "cn")},
         {{ip("a00::1", 443), none}, {ip("::ffff:10.2.3.4", 443), none}}},
        {"IPv4 address in an IPv6 database",
         {R("cn").mmdb(v6, "CN"), R("jp").mmdb(v6, "jp"), R("de").mmdb(v6, "de")},
         {{ip("10.2.3.4", 1), "cn"},
          {ip("::ffff:10.2.3.4", 1), "cn"},
          {ip("2001:db8:5::1", 1), "jp"},
          {ip("2001:db8:1::9", 1), "de"},
          {ip("2001:db9::1", 1), none}}},
        {"every GeoIP entry of a rule must hold",
         {R("both").mmdb(v4, "cn").mmdb(v6, "cn"), R("never").mmdb(v4, "cn").mmdb(v4, "us")},
         {{ip("10.2.3.4", 1), "both"}, {ip("10.1.2.3", 1), none}}},
        {"GeoIP with other conditions",
         {R("web").mmdb(v4, "cn").port("443-443"), R("cidr-first").cidr("10.0.0.0/8").mmdb(v4, "us")},
         {{ip("10.2.3.4", 443), "web"}, {ip("10.2.3.4", 80), none}, {ip("10.1.2.3", 80), "cidr-first"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = section(c.rules);
        Router router(&s, nullptr);
        // No rule is dropped as empty here, because every database opens.
        ASSERT_EQ(router.rules().size(), c.rules.size());
        for (const auto& [sess, tag] : c.probes) {
            SCOPED_TRACE(sess.destination.to_string());
            const Rule* got = router.match(sess);
            // The index and the scan must agree on each probe.
            EXPECT_EQ(got, router.match_linear(sess));
            EXPECT_EQ(got ? std::optional<std::string>(got->target) : std::nullopt, tag);
        }
    }
}

// The debug line shows the code as the rule spells it (Cn). A miss, and an IPv6 address in an IPv4
// database, log nothing.
TEST_F(GeoIp, MatchLogsAndMissesAreSilent) {
    auto& log = LogCapture::get();
    auto s = section({R("cn").mmdb(path("v4-24.mmdb"), "Cn")});
    Router router(&s, nullptr);
    auto mark = log.mark();
    EXPECT_NE(router.match(ip("10.2.3.4", 1)), nullptr);
    EXPECT_NE(log.since(mark).find("[DEBUG] [10.2.3.4] matches geoip code [Cn]\n"), std::string::npos);
    mark = log.mark();
    EXPECT_EQ(router.match(ip("11.0.0.1", 1)), nullptr);
    EXPECT_EQ(router.match(ip("a00::1", 1)), nullptr);
    EXPECT_EQ(log.since(mark), "");
}

TEST_F(GeoIp, FilesThatDoNotOpen) {
    auto& log = LogCapture::get();
    const std::string missing = path("missing.mmdb");
    const std::string empty = path("empty.mmdb");
    const std::string junk = path("junk.mmdb");
    const std::string bad_metadata = path("bad-metadata.mmdb");
    const std::string truncated = path("truncated.mmdb");
    tarn::test::write_file(empty, "");
    // 4096 bytes with no metadata marker.
    tarn::test::write_file(junk, std::string(4096, 'x'));
    // The metadata marker is present, but what follows it cannot be read.
    tarn::test::write_file(bad_metadata,
                           std::string(64, 'x') + std::string("\xab\xcd\xefMaxMind.com", 14) + "\x01\x02");
    const std::string whole = tarn::test::read_file(path("v4-24.mmdb"));
    // Half a valid file, so the metadata at the end is cut off.
    tarn::test::write_file(truncated, whole.substr(0, whole.size() / 2));

    auto mark = log.mark();
    // Every rule except missing-again has GeoIP as its only condition, so when its database fails
    // to open it is empty and dropped. The last path holds a NUL byte.
    auto s = section({R("only-missing").mmdb(missing, "cn"), R("missing-again").mmdb(missing, "cn").port("443-443"),
                      R("empty").mmdb(empty, "cn"), R("junk").mmdb(junk, "cn"), R("truncated").mmdb(truncated, "cn"),
                      R("bad-metadata").mmdb(bad_metadata, "cn"), R("nul").mmdb(std::string("a\0b", 3), "cn")});
    Router router(&s, nullptr);
    const auto text = log.since(mark);

    // Only the rule with another condition is left; its GeoIP restriction is gone.
    ASSERT_EQ(router.rules().size(), 1u);
    EXPECT_EQ(router.rules().front().target, "missing-again");
    // Only the port condition is left, so any address on 443 matches.
    EXPECT_EQ(router.match(ip("8.8.8.8", 443))->target, "missing-again");

    // There are two warnings because the missing file is opened once for each rule that names it.
    EXPECT_EQ(LogCapture::count(text, "[WARN] open mmdb file " + missing +
                                          " failed: IoError(\"No such file or directory (os error 2)\")\n"),
              2u)
        << text;
    EXPECT_NE(
        text.find("[WARN] open mmdb file " + empty + " failed: MapError(\"memory map must have a non-zero length\")\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("[WARN] open mmdb file " + junk +
                        " failed: InvalidDatabaseError(\"Could not find MaxMind DB metadata in file.\")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[WARN] open mmdb file " + truncated + " failed: InvalidDatabaseError("), std::string::npos)
        << text;
    // A metadata section that is there but broken gets the reader's own text.
    EXPECT_NE(text.find("[WARN] open mmdb file " + bad_metadata + " failed: InvalidDatabaseError("), std::string::npos)
        << text;
    // Counted twice, for junk and truncated; the broken metadata gets a different text.
    EXPECT_EQ(LogCapture::count(text, "Could not find MaxMind DB metadata in file."), 2u) << text;
    EXPECT_NE(text.find(" failed: IoError(\"data provided contains a nul byte\")\n"), std::string::npos) << text;
    // Six rules are dropped and each is logged by its target; missing-again is not among them.
    for (const char* t : {"only-missing", "empty", "junk", "truncated", "bad-metadata", "nul"}) {
        EXPECT_NE(text.find(std::string("[WARN] empty rule at target ") + t + "\n"), std::string::npos) << t;
    }
}

// A record size no walk knows: an IPv6 database is refused at opening (finding its IPv4 start reads the
// tree), an IPv4 one opens and every lookup in it fails without a word.
TEST_F(GeoIp, UnknownRecordSize) {
    auto& log = LogCapture::get();
    struct Case {
        const char* source;
        bool opens;
    } cases[] = {{"v4-24.mmdb", true}, {"v6-28.mmdb", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string bytes = tarn::test::read_file(path(c.source));
        // rfind finds the last occurrence, which lies in the metadata at the file's end rather
        // than in the data.
        const std::string key = std::string("\x4brecord_size\xa1", 13);
        const auto at = bytes.rfind(key);
        ASSERT_NE(at, std::string::npos);
        // The byte right after the key, which the expected message shows is read as the record
        // size, becomes 26.
        bytes[at + key.size()] = 26;
        const std::string odd = path(std::string("odd-") + c.source);
        tarn::test::write_file(odd, bytes);

        // One rule has GeoIP only and one also has a port, so a failed open drops the first rule
        // alone.
        auto s = section({R("cn").mmdb(odd, "cn"), R("cn-or-port").mmdb(odd, "cn").port("443-443")});
        auto mark = log.mark();
        Router router(&s, nullptr);
        const auto text = log.since(mark);
        // The IPv4 database opens without a log line and both rules stay.
        if (c.opens) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(router.rules().size(), 2u);
        } else {
            // The IPv6 database is refused once per rule, and only the rule with the port
            // survives.
            EXPECT_EQ(LogCapture::count(text, "[WARN] open mmdb file " + odd +
                                                  " failed: InvalidDatabaseError(\"unknown record size: 26\")\n"),
                      2u)
                << text;
            EXPECT_EQ(router.rules().size(), 1u);
        }
        mark = log.mark();
        // Port 1 never meets the port condition, so any match would have to come from the lookup.
        for (const char* a : {"10.2.3.4", "10.1.2.3", "2001:db8::1"}) {
            EXPECT_EQ(router.match(ip(a, 1)), nullptr) << a;
        }
        EXPECT_EQ(log.since(mark), "");
    }
}

// A database whose search tree points outside the file: lookups fail quietly, nothing crashes.
TEST_F(GeoIp, CorruptTreeFailsQuietly) {
    auto& log = LogCapture::get();
    std::string bytes = tarn::test::read_file(path("v4-24.mmdb"));
    // Overwrites the first 24 bytes, where the search tree begins, with 0xff.
    for (std::size_t i = 0; i < 6 * 4 && i < bytes.size(); ++i) bytes[i] = '\xff';
    const std::string corrupt = path("corrupt.mmdb");
    tarn::test::write_file(corrupt, bytes);
    auto s = section({R("cn").mmdb(corrupt, "cn")});
    auto mark = log.mark();
    Router router(&s, nullptr);
    // Either outcome passes: the file is refused at opening, or it opens and its lookups must
    // fail.
    if (router.rules().empty()) {
        // The reader refused it at opening, which is as good.
        EXPECT_NE(log.since(mark).find("open mmdb file"), std::string::npos);
        return;
    }
    mark = log.mark();
    // Addresses on both halves of the IPv4 space, so the walk starts down different branches.
    for (const char* a : {"10.2.3.4", "128.0.0.1", "0.0.0.1", "255.0.0.1"}) {
        EXPECT_EQ(router.match(ip(a, 1)), nullptr) << a;
    }
    EXPECT_EQ(log.since(mark), "");
}

// The mapping outlives the file's name: renaming or removing it does not affect running lookups.
TEST_F(GeoIp, MappingOutlivesTheName) {
    const std::string copy = path("copy.mmdb");
    tarn::test::write_file(copy, tarn::test::read_file(path("v6-32.mmdb")));
    // Both rules open the same copy.
    auto s = section({R("cn").mmdb(copy, "cn"), R("jp").mmdb(copy, "jp")});
    Router router(&s, nullptr);
    ASSERT_EQ(router.rules().size(), 2u);
    // The copy is renamed and then removed after the router is built; the lookups below must still
    // answer.
    std::filesystem::rename(copy, path("renamed.mmdb"));
    std::filesystem::remove(path("renamed.mmdb"));
    EXPECT_EQ(router.match(ip("10.2.3.4", 1))->target, "cn");
    // 2001:db8::1 falls in 2001:db8::/32, which is recorded as JP.
    EXPECT_EQ(router.match(ip("2001:db8::1", 1))->target, "jp");
}

}  // namespace
}  // namespace tarn::app
