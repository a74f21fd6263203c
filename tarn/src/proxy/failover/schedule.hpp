#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/handler.hpp"

// The priority order of a failover part and how a health-check cycle rewrites it from the measured times.
namespace tarn::proxy::failover {

// The actor indices in the order a part tries them. Sessions copy it whole; a health-check cycle
// replaces it whole, so a session sees either the old order or the new one. The lock is never held
// across a wait.
class Schedule {
public:
    // 0, 1, ..., actors-1.
    explicit Schedule(std::size_t actors);

    std::vector<std::size_t> copy() const;
    void replace(std::vector<std::size_t> order);

private:
    mutable std::mutex lock_;
    std::vector<std::size_t> order_;
};

// The outcome of one probe: whole milliseconds until the first byte (stream) or packet (datagram) of the
// reply, or one of the four failure marks, the largest values there are, so that every failure sorts
// after every measured time.
using ProbeValue = unsigned __int128;
inline constexpr ProbeValue kProbeConnectFailed = ~ProbeValue{0};  // connect, handshake or query building
inline constexpr ProbeValue kProbeTimedOut = kProbeConnectFailed - 1;
inline constexpr ProbeValue kProbeSendFailed = kProbeConnectFailed - 2;
inline constexpr ProbeValue kProbeRecvFailed = kProbeConnectFailed - 3;  // also: the end before any byte

// The value in decimal.
std::string to_decimal(ProbeValue v);

struct ProbeResult {
    std::size_t index = 0;  // the actor's position in the part's actor list
    ProbeValue value = kProbeConnectFailed;
    bool operator==(const ProbeResult&) const = default;
};

// The results ordered by value, fastest first; equal values keep their order (actor order).
std::vector<ProbeResult> sort_results(std::vector<ProbeResult> results);

// "a(45) > b(120) > c(340282366920938463463374607431768211455)": each actor's tag with its value, in the
// sorted order.
std::string priority_text(const std::vector<AnyOutboundHandler>& actors, const std::vector<ProbeResult>& sorted);

// The multi-line list of the sorted pairs for the trace line.
std::string results_text(const std::vector<ProbeResult>& sorted);

// The schedule after a cycle with these sorted results. A probe passed when its value is below
// `timeout_secs` × 1000. With a last resort and no pass: empty (sessions go to the last resort).
// Otherwise every index in sorted order, or only the first one when `failover` is false.
std::vector<std::size_t> next_schedule(const std::vector<ProbeResult>& sorted, bool has_last_resort,
                                       std::uint32_t timeout_secs, bool failover);

}  // namespace tarn::proxy::failover
