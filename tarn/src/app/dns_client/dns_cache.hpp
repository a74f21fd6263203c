#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/net.hpp"

namespace tarn::app {

// One cached DNS answer: the addresses in the order they are to be used, and the monotonic instant
// after which the answer is stale.
struct CacheEntry {
    std::vector<IpAddr> ips;
    std::chrono::steady_clock::time_point deadline;

    bool operator==(const CacheEntry&) const = default;
};

// Multi-line text form for trace lines:
//   CacheEntry {
//       ips: [
//           1.2.3.4,
//       ],
//       deadline: 12345.678901234s,
//   }
std::string to_string(const CacheEntry& entry);

// A least-recently-used map from name (exactly as given: no case folding, no dot handling) to
// CacheEntry with a fixed capacity. Nothing expires by itself: callers judge `deadline` on reading.
// Not synchronised; the DNS client guards each cache with its own mutex.
class DnsCache {
public:
    explicit DnsCache(std::size_t capacity);
    DnsCache(const DnsCache&) = delete;
    DnsCache& operator=(const DnsCache&) = delete;

    // The entry of `name`, made the most recently used; nullptr when absent. The pointer is valid
    // until the next put.
    const CacheEntry* get(std::string_view name);
    // Stores `entry` under `name` as the most recently used one, replacing an entry of the same name;
    // a new name in a full map first evicts the least recently used. Capacity 0 stores nothing.
    void put(std::string_view name, CacheEntry entry);

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    struct Item {
        std::string name;
        CacheEntry entry;
    };
    // Most recently used first. List nodes do not move, so the index keys view their names.
    std::list<Item> items_;
    std::unordered_map<std::string_view, std::list<Item>::iterator> index_;
    std::size_t capacity_;
};

}  // namespace tarn::app
