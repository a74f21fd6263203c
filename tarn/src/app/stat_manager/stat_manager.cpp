/*
 * Keeps one runtime's list of counted links under a mutex and wraps each new outbound so its
 * traffic lands in that link's cells. Each wrap appends a counter and returns the wrapper. A
 * periodic pass drops counters whose two directions are both finished, and snapshots copy the list
 * for the control API.
 */
#include "app/stat_manager/stat_manager.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

namespace tarn::app {

std::shared_ptr<CounterCells> StatManager::append(Session sess) {
    // Allocated before the lock, so the locked section is only the push.
    auto cells = std::make_shared<CounterCells>();
    std::lock_guard g(lock_);
    counters_.push_back(Counter{std::move(sess), cells});
    return cells;
}

AnyStream StatManager::stat_stream(AnyStream stream, Session sess) {
    return std::make_unique<CountingStream>(std::move(stream), append(std::move(sess)));
}

AnyOutboundDatagram StatManager::stat_datagram(AnyOutboundDatagram datagram, Session sess) {
    return std::make_unique<CountingDatagram>(std::move(datagram), append(std::move(sess)));
}

void StatManager::cleanup() {
    std::lock_guard g(lock_);
    std::size_t i = 0;
    while (i < counters_.size()) {
        if (counters_[i].cells->finished()) {
            // Swap-remove without advancing `i`, so the moved-in counter is checked too. [A done,
            // B, C done] becomes [C, B], then [B], then stops.
            if (i + 1 != counters_.size()) counters_[i] = std::move(counters_.back());
            counters_.pop_back();
        } else {
            ++i;
        }
    }
}

std::vector<CounterSnapshot> StatManager::snapshot() const {
    std::lock_guard g(lock_);
    std::vector<CounterSnapshot> out;
    out.reserve(counters_.size());
    for (const auto& c : counters_) {
        // Each field is loaded on its own, so counts and flags in one entry may come from slightly
        // different moments.
        out.push_back(CounterSnapshot{c.sess.clone(), c.cells->bytes_sent.load(std::memory_order_relaxed),
                                      c.cells->bytes_recvd.load(std::memory_order_relaxed),
                                      c.cells->send_completed.load(std::memory_order_acquire),
                                      c.cells->recv_completed.load(std::memory_order_acquire)});
    }
    return out;
}

std::size_t StatManager::size() const {
    std::lock_guard g(lock_);
    return counters_.size();
}

std::string format_byte_count(std::uint64_t count) {
    static constexpr const char* kUnits[] = {"kb", "mb", "gb", "tb", "pb"};
    double v = static_cast<double>(count);
    const char* unit = "byte";
    if (count >= 1024) {
        v /= 1024.0;
        int divisions = 1;
        unit = kUnits[0];
        // 1536 gives 1.5 and "1.50kb". `divisions` stops at 5, so anything larger stays in pb.
        while (v >= 1024.0 && divisions < 5) {
            v /= 1024.0;
            unit = kUnits[divisions];
            ++divisions;
        }
    }
    char buf[64];
    int n = std::snprintf(buf, sizeof(buf), "%.2f%s", v, unit);
    // A negative `snprintf` result yields an empty string rather than a bad length.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace stat_manager {

namespace {
asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> cleanup_task(std::shared_ptr<StatManager> stats, Sleep sleep) {
    if (!sleep) sleep = timer_sleep;
    for (;;) {
        co_await sleep(kCleanupInterval);
        // Runs only after each sleep returns; a cancelled sleep throws and ends the loop.
        stats->cleanup();
    }
}

}  // namespace stat_manager

}  // namespace tarn::app
