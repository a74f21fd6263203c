/*
 * Tests DnsCache, a capacity-bounded map from exact host names to CacheEntry that evicts the least
 * recently used name. Both put and get count as use. Table cases replay a list of puts and gets on
 * a fresh cache, then check which names survive and their first IP. Other tests cover a long run
 * of names through a small cache, a very large capacity, and the text form of an entry.
 */
#include "app/dns_client/dns_cache.hpp"

#include <gtest/gtest.h>

namespace tarn::app {
namespace {

// The deadline is secs after the steady_clock epoch. The result of parse_ip is dereferenced, so ip
// must be a valid address.
CacheEntry entry(const std::string& ip, int secs = 0) {
    return {{*parse_ip(ip)}, std::chrono::steady_clock::time_point(std::chrono::seconds(secs))};
}

// Returns "-" when get finds nothing, else the text of the first IP. The get itself counts as a
// use.
std::string first_ip(DnsCache& cache, const std::string& name) {
    const CacheEntry* e = cache.get(name);
    return e == nullptr ? "-" : e->ips.front().to_string();
}

TEST(DnsCache, LeastRecentlyUsedEviction) {
    struct Step {
        char op;  // 'p'ut name ip, 'g'et name
        std::string name;
        std::string ip;
    };
    struct Case {
        std::string what;
        std::size_t capacity;
        std::vector<Step> steps;
        std::vector<std::pair<std::string, std::string>> expect;  // name -> first ip, "-" when absent
    } cases[] = {
        {"full map evicts the oldest",
         2,
         {{'p', "a", "192.0.2.1"}, {'p', "b", "192.0.2.2"}, {'p', "c", "192.0.2.3"}},
         {{"a", "-"}, {"b", "192.0.2.2"}, {"c", "192.0.2.3"}}},
        {"a read makes an entry the newest",
         2,
         {{'p', "a", "192.0.2.1"}, {'p', "b", "192.0.2.2"}, {'g', "a", ""}, {'p', "c", "192.0.2.3"}},
         {{"a", "192.0.2.1"}, {"b", "-"}, {"c", "192.0.2.3"}}},
        {"a put of a present name replaces it and makes it the newest",
         2,
         {{'p', "a", "192.0.2.1"}, {'p', "b", "192.0.2.2"}, {'p', "a", "192.0.2.9"}, {'p', "c", "192.0.2.3"}},
         {{"a", "192.0.2.9"}, {"b", "-"}, {"c", "192.0.2.3"}}},
        {"capacity one", 1, {{'p', "a", "192.0.2.1"}, {'p', "b", "192.0.2.2"}}, {{"a", "-"}, {"b", "192.0.2.2"}}},
        {"capacity zero stores nothing", 0, {{'p', "a", "192.0.2.1"}}, {{"a", "-"}}},
        {"names are exact: no case folding, no dot handling",
         4,
         {{'p', "a.test", "192.0.2.1"}, {'p', "A.test", "192.0.2.2"}, {'p', "a.test.", "192.0.2.3"}},
         {{"a.test", "192.0.2.1"}, {"A.test", "192.0.2.2"}, {"a.test.", "192.0.2.3"}, {"A.TEST", "-"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh cache, so recency never carries over between rows.
        DnsCache cache(c.capacity);
        for (const auto& s : c.steps) {
            if (s.op == 'p') {
                cache.put(s.name, entry(s.ip));
            } else {
                cache.get(s.name);
            }
        }
        // The size stays within capacity in every case, including capacity zero, where it stays 0.
        EXPECT_LE(cache.size(), c.capacity);
        for (const auto& [name, ip] : c.expect) EXPECT_EQ(first_ip(cache, name), ip) << name;
    }
}

TEST(DnsCache, ManyNamesThroughASmallMap) {
    DnsCache cache(3);
    // With 100 distinct puts into capacity 3, only the last three names, n97 to n99, remain.
    for (int i = 0; i < 100; ++i) cache.put("n" + std::to_string(i), entry("192.0.2." + std::to_string(i)));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(first_ip(cache, "n97"), "192.0.2.97");
    EXPECT_EQ(first_ip(cache, "n99"), "192.0.2.99");
    EXPECT_EQ(first_ip(cache, "n96"), "-");
}

TEST(DnsCache, HugeCapacityDoesNotReserveItAll) {
    // A capacity of 2^60 must still allow a put, so storage has to grow with use rather than being
    // reserved up front.
    DnsCache cache(std::size_t{1} << 60);
    cache.put("a", entry("192.0.2.1"));
    EXPECT_EQ(first_ip(cache, "a"), "192.0.2.1");
}

TEST(DnsCache, EntryText) {
    CacheEntry e{{*parse_ip("192.0.2.1"), *parse_ip("2001:db8::1")},
                 std::chrono::steady_clock::time_point(std::chrono::milliseconds(12345678))};
    // The text form is multi-line with trailing commas, and the deadline is shown as seconds since
    // the clock epoch with nine decimals. For example, 12345678 ms prints as 12345.678000000s.
    EXPECT_EQ(to_string(e),
              "CacheEntry {\n    ips: [\n        192.0.2.1,\n        2001:db8::1,\n    ],\n"
              "    deadline: 12345.678000000s,\n}");
}

}  // namespace
}  // namespace tarn::app
