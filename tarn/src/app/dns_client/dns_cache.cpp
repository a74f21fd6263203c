#include "app/dns_client/dns_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace tarn::app {
namespace {

// Storage is reserved up front for the usual sizes; a huge configured capacity must not turn into a
// huge allocation at start, so beyond this the table grows as entries arrive.
constexpr std::size_t kMaxReserved = 1 << 16;

}  // namespace

std::string to_string(const CacheEntry& entry) {
    std::string out = "CacheEntry {\n    ips: [\n";
    for (const auto& ip : entry.ips) {
        out += "        ";
        out += ip.to_string();
        out += ",\n";
    }
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(entry.deadline.time_since_epoch()).count();
    out += fmt::format("    ],\n    deadline: {}.{:09}s,\n}}", since_epoch / 1'000'000'000,
                       std::abs(since_epoch % 1'000'000'000));
    return out;
}

DnsCache::DnsCache(std::size_t capacity) : capacity_(capacity) {
    index_.reserve(std::min(capacity, kMaxReserved));
}

const CacheEntry* DnsCache::get(std::string_view name) {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    items_.splice(items_.begin(), items_, it->second);
    return &it->second->entry;
}

void DnsCache::put(std::string_view name, CacheEntry entry) {
    if (capacity_ == 0) return;
    if (auto it = index_.find(name); it != index_.end()) {
        it->second->entry = std::move(entry);
        items_.splice(items_.begin(), items_, it->second);
        return;
    }
    if (index_.size() >= capacity_) {
        // Reuse the least recently used node for the new name.
        auto last = std::prev(items_.end());
        index_.erase(last->name);
        last->name.assign(name);
        last->entry = std::move(entry);
        items_.splice(items_.begin(), items_, last);
    } else {
        items_.push_front(Item{std::string(name), std::move(entry)});
    }
    index_.emplace(items_.front().name, items_.begin());
}

}  // namespace tarn::app
