/*
 * Checks the pure helpers of the route set-up on fixed inputs. parse_default_routes reads a JSON
 * listing of routes into the usable route in use, a reason that route is unusable, and a spare
 * metric, and route_words turns a route back into ip arguments. The forwarding, netmask and
 * interface-name parsers are tried on edge values.
 */
#include "sys/sys.hpp"

#include <gtest/gtest.h>

namespace tarn::sys {
namespace {

TEST(ParseDefaultRoutes, RecordsTheRouteInUseWithItsAttributes) {
    // Two default routes: the one of the lowest metric is in use (metric 0 is not printed).
    auto r = parse_default_routes(
        R"([{"dst":"default","gateway":"10.9.0.1","dev":"eth0","protocol":"static","prefsrc":"10.9.0.2",)"
        R"("flags":["onlink"],"metrics":[{"mtu":1400,"advmss":1300}]},)"
        R"({"dst":"default","gateway":"10.8.0.1","dev":"wlan0","protocol":"dhcp","metric":600,"flags":[]}])",
        Family::V4);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->active);
    EXPECT_EQ(r->unusable, "");
    const DefaultRoute& a = *r->active;
    EXPECT_EQ(a.gateway, "10.9.0.1");
    EXPECT_EQ(a.dev, "eth0");
    EXPECT_EQ(a.metric, 0u);
    EXPECT_EQ(a.protocol, "static");
    EXPECT_EQ(a.prefsrc, "10.9.0.2");
    EXPECT_TRUE(a.onlink);
    ASSERT_EQ(a.metrics.size(), 2u);
    // Metrics come out sorted by name, advmss before mtu, not in the order the JSON lists them.
    EXPECT_EQ(a.metrics[0], (std::pair<std::string, std::uint64_t>{"advmss", 1300}));
    EXPECT_EQ(a.metrics[1], (std::pair<std::string, std::uint64_t>{"mtu", 1400}));
    EXPECT_TRUE(a.dropped.empty());
    // The spare is one above the highest metric listed: the routes have 0 and 600, so 601.
    EXPECT_EQ(r->spare_metric, 601u);

    // The whole attribute set goes back to `ip route` word by word.
    EXPECT_EQ(
        route_words(Family::V4, "replace", a),
        (std::vector<std::string>{"-4", "route", "replace", "default", "via", "10.9.0.1", "dev", "eth0", "metric", "0",
                                  "proto", "static", "src", "10.9.0.2", "advmss", "1300", "mtu", "1400", "onlink"}));
    // A deletion names only what picks the route out (destination, gateway, device and metric),
    // not its other attributes.
    EXPECT_EQ(route_words(Family::V4, "del", a), (std::vector<std::string>{"-4", "route", "del", "default", "via",
                                                                           "10.9.0.1", "dev", "eth0", "metric", "0"}));
}

TEST(ParseDefaultRoutes, Ipv6GatewayIsWrittenInStandardForm) {
    auto r = parse_default_routes(
        R"([{"dst":"default","gateway":"FE80:0:0::1","dev":"eth0","protocol":"ra","metric":1024,"flags":[],)"
        R"("pref":"medium","expires":1790}])",
        Family::V6);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->active);
    // An upper-case, zero-padded IPv6 gateway comes back in compressed lower-case form.
    EXPECT_EQ(r->active->gateway, "fe80::1");
    EXPECT_EQ(r->active->metric, 1024u);
    EXPECT_EQ(r->active->pref, "medium");
    EXPECT_EQ(r->active->protocol, "ra");
    EXPECT_EQ(r->spare_metric, 1025u);
}

// A listing either fails as a whole or parses into three separate results: the usable route in
// use, why the route in use is unusable, and the spare metric.
TEST(ParseDefaultRoutes, OddListings) {
    // ok means parsing succeeds, active that a usable route came out, unusable the reason given
    // (empty when none), and spare the expected spare_metric.
    struct Case {
        const char* name;
        const char* json;
        Family family;
        bool ok;
        bool active;
        const char* unusable;
        std::optional<std::uint32_t> spare;
    };
    // Only the route in use decides usability. A device-only ppp0 route of metric 5 is unusable
    // and gives spare 6, while a blackhole of metric 9 behind a usable route of metric 3 is
    // ignored yet still raises the spare to 10. Routes without a metric count as 0, so their spare
    // is 1.
    const Case cases[] = {
        {"no default route", "[]", Family::V4, true, false, "", std::nullopt},
        {"not json", "default via 10.0.0.1", Family::V4, false, false, "", std::nullopt},
        {"not an array", R"({"dst":"default"})", Family::V4, false, false, "", std::nullopt},
        {"truncated", R"([{"dst":"default","gateway":"10.0.0.1")", Family::V4, false, false, "", std::nullopt},
        {"other entries skipped", R"([1,"x",{"dst":"10.0.0.0/8","dev":"eth0"},{"gateway":"10.0.0.1"}])", Family::V4,
         true, false, "", std::nullopt},
        {"device-only route in use", R"([{"dst":"default","dev":"ppp0","metric":5}])", Family::V4, true, false,
         "it has no gateway", 6u},
        {"unreachable route in use", R"([{"type":"unreachable","dst":"default","metric":1}])", Family::V4, true, false,
         "it is not a unicast route", 2u},
        {"unreachable route behind the one in use",
         R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":3},{"type":"blackhole","dst":"default","metric":9}])",
         Family::V4, true, true, "", 10u},
        {"multipath", R"([{"dst":"default","nexthops":[{"gateway":"10.0.0.1","dev":"eth0"}]}])", Family::V4, true,
         false, "it has several next hops", 1u},
        {"next-hop object", R"([{"dst":"default","nhid":3,"gateway":"10.0.0.1","dev":"eth0"}])", Family::V4, true,
         false, "it uses a next-hop object", 1u},
        {"IPv6 gateway on an IPv4 route",
         R"([{"dst":"default","via":{"family":"inet6","host":"fe80::1"},"dev":"eth0"}])", Family::V4, true, false,
         "its gateway is of the other address family", 1u},
        {"gateway of the wrong family", R"([{"dst":"default","gateway":"fe80::1","dev":"eth0"}])", Family::V4, true,
         false, "its gateway is not an address of its family", 1u},
        {"gateway with a zone", R"([{"dst":"default","gateway":"fe80::1%eth0","dev":"eth0"}])", Family::V6, true, false,
         "its gateway is not an address of its family", 1u},
        {"gateway not text", R"([{"dst":"default","gateway":17,"dev":"eth0"}])", Family::V4, true, false,
         "it has no gateway", 1u},
        {"device name too long", R"([{"dst":"default","gateway":"10.0.0.1","dev":"abcdefghijklmnop"}])", Family::V4,
         true, false, "it has no usable interface name", 1u},
        {"device name with a slash", R"([{"dst":"default","gateway":"10.0.0.1","dev":"../x"}])", Family::V4, true,
         false, "it has no usable interface name", 1u},
        {"metric not a number", R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":"1"}])", Family::V4,
         false, false, "", std::nullopt},
        {"metric too large", R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":4294967296}])", Family::V4,
         false, false, "", std::nullopt},
        {"highest metric leaves no spare",
         R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0"},{"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":4294967295}])",
         Family::V4, true, true, "", std::nullopt},
        {"other table", R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","table":"100"}])", Family::V4, true,
         false, "", std::nullopt},
    };
    // A metric of the wrong type, or above 4294967295, fails the whole listing, whereas an odd
    // gateway or device only marks the route unusable. A route of metric 4294967295 leaves no
    // spare, and a route in another table is neither used nor counted for the spare.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_default_routes(c.json, c.family);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r->active.has_value(), c.active);
        EXPECT_EQ(r->unusable, c.unusable);
        EXPECT_EQ(r->spare_metric, c.spare);
    }
}

TEST(ParseDefaultRoutes, AttributesThatCannotGoBackAreNamed) {
    auto r = parse_default_routes(
        R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","protocol":"a b","prefsrc":"::1","pref":"x",)"
        R"("flags":["linkdown"],"metrics":[{"rtt":12,"mtu":{"lock":true},"hoplimit":64}]}])",
        Family::V4);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->active);
    EXPECT_EQ(r->active->protocol, "");
    EXPECT_EQ(r->active->prefsrc, "");
    EXPECT_EQ(r->active->pref, "");
    EXPECT_FALSE(r->active->onlink);
    // Only the plain numeric hoplimit survives; the locked mtu, given as an object, and rtt are
    // dropped.
    EXPECT_EQ(r->active->metrics, (std::vector<std::pair<std::string, std::uint64_t>>{{"hoplimit", 64}}));
    // The route stays usable with those attributes emptied. dropped lists them in a fixed order,
    // protocol, prefsrc and pref, then metrics by name, mtu before rtt; the linkdown flag is
    // neither kept as onlink nor listed.
    EXPECT_EQ(r->active->dropped, (std::vector<std::string>{"protocol", "prefsrc", "pref", "mtu", "rtt"}));
}

TEST(ParseForwarding, Values) {
    struct Case {
        const char* text;
        std::optional<bool> on;
    };
    // A decimal integer from -128 to 127, with an optional sign and surrounding white space, reads
    // as on unless it is zero. Anything out of that range, empty, hexadecimal or with trailing
    // text gives no value.
    const Case cases[] = {
        {"0\n", false},        {"1\n", true},          {"2", true},           {"-0", false},
        {"+0", false},         {" 1 ", true},          {"127", true},         {"-128", true},
        {"128", std::nullopt}, {"-129", std::nullopt}, {"", std::nullopt},    {"-", std::nullopt},
        {"1x", std::nullopt},  {"0x1", std::nullopt},  {"--1", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_forwarding(c.text), c.on);
    }
}

TEST(NetmaskPrefixLen, Values) {
    struct Case {
        const char* mask;
        std::optional<int> len;
    };
    const Case cases[] = {
        {"255.255.255.0", 24},
        {"255.255.255.255", 32},
        {"0.0.0.0", 0},
        {"255.255.128.0", 17},
        {"255.0.255.0", std::nullopt},
        {"0.255.255.255", std::nullopt},
        {"255.255.255", std::nullopt},
        {"", std::nullopt},
        {"ffff::", std::nullopt},
        {"255.255.255.0 ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(netmask_prefix_len(c.mask), c.len);
    }
}

TEST(ValidInterfaceName, Values) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Names of 1 to 15 bytes pass, leaving room for the NUL in the kernel's 16-byte name field;
    // ".", "..", and names holding a slash, colon, white space or NUL are refused.
    const Case cases[] = {
        {"utun233", true},
        {"eth0", true},
        {"wlp3s0.100", true},
        {"abcdefghijklmno", true},
        {"", false},
        {"abcdefghijklmnop", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a:1", false},
        {"a b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_interface_name(c.name), c.ok);
    }
}

}  // namespace
}  // namespace tarn::sys
