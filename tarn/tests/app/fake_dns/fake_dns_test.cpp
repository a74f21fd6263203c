/*
 * Tests the fake DNS pool: how it answers DNS queries, which domains it accepts, how it hands out
 * and recycles addresses, and how it is built from tun settings. Queries come from captured wire
 * bytes or are built with ldns, and answers are parsed back with ldns so each header flag, section
 * count and record can be checked. The table test runs each case on a fresh pool: it first answers
 * any asked_before domains, then checks either the error text or the answer and the pool's lookups
 * in both directions.
 */
#include "app/fake_dns/fake_dns.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings.pb.h"

namespace tarn::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time; an odd final digit is skipped.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Queries captured from the wire (sent to a loopback socket that never answered):
//   dig -p P @127.0.0.1 Example.COM A        (EDNS with a cookie, RD and AD set)
//   dig ... ab.cd AAAA / ab.cd TYPE65 / ab.cd MX / version.bind TXT CH
//   drill -p P ab.cd @127.0.0.1 A             (RD set, no EDNS)
const Bytes kDigA = from_hex(
    "233301200001000000000001074578616d706c6503434f4d000001000100002904d000000000000c000a0008dbda4ca64915fe3e");
const Bytes kDigAaaa =
    from_hex("b8230120000100000000000102616202636400001c000100002904d000000000000c000a000829246b6a6b554906");
const Bytes kDigHttps =
    from_hex("45bd01200001000000000001026162026364000041000100002904d000000000000c000a000811fffb4a24205376");
const Bytes kDigMx =
    from_hex("83ec0120000100000000000102616202636400000f000100002904d000000000000c000a000824c50353f9f38677");
const Bytes kDigChaos = from_hex(
    "6c77012000010000000000010776657273696f6e0462696e64000010000300002904d000000000000c000a00086634dc174d684083");
const Bytes kDrillA = from_hex("c16d010000010000000000000261620263640000010001");

// Lets PktPtr release packets through ldns's own free function.
struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// Defaults to type A and class IN, so a brace list holding only a name builds a plain address
// question.
struct Question {
    std::string name;
    ldns_rr_type type = LDNS_RR_TYPE_A;
    ldns_rr_class cls = LDNS_RR_CLASS_IN;
};

// A query built with ldns: any questions (none included), opcode and flags.
struct QuerySpec {
    // Questions are pushed in order. An empty list builds a query with no question, which the
    // table uses for its "no question" case.
    std::vector<Question> questions;
    ldns_pkt_opcode opcode = LDNS_PACKET_QUERY;
    // The defaults give a standard query with RD set, CD clear and a fixed id.
    bool rd = true;
    bool cd = false;
    std::uint16_t id = 0x1234;
};

// Builds an ldns packet from the spec and serializes it. A serialization failure is recorded as a
// test failure rather than thrown.
Bytes build(const QuerySpec& spec) {
    PktPtr pkt(ldns_pkt_new());
    ldns_pkt_set_id(pkt.get(), spec.id);
    ldns_pkt_set_opcode(pkt.get(), spec.opcode);
    ldns_pkt_set_rd(pkt.get(), spec.rd);
    ldns_pkt_set_cd(pkt.get(), spec.cd);
    for (const auto& q : spec.questions) {
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_question(rr, true);
        // ldns_dname_new_frm_str reads presentation form, so dots in the name act as label
        // separators. raw_query is used instead where a label must hold arbitrary bytes.
        ldns_rr_set_owner(rr, ldns_dname_new_frm_str(q.name.c_str()));
        ldns_rr_set_type(rr, q.type);
        ldns_rr_set_class(rr, q.cls);
        // The packet takes ownership of each pushed record, so the records are freed along with
        // the PktPtr.
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr);
    }
    std::uint8_t* buf = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&buf, pkt.get(), &size), LDNS_STATUS_OK);
    // ldns allocates the wire buffer with malloc, so it is copied into Bytes and then freed here.
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// A one-question query that keeps the header defaults of QuerySpec.
Bytes query(std::string name, ldns_rr_type type = LDNS_RR_TYPE_A) {
    return build({.questions = {{std::move(name), type}}});
}

// A parse failure is reported through EXPECT; callers then assert that both packets are non-null
// before reading them.
PktPtr parse(const Bytes& wire) {
    ldns_pkt* raw = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&raw, wire.data(), wire.size()), LDNS_STATUS_OK);
    return PktPtr(raw);
}

// ldns prints owner names in presentation form with a final dot, which is why every expected
// question ends in ".".
std::string owner_text(const ldns_rr* rr) {
    char* text = ldns_rdf2str(ldns_rr_owner(rr));
    std::string out(text);
    std::free(text);
    return out;
}

// Lets the tests compare an address as text; nullopt means the domain holds no address.
std::optional<std::string> fake_ip(const FakeDns& pool, std::string_view domain) {
    auto ip = pool.query_fake_ip(domain);
    if (!ip) return std::nullopt;
    return ip->to_string();
}

// ---- the table of queries ---------------------------------------------------------------------

struct Case {
    std::string label;
    Bytes request;
    // Exclude mode with no filters accepted ab.cd in the filter test, so most cases need no filter
    // setup.
    FakeDnsMode mode = FakeDnsMode::Exclude;
    std::vector<std::string> filters{};
    std::vector<std::string> asked_before{};  // domains answered (A) before the request
    // Expected: an error text, or an answer with these properties.
    std::string error{};
    std::string question{};  // the echoed question's name, as spelled in the request
    ldns_rr_type type = LDNS_RR_TYPE_A;
    std::optional<std::string> a{};  // the A record's address (none: an empty answer)
    std::string domain{};            // the domain that holds the address afterwards
    std::string address{};           // ... and its address
    // The opcode, RD and CD the answer must carry; the defaults match a standard query with RD set
    // and CD clear.
    ldns_pkt_opcode opcode = LDNS_PACKET_QUERY;
    bool rd = true;
    bool cd = false;
};

// A case that sets error expects a refusal; otherwise it expects an answer described by the
// remaining fields.
std::vector<Case> cases() {
    return {
        {.label = "drill A: the first address, TTL 1",
         .request = kDrillA,
         .question = "ab.cd.",
         .a = "198.18.0.0",
         .domain = "ab.cd",
         .address = "198.18.0.0"},
        {.label = "dig A with EDNS, a cookie and AD: no OPT and no AD in the answer, the spelling kept",
         .request = kDigA,
         .question = "Example.COM.",
         .a = "198.18.0.0",
         .domain = "Example.COM",
         .address = "198.18.0.0"},
        {.label = "a second domain gets the next address",
         .request = kDrillA,
         .asked_before = {"first.test"},
         .question = "ab.cd.",
         .a = "198.18.0.1",
         .domain = "ab.cd",
         .address = "198.18.0.1"},
        {.label = "a repeated question gets the same address",
         .request = kDrillA,
         .asked_before = {"x.test", "ab.cd", "y.test"},
         .question = "ab.cd.",
         .a = "198.18.0.1",
         .domain = "ab.cd",
         .address = "198.18.0.1"},
        {.label = "dig AAAA: an empty answer, the domain mapped all the same",
         .request = kDigAaaa,
         .question = "ab.cd.",
         .type = LDNS_RR_TYPE_AAAA,
         .domain = "ab.cd",
         .address = "198.18.0.0"},
        {.label = "dig HTTPS: an empty answer",
         .request = kDigHttps,
         .question = "ab.cd.",
         .type = static_cast<ldns_rr_type>(65),
         .domain = "ab.cd",
         .address = "198.18.0.0"},
        {.label = "dig MX", .request = kDigMx, .error = "unsupported query record type MX"},
        {.label = "dig class CH", .request = kDigChaos, .error = "unsupported query class CH"},
        {.label = "an unnamed type",
         .request = query("ab.cd", static_cast<ldns_rr_type>(4000)),
         .error = "unsupported query record type TYPE4000"},
        {.label = "an unnamed class",
         .request = build({.questions = {{"ab.cd", LDNS_RR_TYPE_A, static_cast<ldns_rr_class>(300)}}}),
         .error = "unsupported query class CLASS300"},
        {.label = "no question", .request = build({}), .error = "no queries in this DNS request"},
        {.label = "two questions: only the first is answered and echoed",
         .request = build({.questions = {{"one.test"}, {"two.test"}}}),
         .question = "one.test.",
         .a = "198.18.0.0",
         .domain = "one.test",
         .address = "198.18.0.0"},
        {.label = "opcode STATUS with RD and CD: the opcode kept, RD and CD cleared",
         .request = build({.questions = {{"ab.cd"}}, .opcode = LDNS_PACKET_STATUS, .rd = true, .cd = true}),
         .question = "ab.cd.",
         .a = "198.18.0.0",
         .domain = "ab.cd",
         .address = "198.18.0.0",
         .opcode = LDNS_PACKET_STATUS,
         .rd = false,
         .cd = false},
        {.label = "a standard query keeps RD clear and CD set as asked",
         .request = build({.questions = {{"ab.cd"}}, .rd = false, .cd = true}),
         .question = "ab.cd.",
         .a = "198.18.0.0",
         .domain = "ab.cd",
         .address = "198.18.0.0",
         .rd = false,
         .cd = true},
        {.label = "a name given with its final dot is the same domain",
         .request = query("ab.cd."),
         .asked_before = {"ab.cd"},
         .question = "ab.cd.",
         .a = "198.18.0.0",
         .domain = "ab.cd",
         .address = "198.18.0.0"},
        {.label = "include mode: a domain with the filter inside a label",
         .request = query("xab.cd"),
         .mode = FakeDnsMode::Include,
         .filters = {"ab"},
         .question = "xab.cd.",
         .a = "198.18.0.0",
         .domain = "xab.cd",
         .address = "198.18.0.0"},
        {.label = "include mode: a domain without the filter",
         .request = query("ef.gh"),
         .mode = FakeDnsMode::Include,
         .filters = {"ab"},
         .error = "domain ef.gh not accepted"},
        {.label = "include mode without filters accepts nothing",
         .request = kDrillA,
         .mode = FakeDnsMode::Include,
         .error = "domain ab.cd not accepted"},
        {.label = "exclude mode: a matching domain",
         .request = query("ab.cd.ef"),
         .filters = {".cd"},
         .error = "domain ab.cd.ef not accepted"},
        {.label = "exclude mode with *",
         .request = kDigA,
         .filters = {"*"},
         .error = "domain Example.COM not accepted"},
        {.label = "truncated request",
         .request = Bytes(kDrillA.begin(), kDrillA.end() - 3),
         .error = "parse dns request failed: "},
        {.label = "header only, claiming a question",
         .request = from_hex("000001000001000000000000"),
         .error = "parse dns request failed: "},
        {.label = "empty request", .request = {}, .error = "parse dns request failed: "},
    };
}

TEST(FakeDnsAnswers, TableOfQueries) {
    for (const auto& c : cases()) {
        // Adds the case label to any failure reported inside this iteration.
        SCOPED_TRACE(c.label);
        // Each case gets a fresh pool, so its addresses start again at 198.18.0.0.
        FakeDns pool(c.mode);
        for (const auto& f : c.filters) pool.add_filter(f);
        // Earlier domains go through the same answering path as A queries, which sets the pool's
        // allocation state before the request under test.
        for (const auto& d : c.asked_before) ASSERT_TRUE(pool.generate_fake_response(query(d)).has_value());

        auto r = pool.generate_fake_response(c.request);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            // An expected error that ends in a space is only a prefix, because the real text may
            // continue after it, as it does for the parse failures.
            if (c.error.back() == ' ') {
                // rfind with position 0 returns 0 only when the error starts with the expected
                // text.
                EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
            } else {
                EXPECT_EQ(r.error(), c.error);
            }
            // A refused query hands nothing out.
            EXPECT_EQ(pool.query_domain(
                          boost::asio::ip::make_address(c.asked_before.empty() ? "198.18.0.0" : "198.18.4.255")),
                      std::nullopt);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        auto req = parse(c.request);
        auto ans = parse(*r);
        ASSERT_TRUE(req && ans);
        // The answer must echo the request's id and set QR.
        EXPECT_EQ(ldns_pkt_id(ans.get()), ldns_pkt_id(req.get()));
        EXPECT_TRUE(ldns_pkt_qr(ans.get()));
        EXPECT_EQ(ldns_pkt_get_opcode(ans.get()), c.opcode);
        EXPECT_EQ(ldns_pkt_rd(ans.get()), c.rd);
        EXPECT_EQ(ldns_pkt_cd(ans.get()), c.cd);
        // AA, TC, RA and AD must be clear, including for kDigA, whose request sets AD. EDNS is not
        // carried into the answer, so the authority and additional counts are both zero.
        EXPECT_FALSE(ldns_pkt_aa(ans.get()));
        EXPECT_FALSE(ldns_pkt_tc(ans.get()));
        EXPECT_FALSE(ldns_pkt_ra(ans.get()));
        EXPECT_FALSE(ldns_pkt_ad(ans.get()));
        EXPECT_EQ(ldns_pkt_get_rcode(ans.get()), LDNS_RCODE_NOERROR);
        EXPECT_FALSE(ldns_pkt_edns(ans.get()));
        EXPECT_EQ(ldns_pkt_nscount(ans.get()), 0);
        EXPECT_EQ(ldns_pkt_arcount(ans.get()), 0);

        // Exactly one question is echoed, even when the request held two.
        ASSERT_EQ(ldns_pkt_qdcount(ans.get()), 1);
        const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(ans.get()), 0);
        // The echoed name keeps the request's spelling, so Example.COM keeps its capitals.
        EXPECT_EQ(owner_text(q), c.question);
        EXPECT_EQ(ldns_rr_get_type(q), c.type);
        EXPECT_EQ(ldns_rr_get_class(q), LDNS_RR_CLASS_IN);

        // Only A questions get a record, always with TTL 1. The AAAA and type 65 cases get NOERROR
        // with an empty answer section.
        if (c.a) {
            ASSERT_EQ(ldns_pkt_ancount(ans.get()), 1);
            const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(ans.get()), 0);
            EXPECT_EQ(owner_text(rr), c.question);
            EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_A);
            EXPECT_EQ(ldns_rr_get_class(rr), LDNS_RR_CLASS_IN);
            EXPECT_EQ(ldns_rr_ttl(rr), 1u);
            char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
            EXPECT_EQ(std::string(text), *c.a);
            std::free(text);
        } else {
            EXPECT_EQ(ldns_pkt_ancount(ans.get()), 0);
        }
        // Checks the mapping in both directions; this includes the empty-answer cases, where the
        // domain is mapped anyway.
        EXPECT_EQ(fake_ip(pool, c.domain), c.address);
        EXPECT_EQ(pool.query_domain(boost::asio::ip::make_address(c.address)), c.domain);
    }
}

// A query for the name with these labels (type A), written byte by byte: labels may hold any byte.
Bytes raw_query(const std::vector<std::string>& labels) {
    Bytes out = from_hex("abcd01000001000000000000");
    for (const auto& l : labels) {
        // Each label is written as a length byte followed by its raw bytes, unescaped, so any byte
        // value reaches the pool unchanged.
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.insert(out.end(), {0, 0, 1, 0, 1});
    return out;
}

// The pool keeps a name as its labels joined by dots, each byte as it came: a dot, a blank or a control
// byte inside a label is not escaped, so the longest name (255 octets on the wire) stays within the 255
// bytes a proxy protocol can carry and reaches the server as the application asked for it.
TEST(FakeDnsAnswers, NamesAreLabelsJoinedByDotsUnescaped) {
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::vector<std::string> labels;
        std::string domain;
    } cases[] = {
        {"plain", {"ab", "cd"}, "ab.cd"},
        {"a dot inside a label", {"a.b", "c"}, "a.b.c"},
        {"blank, backslash and control bytes", {"a b\\\x01", "x"}, "a b\\\x01.x"},
        {"a NUL byte (refused later, at the hand-over)", {"127.0.0.1\0"s, "ok"}, "127.0.0.1\0.ok"s},
        {"the longest name, every byte one that presentation form escapes",
         {std::string(63, '\x01'), std::string(63, '\x02'), std::string(63, '.'), std::string(61, '\xff')},
         std::string(63, '\x01') + "." + std::string(63, '\x02') + "." + std::string(63, '.') + "." +
             std::string(61, '\xff')},
    };
    // Each case uses a fresh pool, so the name always takes the first address, 198.18.0.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeDns pool(FakeDnsMode::Exclude);
        auto r = pool.generate_fake_response(raw_query(c.labels));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(fake_ip(pool, c.domain), "198.18.0.0");
        EXPECT_EQ(pool.query_domain(boost::asio::ip::make_address("198.18.0.0")), c.domain);
        // The longest case has labels of 63, 63, 63 and 61 bytes. Joined with 3 dots that gives
        // 253 bytes; on the wire it takes 4 length bytes plus 250 plus the root byte, which is
        // 255.
        EXPECT_LE(c.domain.size(), 253u);
    }
}

TEST(FakeDnsAnswers, OnlyTheFirstOfTwoQuestionsIsMapped) {
    FakeDns pool(FakeDnsMode::Exclude);
    // One request carries both questions, and only the first is answered.
    ASSERT_TRUE(pool.generate_fake_response(build({.questions = {{"one.test"}, {"two.test"}}})));
    // The second name never receives an address.
    EXPECT_EQ(fake_ip(pool, "two.test"), std::nullopt);
    EXPECT_EQ(fake_ip(pool, "one.test."), std::nullopt);  // lookups compare exactly
}

TEST(FakeDnsPool, WrapsAroundAndEvictsTheOldestDomain) {
    FakeDns pool(FakeDnsMode::Exclude);
    constexpr int kPool = 1280;
    for (int i = 0; i < kPool; ++i) {
        ASSERT_TRUE(pool.generate_fake_response(query("d" + std::to_string(i) + ".test")));
    }
    EXPECT_EQ(fake_ip(pool, "d0.test"), "198.18.0.0");
    EXPECT_EQ(fake_ip(pool, "d1279.test"), "198.18.4.255");

    // The 1,281st domain takes 198.18.0.0 from the first one.
    ASSERT_TRUE(pool.generate_fake_response(query("new.test")));
    EXPECT_EQ(fake_ip(pool, "new.test"), "198.18.0.0");
    // The evicted domain also loses its entry in the domain-to-address direction.
    EXPECT_EQ(fake_ip(pool, "d0.test"), std::nullopt);
    EXPECT_EQ(pool.query_domain(boost::asio::ip::make_address("198.18.0.0")), "new.test");

    // Asked again, the first domain gets the next address in turn, evicting its holder.
    auto r = pool.generate_fake_response(query("d0.test"));
    ASSERT_TRUE(r);
    EXPECT_EQ(fake_ip(pool, "d0.test"), "198.18.0.1");
    EXPECT_EQ(fake_ip(pool, "d1.test"), std::nullopt);
    EXPECT_EQ(pool.query_domain(boost::asio::ip::make_address("198.18.0.1")), "d0.test");
    // Every other mapping is untouched, and the maps mirror each other.
    for (int i = 2; i < kPool; ++i) {
        // Starting at 2 skips d0 and d1, whose mappings changed above.
        const std::string d = "d" + std::to_string(i) + ".test";
        auto ip = pool.query_fake_ip(d);
        ASSERT_TRUE(ip) << d;
        EXPECT_EQ(pool.query_domain(*ip), d);
    }
}

TEST(FakeDnsPool, RangeTest) {
    const struct {
        const char* ip;
        bool fake;
    } rows[] = {{"198.18.0.0", true},         {"198.18.4.255", true},    {"198.18.2.7", true},
                {"198.18.5.0", false},        {"198.17.255.255", false}, {"10.0.0.1", false},
                {"::ffff:198.18.0.1", false}, {"2001:db8::1", false}};
    FakeDns pool(FakeDnsMode::Exclude);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ip);
        // is_fake_ip is static and checks the range alone, independent of any pool state.
        EXPECT_EQ(FakeDns::is_fake_ip(boost::asio::ip::make_address(r.ip)), r.fake);
        // Inside the range but not handed out: fake, with no domain.
        EXPECT_EQ(pool.query_domain(boost::asio::ip::make_address(r.ip)), std::nullopt);
    }
}

// The rows show a case-sensitive substring match anywhere in the domain: "ab" accepts xaby.cd,
// while "AB" rejects ab.cd. "*" and "" each match any domain listed. With no filters, Include mode
// accepts nothing and Exclude mode accepts ab.cd. In Exclude mode, a domain matching a filter is
// refused.
TEST(FakeDnsFilter, SubstringRule) {
    const struct {
        FakeDnsMode mode;
        std::vector<std::string> filters;
        const char* domain;
        bool accepted;
    } rows[] = {
        {FakeDnsMode::Include, {"ab"}, "ab.cd", true},   {FakeDnsMode::Include, {"ab"}, "cd.ab", true},
        {FakeDnsMode::Include, {"ab"}, "xaby.cd", true}, {FakeDnsMode::Include, {".cd"}, "ab.cd.ef", true},
        {FakeDnsMode::Include, {"AB"}, "ab.cd", false},  {FakeDnsMode::Include, {"zz", "cd"}, "ab.cd", true},
        {FakeDnsMode::Include, {"*"}, "anything", true}, {FakeDnsMode::Include, {""}, "anything", true},
        {FakeDnsMode::Include, {}, "ab.cd", false},      {FakeDnsMode::Exclude, {}, "ab.cd", true},
        {FakeDnsMode::Exclude, {"ab"}, "xab.cd", false}, {FakeDnsMode::Exclude, {"ab"}, "ef.gh", true},
        {FakeDnsMode::Exclude, {"*"}, "ef.gh", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.domain);
        FakeDns pool(r.mode);
        for (const auto& f : r.filters) pool.add_filter(f);
        // accept is called directly, with no query and no address handed out.
        EXPECT_EQ(pool.accept(r.domain), r.accepted);
    }
}

TEST(FakeDnsSettings, ModeFromTheTunSettings) {
    config::TunInboundSettings s;
    // With neither list set, the settings give Exclude mode with no filters, which accepts
    // any.test.
    auto none = FakeDns::from_settings(s);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->mode(), FakeDnsMode::Exclude);
    EXPECT_TRUE((*none)->accept("any.test"));

    s.add_fake_dns_exclude("real.test");
    auto exclude = FakeDns::from_settings(s);
    ASSERT_TRUE(exclude);
    EXPECT_EQ((*exclude)->mode(), FakeDnsMode::Exclude);
    EXPECT_FALSE((*exclude)->accept("www.real.test"));
    EXPECT_TRUE((*exclude)->accept("other.test"));

    s.add_fake_dns_include("fake.test");
    auto both = FakeDns::from_settings(s);
    // Setting both lists is rejected instead of letting one mode win.
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "fake DNS run in either include mode or exclude mode");

    // Clearing the exclude list leaves only the include entry, which selects Include mode.
    s.clear_fake_dns_exclude();
    auto include = FakeDns::from_settings(s);
    ASSERT_TRUE(include);
    EXPECT_EQ((*include)->mode(), FakeDnsMode::Include);
    EXPECT_TRUE((*include)->accept("www.fake.test"));
    EXPECT_FALSE((*include)->accept("other.test"));
}

}  // namespace
}  // namespace tarn::app
