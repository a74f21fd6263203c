/*
 * Keeps a least-recently-used map from destination text to actor index. A list ordered by recency
 * holds the entries, and a hash map points into that list. Expired entries are trimmed from the
 * list's tail before each lookup or insert.
 */
#include "proxy/failover/cache.hpp"

namespace tarn::proxy::failover {

namespace {

// Clamps the lifetime to what the clock's duration can count, so converting a very large seconds
// value cannot overflow; at or past the limit it becomes Duration::max(), which expire() never
// exceeds.
DestinationCache::Clock::duration saturated(std::chrono::seconds d) {
    using Duration = DestinationCache::Clock::duration;
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(Duration::max());
    if (d >= most) return Duration::max();
    if (d <= -most) return Duration::min();
    return std::chrono::duration_cast<Duration>(d);
}

}  // namespace

DestinationCache::DestinationCache(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity), lifetime_(saturated(lifetime)) {}

void DestinationCache::expire(Clock::time_point now) {
    // Every touch moves its entry to the front with the newest time, so the expired ones form the tail.
    while (!order_.empty() && now - order_.back().touched > lifetime_) {
        map_.erase(order_.back().key);
        order_.pop_back();
    }
}

std::optional<std::size_t> DestinationCache::lookup(const std::string& key, Clock::time_point now) {
    expire(now);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // splice relinks the node without invalidating it, so the iterator stored in map_ keeps
    // pointing at this entry.
    order_.splice(order_.begin(), order_, it->second);
    it->second->touched = now;
    return it->second->index;
}

void DestinationCache::insert(const std::string& key, std::size_t index, Clock::time_point now) {
    expire(now);
    if (auto it = map_.find(key); it != map_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        it->second->index = index;
        it->second->touched = now;
        return;
    }
    // Without this return, a capacity of 0 would keep the loop below popping from an already empty
    // list.
    if (capacity_ == 0) return;
    while (order_.size() >= capacity_) {
        map_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(Entry{key, index, now});
    map_.emplace(key, order_.begin());
}

}  // namespace tarn::proxy::failover
