#include "support/steady_reader.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "common/io_error.hpp"

namespace tarn::test {

boost::asio::awaitable<int> read_steadily(ProxyStream& s, SteadyReader& r, std::size_t total, std::size_t slice,
                                          std::chrono::steady_clock::duration every) {
    namespace asio = boost::asio;
    using Clock = std::chrono::steady_clock;
    asio::steady_timer pace(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> buf(slice);
    std::optional<Clock::time_point> last;
    auto next = Clock::now();
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await s.read(buf);
        } catch (const IoError&) {
            co_return 0;
        }
        const auto now = Clock::now();
        if (n == 0) break;
        if (last && now - *last > r.longest_gap) r.longest_gap = now - *last;
        last = now;
        r.got += n;
        if (r.on_read) r.on_read();
        if (r.got >= total) break;
        next = next + every < now ? now : next + every;
        pace.expires_at(next);
        co_await pace.async_wait(asio::use_awaitable);
    }
    try {
        co_await s.shutdown();
    } catch (const IoError&) {
    }
    co_return 0;
}

}  // namespace tarn::test
