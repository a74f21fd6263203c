/*
 * Tests the router's text parsers and rule matching: parse_cidr and parse_port_range are checked
 * against exact results and error texts, and a table of rule sets probes match against
 * match_linear, which must return the same rule. Other tests check which rules make_rules keeps
 * and what it logs, the debug lines each kind of condition writes when it holds, and that reload
 * yields a new snapshot while the old one keeps answering as before.
 */
#include "app/router/router.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/router/rule_text.hpp"
#include "router_test_util.hpp"

namespace tarn::app {
namespace {

using test_util::dom;
using test_util::ip;
using test_util::LogCapture;
using test_util::R;
using test_util::section;

TEST(RouterText, CidrBlocks) {
    struct Case {
        const char* text;
        const char* block;  // CIDR text form, or null when refused
        // Exact refusal text, null when the text parses.
        const char* error;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8", nullptr},
        {"192.168.1.1", "192.168.1.1/32", nullptr},
        {"0.0.0.0/0", "0.0.0.0/0", nullptr},
        {"::/0", "::/0", nullptr},
        {"2001:db8::/32", "2001:db8::/32", nullptr},
        {"::1", "::1/128", nullptr},
        {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", nullptr},
        {"10.0.0.1/8", nullptr, "host part of address was not zero"},
        {"2001:db8::1/32", nullptr, "host part of address was not zero"},
        {"10.0.0.0/33", nullptr, "invalid length for network: 33"},
        {"::/129", nullptr, "invalid length for network: 129"},
        {"10.0.0.0/", nullptr, "couldn't parse length in network: cannot parse integer from empty string"},
        {"10.0.0.0/8x", nullptr, "couldn't parse length in network: invalid digit found in string"},
        {"10.0.0.0/ 8", nullptr, "couldn't parse length in network: invalid digit found in string"},
        {"10.0.0.0/300", nullptr, "couldn't parse length in network: number too large to fit in target type"},
        {"10.0.0/8", nullptr, "couldn't parse address in network: invalid IP address syntax"},
        {"example.com/8", nullptr, "couldn't parse address in network: invalid IP address syntax"},
        {"", nullptr, "couldn't parse address in network: invalid IP address syntax"},
        {"10.0.0.0/8/8", nullptr, "couldn't parse address in network: invalid IP address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto b = parse_cidr(c.text);
        if (c.block != nullptr) {
            ASSERT_TRUE(b.has_value()) << b.error();
            EXPECT_EQ(b->to_string(), c.block);
        } else {
            // gtest builds the message only when the assertion fails, that is when a block was
            // parsed, so to_string is reached only then.
            ASSERT_FALSE(b.has_value()) << b->to_string();
            EXPECT_EQ(b.error(), c.error);
        }
    }
}

// Only "low-high" with both ends present, high not below low and high at most 65535 is accepted; a
// leading plus and leading zeros pass but spaces do not, and every refusal carries the same text.
TEST(RouterText, PortRanges) {
    struct Case {
        const char* text;
        std::optional<PortRange> range;
    } cases[] = {
        {"80-80", PortRange{80, 80}}, {"0-65535", PortRange{0, 65535}},
        {"+1-+2", PortRange{1, 2}},   {"0080-90", PortRange{80, 90}},
        {"80", std::nullopt},         {"1-2-3", std::nullopt},
        {" 80-90", std::nullopt},     {"80-90 ", std::nullopt},
        {"90-80", std::nullopt},      {"80-70000", std::nullopt},
        {"-80", std::nullopt},        {"80-", std::nullopt},
        {"+-80", std::nullopt},       {"a-b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_port_range(c.text);
        if (c.range) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.range);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "invalid port range");
        }
    }
}

// One rule set and what it answers for a few sessions (nullopt: no rule holds).
struct Probe {
    Session sess;
    std::optional<std::string> tag;
};
// A named rule list and the probes run against one router built from it.
struct MatchCase {
    std::string name;
    std::vector<R> rules;
    std::vector<Probe> probes;
};

// Returns a copy with network, inbound tag and sniffed protocol replaced; defaults are an empty
// tag and Other, so the last call wins when calls are nested.
Session with(Session s, Network n, const std::string& inbound = "", SniffedProtocol p = SniffedProtocol::Other) {
    s.network = n;
    s.inbound_tag = inbound;
    s.protocol = p;
    return s;
}

// Adds or replaces one attribute in a copy; a session without the key still passes an attribute
// condition, as the attributes case expects.
Session with_attr(Session s, const std::string& k, const std::string& v) {
    s.attrs[k] = v;
    return s;
}

std::vector<MatchCase> match_cases() {
    // Shared nullopt so probes read as "no rule holds".
    const std::optional<std::string> none;
    // Worked examples from the table: a suffix holds for the name itself or after a dot, so
    // mail.example.com holds and notexample.com does not; attribute values are lower-cased before
    // matching, so "^a" holds for ABC; and pattern escapes are lower-cased too, so "^\D$" holds
    // for 7 but not for x.
    return {
        {"keyword",
         {R("k").keyword("vid")},
         {{dom("video.example.com", 443), "k"}, {ip("203.0.113.7", 443), none}, {dom("example.com", 443), none}}},
        {"empty keyword is in every domain", {R("k").keyword("")}, {{dom("a", 1), "k"}, {ip("1.1.1.1", 1), none}}},
        {"suffix",
         {R("s").suffix("example.com")},
         {{dom("example.com", 443), "s"},
          {dom("mail.example.com", 443), "s"},
          {dom("a.b.example.com", 1), "s"},
          {dom("notexample.com", 443), none},
          {dom("badexample.com", 443), none},
          {dom("com", 443), none},
          {dom("Example.com", 443), none},
          {dom("example.com.", 443), none},
          {ip("93.184.216.34", 443), none}}},
        {"suffix is case sensitive",
         {R("s").suffix("Example.com")},
         {{dom("example.com", 1), none}, {dom("Example.com", 1), "s"}}},
        {"suffix with leading dot",
         {R("s").suffix(".example.com")},
         {{dom(".example.com", 1), "s"},
          {dom("a..example.com", 1), "s"},
          {dom("a.example.com", 1), none},
          {dom("example.com", 1), none}}},
        {"suffix with trailing dot",
         {R("s").suffix("example.com.")},
         {{dom("a.example.com.", 1), "s"}, {dom("a.example.com", 1), none}}},
        {"empty suffix", {R("s").suffix("")}, {{dom("", 1), "s"}, {dom("a.", 1), "s"}, {dom("a", 1), none}}},
        {"full",
         {R("f").full("example.com")},
         {{dom("example.com", 80), "f"}, {dom("a.example.com", 80), none}, {dom("EXAMPLE.com", 80), none}}},
        {"regex",
         {R("anchored").regex("^ads\\."), R("loose").regex("ads"), R("broken").regex("(ads")},
         {{dom("ads.example.com", 80), "anchored"},
          {dom("x.ads.example.com", 80), "loose"},
          {dom("(ad", 80), none},
          {ip("10.0.0.1", 80), none}}},
        {"any domain item suffices",
         {R("d").full("a.com").suffix("b.com").keyword("zzz")},
         {{dom("a.com", 1), "d"}, {dom("x.b.com", 1), "d"}, {dom("qzzzq.net", 1), "d"}, {dom("x.a.com", 1), none}}},
        {"cidr",
         {R("v4").cidr("10.0.0.0/8").cidr("192.168.1.1"), R("v6").cidr("::/0")},
         {{ip("10.1.2.3", 80), "v4"},
          {ip("11.0.0.1", 80), none},
          {ip("192.168.1.1", 80), "v4"},
          {ip("192.168.1.2", 80), none},
          {ip("2001:db8::1", 80), "v6"},
          {ip("::ffff:10.1.2.3", 80), "v6"},
          {dom("10.1.2.3.example", 80), none}}},
        {"mapped addresses are IPv6 only", {R("v4").cidr("10.0.0.0/8")}, {{ip("::ffff:10.1.2.3", 80), none}}},
        {"invalid cidr keeps a rule that never holds",
         {R("bad").cidr("10.0.0.1/8"), R("next").net("tcp")},
         {{ip("10.0.0.1", 80), "next"}, {ip("10.9.9.9", 80), "next"}}},
        {"port range",
         {R("p").port("443-443"), R("q").port("1000-2000").port("8080-8080")},
         {{dom("a.com", 443), "p"},
          {ip("1.2.3.4", 443), "p"},
          {dom("a.com", 444), none},
          {dom("a.com", 1500), "q"},
          {dom("a.com", 8080), "q"},
          {dom("a.com", 2001), none}}},
        {"invalid port range keeps a rule that never holds",
         {R("bad").port("443"), R("next").inbound("in")},
         {{with(dom("a.com", 443), Network::Tcp, "in"), "next"}}},
        {"network",
         {R("t").net("Tcp"), R("u").net("UDP").net("quic")},
         {{with(dom("a", 1), Network::Tcp), "t"}, {with(dom("a", 1), Network::Udp), "u"}}},
        {"unknown network only keeps a rule that never holds",
         {R("q").net("quic"), R("next").port("0-65535")},
         {{with(dom("a", 1), Network::Udp), "next"}, {with(ip("1.1.1.1", 1), Network::Tcp), "next"}}},
        {"inbound tag",
         {R("i").inbound("socks").inbound("tun")},
         {{with(dom("a", 1), Network::Tcp, "tun"), "i"}, {with(dom("a", 1), Network::Tcp, "TUN"), none}}},
        {"protocol",
         {R("tls").proto("tls"), R("http").proto("HTTP"), R("other").proto("https")},
         {{with(dom("a", 1), Network::Tcp, "", SniffedProtocol::Tls), "tls"},
          {with(dom("a", 1), Network::Tcp, "", SniffedProtocol::Http), "http"},
          {with(dom("a", 1), Network::Tcp, "", SniffedProtocol::Other), "other"}}},
        {"names change case by Unicode's one-to-one mappings (the long s is an upper-case S)",
         {R("tls").proto("tl\u017f")},
         {{with(dom("a", 1), Network::Tcp, "", SniffedProtocol::Tls), "tls"},
          {with(dom("a", 1), Network::Tcp, "", SniffedProtocol::Other), none}}},
        {"every part must hold",
         {R("v").keyword("video").port("443-443")},
         {{dom("video.example.com", 443), "v"}, {dom("video.example.com", 80), none}}},
        {"all kinds in one rule",
         {R("all").suffix("example.com").port("443-443").net("tcp").inbound("tun").proto("tls").attr("ua", "^curl")},
         {{with(with_attr(dom("a.example.com", 443), "ua", "Curl/8"), Network::Tcp, "tun", SniffedProtocol::Tls),
           "all"},
          {with(with_attr(dom("a.example.com", 443), "ua", "wget"), Network::Tcp, "tun", SniffedProtocol::Tls), none},
          {with(dom("a.example.com", 443), Network::Udp, "tun", SniffedProtocol::Tls), none},
          {with(dom("a.example.com", 443), Network::Tcp, "socks", SniffedProtocol::Tls), none},
          {with(dom("a.example.com", 443), Network::Tcp, "tun", SniffedProtocol::Http), none}}},
        {"attributes",
         {R("a").attr("k", "^a")},
         {{dom("x", 1), "a"},
          {with_attr(dom("x", 1), "k", ""), "a"},
          {with_attr(dom("x", 1), "k", "ABC"), "a"},
          {with_attr(dom("x", 1), "k", "bac"), none}}},
        {"attributes are lower-cased beyond ASCII",
         {R("a").attr("k", "^\u00c4rger$")},
         {{with_attr(dom("x", 1), "k", "\u00c4RGER"), "a"},
          {with_attr(dom("x", 1), "k", "\u00e4rger"), "a"},
          {with_attr(dom("x", 1), "k", "arger"), none}}},
        {"attribute pattern that does not compile passes",
         {R("a").attr("k", "(")},
         {{with_attr(dom("x", 1), "k", "zzz"), "a"}}},
        {"attribute pattern escapes are lower-cased",
         {R("a").attr("k", "^\\D$")},
         {{with_attr(dom("x", 1), "k", "7"), "a"}, {with_attr(dom("x", 1), "k", "x"), none}}},
        {"first rule that holds wins",
         {R("first").suffix("example.com"), R("second").keyword("example"), R("third").port("0-65535")},
         {{dom("www.example.com", 443), "first"},
          {dom("example.org", 443), "second"},
          {dom("other.net", 443), "third"},
          {ip("1.2.3.4", 1), "third"}}},
        {"empty rule is left out and later rules keep their order",
         {R("empty"), R("after").keyword("a"), R("last").keyword("")},
         {{dom("a", 1), "after"}, {dom("b", 1), "last"}}},
        {"no rules", {}, {{dom("a", 1), none}, {ip("1.1.1.1", 1), none}}},
    };
}

// Each probe is checked twice: match and match_linear must return the same Rule pointer, so
// whatever match does internally has to agree with a plain scan in rule order.
TEST(RouterMatch, ConditionTable) {
    for (const auto& c : match_cases()) {
        SCOPED_TRACE(c.name);
        auto s = section(c.rules);
        // match is synchronous and needs no resolver here.
        Router router(&s, nullptr);
        for (const auto& p : c.probes) {
            SCOPED_TRACE(p.sess.destination.to_string());
            const Rule* got = router.match(p.sess);
            const Rule* linear = router.match_linear(p.sess);
            EXPECT_EQ(got, linear);
            if (p.tag) {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->target, *p.tag);
            } else {
                // The message is built only on failure, when got is not null, so reading target
                // there is reached only for a non-null pointer.
                EXPECT_EQ(got, nullptr) << got->target;
            }
        }
    }
}

// Rules with an unparsable cidr, an unparsable port range or only unknown networks stay in order
// and never hold, while a rule with no conditions is dropped with a warning naming its target.
TEST(RouterBuild, RulesKeptAndWarnings) {
    auto& log = LogCapture::get();
    auto mark = log.mark();
    auto s = section({R("bad-cidr").cidr("10.0.0.1/8"), R("bad-port").port("443"), R("quic").net("quic"),
                      R("empty-attrs"), R("ok").keyword("x")});
    // make_rules is static and works from the section alone, with no router needed.
    auto rules = Router::make_rules(s);
    std::vector<std::string> targets;
    for (const auto& r : rules) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"bad-cidr", "bad-port", "quic", "ok"}));
    const auto text = log.since(mark);
    EXPECT_NE(text.find("[DEBUG] parsing cidr 10.0.0.1/8 failed: host part of address was not zero\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[WARN] failed to add port range matcher: invalid port range\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARN] empty rule at target empty-attrs\n"), std::string::npos) << text;
    // Counting makes sure the empty-rule warning appears exactly once, not once for each kind of
    // condition.
    EXPECT_EQ(LogCapture::count(text, "empty rule at target"), 1u) << text;
}

// Each probe must log every listed line with the "[DEBUG] " prefix; for example x.com on port 5
// logs both the domain and the port line, because rule b tests both.
TEST(RouterMatch, DebugLines) {
    auto& log = LogCapture::get();
    auto s = section({R("b").full("x.com").port("1-10"), R("c").cidr("10.0.0.0/8"), R("d").suffix("y.com"),
                      R("e").keyword("z"), R("f").net("udp"), R("g").inbound("in"), R("h").proto("tls"),
                      R("a").attr("k", "^a")});
    Router router(&s, nullptr);
    struct Case {
        Session sess;
        bool matches;
        std::vector<std::string> lines;
    } cases[] = {
        {dom("x.com", 5), true, {"x.com matches domain [x.com]", "[5] matches port range [1-10]"}},
        {with_attr(dom("q", 5), "k", "bac"), false, {"[attr][k-^a] dismatches attr [bac]"}},
        {with_attr(dom("q", 5), "k", "Abc"), true, {"[attr][k-^a] matches attr [Abc]"}},
        {ip("10.2.3.4", 5), true, {"[10.2.3.4] matches ip-cidr [10.0.0.0/8]"}},
        {dom("a.y.com", 5), true, {"[a.y.com] matches domain suffix [y.com]"}},
        {dom("aza", 5), true, {"[aza] matches domain keyword [z]"}},
        {with(ip("1.1.1.1", 5), Network::Udp), true, {"[udp] matches network [udp]"}},
        {with(ip("1.1.1.1", 5), Network::Tcp, "in"), true, {"[in] matches inbound tag [in]"}},
        {with(ip("1.1.1.1", 5), Network::Tcp, "", SniffedProtocol::Tls), true, {"[tls] matches protocol [tls]"}},
    };
    for (const auto& c : cases) {
        // The first expected line serves as the trace label, so each case lists at least one line.
        SCOPED_TRACE(c.lines.front());
        auto mark = log.mark();
        // A failing attribute test logs "dismatches" and leaves the session unmatched, since no
        // later rule holds for it.
        EXPECT_EQ(router.match(c.sess) != nullptr, c.matches);
        auto text = log.since(mark);
        for (const auto& l : c.lines) EXPECT_NE(text.find("[DEBUG] " + l + "\n"), std::string::npos) << text;
    }
}

TEST(RouterReload, SectionOrNone) {
    auto first = section({R("a").keyword("a")}, true);
    Router router(&first, nullptr);
    ASSERT_EQ(router.rules().size(), 1u);
    EXPECT_TRUE(router.domain_resolve());

    // No router section: no rules, domain_resolve kept; every session falls to the default.
    auto emptied = Router::reload(router, nullptr, router.resolver());
    EXPECT_TRUE(emptied->rules().empty());
    EXPECT_TRUE(emptied->domain_resolve());
    EXPECT_EQ(emptied->match(dom("a", 1)), nullptr);

    auto next = section({R("b").keyword("b"), R("c").keyword("c")}, false);
    // reload with a section takes domain_resolve from that section, false here, and is given no
    // resolver.
    auto reloaded = Router::reload(*emptied, &next, nullptr);
    ASSERT_EQ(reloaded->rules().size(), 2u);
    EXPECT_FALSE(reloaded->domain_resolve());
    EXPECT_EQ(reloaded->match(dom("c", 1))->target, "c");
    // The old snapshot is untouched.
    EXPECT_EQ(router.match(dom("a", 1))->target, "a");

    // Built with no section and no resolver: no rules and domain_resolve false, unlike reload with
    // no section, which keeps the previous flag.
    Router none(nullptr, nullptr);
    EXPECT_TRUE(none.rules().empty());
    EXPECT_FALSE(none.domain_resolve());
}

}  // namespace
}  // namespace tarn::app
