#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

// The destination cache of a failover outbound's stream part: which actor of lower priority served a
// destination last, so that the next session to it tries that actor first.
namespace tarn::proxy::failover {

// Destination text ("name:port", "1.2.3.4:80", "[::1]:443") to actor index, at most `capacity` entries,
// least recently used first out. An entry expires once more than `lifetime` has passed since its last
// insertion or lookup hit; expired entries go only inside lookup and insert (nothing sweeps in the
// background). The caller passes the time, which never goes back between calls, and locks: the object
// itself is not shared.
class DestinationCache {
public:
    using Clock = std::chrono::steady_clock;

    // A capacity of 0 stores nothing. A lifetime beyond what the clock can count (a cache timeout of
    // 4294967295 minutes is some 490 centuries of nanoseconds) is as good as for ever.
    DestinationCache(std::size_t capacity, std::chrono::seconds lifetime);

    // The index stored for `key`, which becomes the most recently used entry with its time renewed; none
    // for a missing or expired key.
    std::optional<std::size_t> lookup(const std::string& key, Clock::time_point now);
    // Stores `index` under `key` as the most recently used entry, evicting the least recently used ones
    // first when the cache is full.
    void insert(const std::string& key, std::size_t index, Clock::time_point now);

    std::size_t size() const { return map_.size(); }

private:
    struct Entry {
        std::string key;
        std::size_t index;
        Clock::time_point touched;
    };
    using Order = std::list<Entry>;  // most recently used first, so also newest `touched` first

    void expire(Clock::time_point now);

    std::size_t capacity_;
    Clock::duration lifetime_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> map_;
};

}  // namespace tarn::proxy::failover
