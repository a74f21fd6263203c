/*
 * Tests DnsClient: sorting server entries into plain and dns-over-https lists, static hosts,
 * reload snapshots, and the per-family caches. Cache deadlines are judged against an injected
 * ManualClock so time can be set and advanced. The cached helper folds a get_cached result into
 * comma-joined IPs or its error text, so results and errors compare as one string. Some tests read
 * ENABLE_IPV6 and DNS_CACHE_SIZE from the environment and skip when their expectations do not hold
 * there.
 */
#include <gtest/gtest.h>

#include "app/dns_client/dns_client.hpp"
#include "config.pb.h"
#include "dns_test_support.hpp"
#include "option/option.hpp"

namespace tarn::app {
namespace {

using test::ManualClock;
using test::texts;

// Servers are added in order. Each host name maps to its list of value strings, added unparsed.
config::Dns dns_of(const std::vector<std::string>& servers,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& hosts = {}) {
    config::Dns dns;
    for (const auto& s : servers) dns.add_servers(s);
    for (const auto& [name, values] : hosts) {
        auto& ips = (*dns.mutable_hosts())[name];
        for (const auto& v : values) ips.add_values(v);
    }
    return dns;
}

// Each server's text includes its port, with IPv6 addresses bracketed, as in "[2001:db8::53]:53".
std::vector<std::string> server_texts(const DnsClient& c) {
    std::vector<std::string> out;
    for (const auto& s : c.servers()) out.push_back(tarn::to_string(s));
    return out;
}

// IPs keep their order, and the first one decides which family's cache the entry goes into.
// parse_ip must succeed for each IP.
CacheEntry entry(std::vector<std::string> ips, DnsClient::Clock::time_point deadline) {
    CacheEntry e;
    for (const auto& ip : ips) e.ips.push_back(*parse_ip(ip));
    e.deadline = deadline;
    return e;
}

// Returns the error text itself on failure, such as "entry expired" or "empty result".
std::string cached(const DnsClient& c, const std::string& host) {
    auto r = c.get_cached(host);
    if (!r) return r.error();
    std::string out;
    for (const auto& t : texts(*r)) out += (out.empty() ? "" : ",") + t;
    return out;
}

// create succeeds for every row here, even when no plain server is left, while load_servers
// reports that case as an error. Plain entries must be bare IPs. One entry with a port, brackets
// or blanks empties the whole plain list. Any entry containing "https" goes to the dns-over-https
// list, except one naming a dotted IPv4 address, which is dropped.
TEST(DnsClientConfig, ServerEntries) {
    struct Case {
        std::string what;
        std::vector<std::string> entries;
        std::vector<std::string> servers;
        std::vector<std::string> doh;
        std::string load_error;  // of load_servers, empty when it succeeds
    } cases[] = {
        {"plain IPv4 and IPv6 in order",
         {"192.0.2.53", "2001:db8::53"},
         {"192.0.2.53:53", "[2001:db8::53]:53"},
         {},
         ""},
        {"an entry with a port spoils the plain list",
         {"192.0.2.1", "192.0.2.53:53"},
         {},
         {},
         "invalid IP address syntax"},
        {"an entry in brackets spoils the plain list", {"[2001:db8::53]"}, {}, {}, "invalid IP address syntax"},
        {"blanks around an address", {" 192.0.2.53"}, {}, {}, "invalid IP address syntax"},
        {"plain and dns-over-https",
         {"192.0.2.53", "https://dns.example/dns-query"},
         {"192.0.2.53:53"},
         {"https://dns.example/dns-query"},
         ""},
        {"dns-over-https only",
         {"https://dns.example/dns-query"},
         {},
         {"https://dns.example/dns-query"},
         "no dns servers"},
        {"dns-over-https named by a dotted IPv4 address is neither",
         {"192.0.2.53", "https://192.0.2.1/dns-query"},
         {"192.0.2.53:53"},
         {},
         ""},
        {"\"https\" anywhere makes a dns-over-https entry",
         {"192.0.2.53", "tls.https-gw.example"},
         {"192.0.2.53:53"},
         {"tls.https-gw.example"},
         ""},
        {"no entries", {}, {}, {}, "no dns servers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dns = dns_of(c.entries);
        auto client = DnsClient::create(&dns);
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(server_texts(**client), c.servers);
        EXPECT_EQ((*client)->doh_servers(), c.doh);
        EXPECT_EQ((*client)->use_doh(), !c.doh.empty());
        auto loaded = DnsClient::load_servers(dns);
        EXPECT_EQ(loaded ? std::string() : loaded.error(), c.load_error);
    }
    // A null config is the only create failure shown here.
    EXPECT_EQ(DnsClient::create(nullptr).error(), "empty dns config");
}

// Each host value that is not a bare IP is dropped on its own. A name whose values all fail stays
// in the map with an empty list.
TEST(DnsClientConfig, StaticHosts) {
    auto dns = dns_of({"192.0.2.53"}, {{"mixed.test", {"192.0.2.1", "word", "2001:db8::1"}},
                                       {"bad.test", {"word", "192.0.2.1:80", "[2001:db8::1]"}}});
    auto hosts = DnsClient::load_hosts(dns);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(texts(hosts.at("mixed.test")), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    EXPECT_TRUE(hosts.at("bad.test").empty());
}

TEST(DnsClientConfig, ReloadSharesCachesAndKeepsDnsOverHttps) {
    ManualClock clock;
    auto start = dns_of({"192.0.2.53", "https://dns.example/dns-query"}, {{"h.test", {"192.0.2.7"}}});
    // The client reads its time from the manual clock. The cached entry is given 60 seconds to
    // live.
    auto first = *DnsClient::create(&start, clock.fn());
    first->cache_insert("kept.test", entry({"192.0.2.8"}, clock.now() + std::chrono::seconds(60)));

    // A failed reload changes nothing and yields no snapshot.
    auto broken = dns_of({"192.0.2.54:53"});
    EXPECT_EQ(first->reload(&broken).error(), "invalid IP address syntax");
    auto neither = dns_of({"https://192.0.2.1/dns-query"});
    EXPECT_EQ(first->reload(&neither).error(), "no dns servers");
    EXPECT_EQ(first->reload(nullptr).error(), "empty dns config");

    // A list of dns-over-https entries only reloads: no plain server is left, the entries of the
    // start stay in use (they are read at the start only).
    auto doh_only = dns_of({"https://other.example/dns-query"});
    // This reload is accepted only because the start config had a dns-over-https entry.
    auto reloaded = first->reload(&doh_only);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
    EXPECT_TRUE((*reloaded)->servers().empty());
    EXPECT_EQ((*reloaded)->doh_servers(), std::vector<std::string>{"https://dns.example/dns-query"});

    auto next_cfg = dns_of({"2001:db8::54"}, {{"n.test", {"192.0.2.9"}}});
    auto next = first->reload(&next_cfg);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(server_texts(**next), std::vector<std::string>{"[2001:db8::54]:53"});
    // The static hosts are replaced as a whole: h.test is gone and n.test is present.
    EXPECT_EQ((*next)->hosts().count("n.test"), 1u);
    EXPECT_EQ((*next)->hosts().count("h.test"), 0u);
    EXPECT_EQ((*next)->doh_servers(), std::vector<std::string>{"https://dns.example/dns-query"});
    EXPECT_TRUE((*next)->use_doh());
    // The cache carries over into the new snapshot.
    EXPECT_EQ(cached(**next, "kept.test"), "192.0.2.8");
    // The caches are one: what the new snapshot learns, the old one sees.
    (*next)->cache_insert("new.test", entry({"192.0.2.10"}, clock.now() + std::chrono::seconds(60)));
    EXPECT_EQ(cached(*first, "new.test"), "192.0.2.10");
    // The old snapshot keeps its own lists for the lookups still running on it.
    EXPECT_EQ(server_texts(*first), std::vector<std::string>{"192.0.2.53:53"});
}

TEST(DnsClientConfig, DnsOverHttpsOnlyReloadNeedsDnsOverHttpsAtTheStart) {
    // Started with plain servers only: a reload to dns-over-https entries alone would leave no server at
    // all (the entries are read only at the start), so it is refused and the plain servers stay.
    auto plain = dns_of({"192.0.2.53"});
    auto first = *DnsClient::create(&plain);
    auto doh_only = dns_of({"https://dns.example/dns-query"});
    auto refused = first->reload(&doh_only);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no dns servers");
    // The refused reload leaves the first client's servers and its dns-over-https state untouched.
    EXPECT_EQ(server_texts(*first), std::vector<std::string>{"192.0.2.53:53"});
    EXPECT_FALSE(first->use_doh());
}

// An entry stays valid while now <= deadline. Expired entries report "entry expired" rather than
// being removed. The expectations assume reads go only to the IPv4 cache, so the test is skipped
// under ENABLE_IPV6.
TEST(DnsClientConfig, CacheReadsJudgeDeadlines) {
    if (option::ENABLE_IPV6()) GTEST_SKIP() << "IPv4-only reads";
    ManualClock clock;
    // make takes the lists directly, with no config parsing, so an empty server list is allowed
    // here.
    auto client = DnsClient::make({.servers = {}, .hosts = {}, .doh_servers = {}, .cache_size = 8, .now = clock.fn()});
    const auto now = clock.now();
    client->cache_insert("due.test", entry({"192.0.2.1"}, now));
    client->cache_insert("past.test", entry({"192.0.2.2"}, now - std::chrono::nanoseconds(1)));
    client->cache_insert("v6first.test", entry({"2001:db8::1", "192.0.2.3"}, now + std::chrono::seconds(5)));
    client->cache_insert("empty.test", entry({}, now + std::chrono::seconds(5)));

    EXPECT_EQ(cached(*client, "due.test"), "192.0.2.1");  // a deadline equal to now is still valid
    EXPECT_EQ(cached(*client, "past.test"), "entry expired");
    EXPECT_EQ(cached(*client, "past.test"), "entry expired");  // it stays until replaced
    // A list that starts with IPv6 lives in the IPv6 cache, which is not read without ENABLE_IPV6.
    EXPECT_EQ(cached(*client, "v6first.test"), "empty result");
    EXPECT_EQ(cached(*client, "empty.test"), "empty result");
    EXPECT_EQ(cached(*client, "unknown.test"), "empty result");

    // Inserting under the same name replaces the expired entry together with its deadline.
    client->cache_insert("past.test", entry({"192.0.2.4"}, now + std::chrono::seconds(1)));
    EXPECT_EQ(cached(*client, "past.test"), "192.0.2.4");
    // Two seconds pass the one-second deadline set just above.
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(cached(*client, "past.test"), "entry expired");
}

TEST(DnsClientConfig, CachesAreSeparateByFamily) {
    // One entry per cache: an IPv6 answer does not push out the IPv4 one.
    ManualClock clock;
    // Fields left out of the designated initializer keep their defaults.
    auto client = DnsClient::make({.cache_size = 1, .now = clock.fn()});
    const auto later = clock.now() + std::chrono::seconds(60);
    client->cache_insert("a.test", entry({"192.0.2.1"}, later));
    // With one slot per family, b pushes a out of the IPv4 cache. The IPv6 entry c goes to the
    // other cache, so b survives.
    client->cache_insert("b.test", entry({"192.0.2.2"}, later));
    client->cache_insert("c.test", entry({"2001:db8::3"}, later));
    if (!option::ENABLE_IPV6()) {
        EXPECT_EQ(cached(*client, "a.test"), "empty result");
        EXPECT_EQ(cached(*client, "b.test"), "192.0.2.2");
    }

    // A cache size of zero stores nothing at all.
    auto none = DnsClient::make({.cache_size = 0, .now = clock.fn()});
    none->cache_insert("a.test", entry({"192.0.2.1"}, later));
    EXPECT_EQ(cached(*none, "a.test"), "empty result");
}

// promote_address rotates the cached list so the given address comes first and the rest keep their
// cyclic order. For example, promoting the third of [1,2,3,4] gives [3,4,1,2]. An absent address,
// another family's address, or a host name that is itself an IP address leaves the list as it was.
TEST(DnsClientConfig, PromoteAddress) {
    if (option::ENABLE_IPV6()) GTEST_SKIP() << "IPv4-only reads";
    struct Case {
        std::string what;
        std::string host;
        std::string promote;
        std::string expect;
    } cases[] = {
        {"the third moves to the front, the order wraps", "p.test", "192.0.2.3",
         "192.0.2.3,192.0.2.4,192.0.2.1,192.0.2.2"},
        {"the last", "p.test", "192.0.2.4", "192.0.2.4,192.0.2.1,192.0.2.2,192.0.2.3"},
        {"already first", "p.test", "192.0.2.1", "192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4"},
        {"not in the list", "p.test", "192.0.2.9", "192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4"},
        {"another family's cache", "p.test", "2001:db8::1", "192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4"},
        {"a name that is an IP address", "192.0.2.200", "192.0.2.3", "192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        // A fresh clock and client per case keep entries and time from leaking between rows.
        auto client = DnsClient::make({.cache_size = 8, .now = clock.fn()});
        const auto deadline = clock.now() + std::chrono::seconds(30);
        client->cache_insert(c.host, entry({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, deadline));
        client->promote_address(c.host, *parse_ip(c.promote));
        EXPECT_EQ(cached(*client, c.host), c.expect);
        // The deadline is kept: still valid at it, expired just after.
        clock.set(deadline);
        EXPECT_EQ(cached(*client, c.host), c.expect);
        // One nanosecond past the deadline is enough to expire the entry.
        clock.advance(std::chrono::nanoseconds(1));
        EXPECT_EQ(cached(*client, c.host), "entry expired");
    }
    // Nothing cached: nothing to promote.
    auto client = DnsClient::make({.cache_size = 8});
    client->promote_address("none.test", *parse_ip("192.0.2.1"));
    EXPECT_EQ(cached(*client, "none.test"), "empty result");
}

// Runs in its own process with DNS_CACHE_SIZE=1: the option sizes both caches of a configured client.
TEST(DnsClientCacheSizeOption, OneEntryPerCache) {
    // Runs only when the environment sets DNS_CACHE_SIZE=1 and IPv6 reads are off.
    if (option::DNS_CACHE_SIZE() != 1 || option::ENABLE_IPV6()) GTEST_SKIP() << "needs DNS_CACHE_SIZE=1";
    auto dns = dns_of({"192.0.2.53"});
    auto client = *DnsClient::create(&dns);
    // The deadline comes from DnsClient::Clock directly, 60 seconds ahead, so no entry expires
    // during the checks.
    const auto later = DnsClient::Clock::now() + std::chrono::seconds(60);
    client->cache_insert("a.test", entry({"192.0.2.1"}, later));
    client->cache_insert("b.test", entry({"192.0.2.2"}, later));
    client->cache_insert("c.test", entry({"2001:db8::3"}, later));
    // Same outcome as CachesAreSeparateByFamily, but here the cache size comes from the option
    // rather than from make.
    EXPECT_EQ(cached(*client, "a.test"), "empty result");
    EXPECT_EQ(cached(*client, "b.test"), "192.0.2.2");
}

}  // namespace
}  // namespace tarn::app
