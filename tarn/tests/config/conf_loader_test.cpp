/*
 * Tests the conf loading path. from_file checks the file extension first, then reads the file into
 * lines through lines_from_file. from_string and split_lines do the same for text in memory. Lines
 * split on LF or CRLF, and a line that is not valid UTF-8 becomes an empty optional that the
 * parser passes over. OS failures come back as os_error with a formatted message. Most tests need
 * IS_ENCRYPT_CONF=false and one needs it true; each test skips itself when the setting does not
 * match.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/conf/config.hpp"
#include "option/option.hpp"

namespace tarn::config::conf {
namespace {

namespace fs = std::filesystem;

// Expected both for a .json file and for any other refused name, in both encryption modes.
constexpr const char* kExtensionError = "config files use extension .json or .conf";

// Scratch directory for one fixture, named after the process id and a random number. The
// destructor removes it with everything inside.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("tarn-conf-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    // Creates intermediate directories so names like "sub/dir/config.conf" work. Writes in binary
    // so CR bytes reach the file unchanged. Returns the full path.
    std::string write(const std::string& name, std::string_view content) const {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Only builds the path and creates nothing, for tests that need a file that does not exist.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// These run with IS_ENCRYPT_CONF=false (see CMakeLists.txt).
class ConfLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails, since the same binary runs under both settings.
        if (option::IS_ENCRYPT_CONF()) GTEST_SKIP() << "needs IS_ENCRYPT_CONF=false";
    }
    TempDir dir_;
};

// Five lines with one proxy and loglevel debug, reused as file content and as the text whose parse
// the tests check.
constexpr std::string_view kText =
    "[General]\nloglevel = debug\ndns-server = 127.0.0.1\n[Proxy]\np = ss, 192.0.2.10, 8388\n";

// The extension is the text after the last dot of the final path component. A trailing "/" or "/."
// is ignored, and a name that only starts with a dot, or "..", has none. "config." gives an empty
// extension rather than none.
TEST(ConfFileExtension, Cases) {
    struct Case {
        const char* path;
        std::optional<std::string_view> ext;
    };
    const Case cases[] = {
        {"config.conf", "conf"}, {"a/b/config.conf", "conf"}, {"my.conf.conf", "conf"},     {"config.json", "json"},
        {"config.CONF", "CONF"}, {"config", std::nullopt},    {".conf", std::nullopt},      {"config.", ""},
        {"/", std::nullopt},     {"a/..", std::nullopt},      {"a.conf/.", "conf"},         {"a.conf//", "conf"},
        {".", std::nullopt},     {"", std::nullopt},          {"dir.d/file", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_EQ(file_extension(tc.path), tc.ext);
    }
}

TEST_F(ConfLoader, ExtensionRule) {
    for (const char* name : {"config.conf", "sub/dir/config.conf", "my.conf.conf"}) {
        SCOPED_TRACE(name);
        auto c = from_file(dir_.write(name, kText));
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->log().level(), Log::DEBUG);
    }
    // Each of these files exists and holds valid text, yet all are refused. The check is
    // case-sensitive, so "config.CONF" fails.
    for (const char* name : {"config.json", "config.CONF", "config", ".conf", "config."}) {
        SCOPED_TRACE(name);
        auto c = from_file(dir_.write(name, kText));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, kExtensionError);
    }
}

TEST_F(ConfLoader, MissingFiles) {
    // A missing .json file gets the extension error, not ENOENT, which shows the extension is
    // checked before any open.
    auto json = from_file(dir_.path("missing.json"));
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().message, kExtensionError);

    auto conf = from_file(dir_.path("missing.conf"));
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().os_error, std::error_code(ENOENT, std::system_category()));
    // The message is the OS text followed by "(os error N)".
    EXPECT_EQ(conf.error().message, "No such file or directory (os error 2)");

    // A NUL inside the path must not open the file named by the text before it.
    const std::string real = dir_.write("a", kText);
    // The explicit length 6 keeps the embedded NUL in the string. The existing file "a" must not
    // be opened, and EINVAL is reported instead.
    auto nul = from_file(real + std::string("\0.conf", 6));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().os_error, std::error_code(EINVAL, std::system_category()));
}

TEST_F(ConfLoader, DirectoryIsAReadError) {
    // A directory named like a conf file reports EISDIR, not a success with no lines.
    std::filesystem::create_directories(dir_.path("d.conf"));
    auto c = from_file(dir_.path("d.conf"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().os_error, std::error_code(EISDIR, std::system_category()));
}

TEST_F(ConfLoader, CrLfEqualsLf) {
    std::string crlf;
    // Builds the CRLF form by putting a CR before each LF.
    for (char ch : kText) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    auto a = lines_from_file(dir_.write("lf.conf", kText));
    auto b = lines_from_file(dir_.write("crlf.conf", crlf));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, split_lines(crlf));
    // kText ends in a newline, yet there are 5 lines and not 6: a final newline adds no empty
    // line.
    EXPECT_EQ(a->size(), 5u);
}

TEST_F(ConfLoader, LinesAcrossBufferBoundaries) {
    // A CR at the end of one 8192-byte read and its LF at the start of the next, then a long line.
    std::string text = "[General]\n";
    // "[General]\n" is 10 bytes and "loglevel = " is 11, so the 8170 x's end at byte 8191. The CR
    // is then the 8192nd byte, the last of the first read, and its LF is the 8193rd.
    text += "loglevel = " + std::string(8192 - text.size() - 12, 'x') + "\r\n";
    ASSERT_EQ(text.size(), 8193u);
    // A 20000-byte value spans several reads. There is no final newline, so "last" must still come
    // out at end of file.
    text += "logoutput = " + std::string(20000, 'y') + "\nlast";
    auto lines = lines_from_file(dir_.write("big.conf", text));
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, split_lines(text));
    ASSERT_EQ(lines->size(), 4u);
    EXPECT_EQ((*lines)[1]->back(), 'x');
    EXPECT_EQ((*lines)[3], "last");
}

TEST_F(ConfLoader, NonUtf8LineIsSkipped) {
    // The lone high byte in "caf\xe9" makes only that line invalid UTF-8.
    const std::string text = "[General]\nloglevel = caf\xe9\nlogoutput = console\n";
    auto lines = lines_from_file(dir_.write("latin1.conf", text));
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    // The bad line stays in place as an empty optional, so the count is still 3 and the line
    // numbers after it do not shift.
    EXPECT_FALSE((*lines)[1]);
    auto c = from_file(dir_.path("latin1.conf"));
    ASSERT_TRUE(c);
    // With its loglevel line dropped, the level falls back to INFO, while the following logoutput
    // line still applies.
    EXPECT_EQ(c->log().level(), Log::INFO);  // the line with the bad byte never reached the parser
    EXPECT_EQ(c->log().output(), Log::CONSOLE);
}

TEST_F(ConfLoader, FromString) {
    // Empty text yields no lines at all, not one empty line.
    EXPECT_TRUE(split_lines("").empty());
    auto empty = lines_from_string("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
    // An invalid line becomes nullopt at its position, and the next line is kept.
    EXPECT_EQ(split_lines("\xff\nok"), (Lines{std::nullopt, "ok"}));

    auto c = from_string(kText);
    ASSERT_TRUE(c);
    // The "ss" proxy of kText comes out as the only outbound, with protocol "shadowsocks".
    ASSERT_EQ(c->outbounds_size(), 1);
    EXPECT_EQ(c->outbounds(0).protocol(), "shadowsocks");
}

// Runs with IS_ENCRYPT_CONF at its default (true): plain texts are refused by the decryption step.
TEST(ConfEncrypted, PlainTextIsRefused) {
    // Skips unless encryption is on. Plain text then fails in the decryption step.
    if (!option::IS_ENCRYPT_CONF()) GTEST_SKIP() << "needs IS_ENCRYPT_CONF=true";
    EXPECT_FALSE(from_string(kText));

    TempDir dir;
    auto json = from_file(dir.path("missing.json"));
    ASSERT_FALSE(json);
    // The extension check still comes before reading in this mode.
    EXPECT_EQ(json.error().message, kExtensionError);

    auto bad = from_file(dir.write("bad.conf", "abc\xff"));
    ASSERT_FALSE(bad);
    // In this mode the whole file must be valid UTF-8: the read fails instead of passing over the
    // bad line.
    EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tarn::config::conf
