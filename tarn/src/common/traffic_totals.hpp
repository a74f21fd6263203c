#pragma once

#include <atomic>
#include <cstdint>

namespace tarn {

// Process-wide byte totals, shared by every runtime and kept across them (the runtime's TRAFFIC_TOTALS()
// hands out the one instance). Only the NAT sessions' downlink adds (to download and total); the control
// API reads and resets each counter on its own. Each counter is changed atomically, with no lock.
struct TrafficTotals {
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
    std::atomic<std::uint64_t> total{0};
};

}  // namespace tarn
