/*
 * Holds a failover part's actor order behind a mutex, and turns the probe results of a
 * health-check cycle into the next order and into log text. A cycle sorts its results with
 * sort_results, builds the new order with next_schedule and installs it with replace. Sessions
 * read the order through copy, so each works on one whole snapshot. to_decimal exists because
 * std::to_string has no overload for the 128-bit probe values.
 */
#include "proxy/failover/schedule.hpp"

#include <algorithm>
#include <numeric>

namespace tarn::proxy::failover {

Schedule::Schedule(std::size_t actors) : order_(actors) {
    // Fills 0..actors-1, so until the first cycle the order is the configured actor order; zero
    // actors give an empty order.
    std::iota(order_.begin(), order_.end(), std::size_t{0});
}

std::vector<std::size_t> Schedule::copy() const {
    std::lock_guard g(lock_);
    // Returns a copy taken under the lock, so the caller can walk it while a cycle calls replace.
    return order_;
}

void Schedule::replace(std::vector<std::size_t> order) {
    std::lock_guard g(lock_);
    order_ = std::move(order);
}

std::string to_decimal(ProbeValue v) {
    std::string digits;
    do {
        // The do-while emits one digit even for 0, giving "0" rather than an empty string; 120
        // pushes '0','2','1', which the reverse turns into "120".
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::vector<ProbeResult> sort_results(std::vector<ProbeResult> results) {
    // The sort is stable, so equal values such as two kProbeTimedOut marks keep their input
    // (actor) order.
    std::stable_sort(results.begin(), results.end(),
                     [](const ProbeResult& a, const ProbeResult& b) { return a.value < b.value; });
    return results;
}

std::string priority_text(const std::vector<AnyOutboundHandler>& actors, const std::vector<ProbeResult>& sorted) {
    std::string out;
    for (const auto& r : sorted) {
        if (!out.empty()) out += " > ";
        // An index outside the actor list prints "?" instead of indexing past the end.
        out += r.index < actors.size() ? actors[r.index]->tag() : "?";
        out += '(';
        out += to_decimal(r.value);
        out += ')';
    }
    return out;
}

std::string results_text(const std::vector<ProbeResult>& sorted) {
    std::string out = "[\n";
    for (const auto& r : sorted) {
        out += "    (\n        " + std::to_string(r.index) + ",\n        " + to_decimal(r.value) + ",\n    ),\n";
    }
    out += "]";
    return out;
}

std::vector<std::size_t> next_schedule(const std::vector<ProbeResult>& sorted, bool has_last_resort,
                                       std::uint32_t timeout_secs, bool failover) {
    // Widens before multiplying, so a timeout of 5 gives 5000; a probe passes only when its value
    // is strictly below that.
    const ProbeValue pass_below = ProbeValue{timeout_secs} * 1000;
    const bool any_passed =
        std::any_of(sorted.begin(), sorted.end(), [&](const ProbeResult& r) { return r.value < pass_below; });
    std::vector<std::size_t> order;
    // With a last resort and every value at or above pass_below, the empty order sends sessions to
    // the last resort; without a last resort, failed probes still yield the full sorted order.
    if ((has_last_resort && !any_passed) || sorted.empty()) return order;
    if (!failover) {
        // The front of the ascending order is the fastest actor.
        order.push_back(sorted.front().index);
        return order;
    }
    order.reserve(sorted.size());
    for (const auto& r : sorted) order.push_back(r.index);
    return order;
}

}  // namespace tarn::proxy::failover
