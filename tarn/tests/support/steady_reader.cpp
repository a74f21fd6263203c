#include "support/steady_reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/io_error.hpp"

namespace tarn::test {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Waits for `timer` to reach `at` and notes how late it fired.
asio::awaitable<void> wait_until(asio::steady_timer& timer, Clock::time_point at, SteadyReader& r) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
    const auto late = Clock::now() - at;
    if (late > r.most_late) r.most_late = late;
}

asio::awaitable<void> read_paced(ProxyStream& s, SteadyReader& r, std::size_t total, std::size_t slice,
                                 Clock::duration every) {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> buf(slice);
    auto next = Clock::now();
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await s.read(buf);
        } catch (const IoError&) {
            co_return;
        }
        if (n == 0) break;
        r.got += n;
        if (r.on_read) r.on_read();
        if (r.got >= total) break;
        const auto now = Clock::now();
        next = next + every < now ? now : next + every;
        co_await wait_until(pace, next, r);
    }
    if (!r.shuts) co_return;
    try {
        co_await s.shutdown();
    } catch (const IoError&) {
    }
}

// Ticks at the reader's pace for as long as it runs (it is cancelled when the reader ends), so that a
// stall of the thread counts while a read waits too.
asio::awaitable<void> watch(SteadyReader& r, Clock::duration every) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (auto next = Clock::now() + every;; next += every) {
        const auto now = Clock::now();
        if (next < now) next = now;
        co_await wait_until(tick, next, r);
    }
}

}  // namespace

asio::awaitable<int> read_steadily(ProxyStream& s, SteadyReader& r, std::size_t total, std::size_t slice,
                                   Clock::duration every) {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_paced(s, r, total, slice, every) || watch(r, every));
    co_return 0;
}

}  // namespace tarn::test
