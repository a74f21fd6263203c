#include "support/steady_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A writer sends two slices, holds back, then sends a third; the reader runs at a pace of 10 ms. A
// writer that holds back by waiting (a relay that stops feeding its peer) leaves the reader on time: it
// waits in a read, and a test must not take that for a stalled machine. When the thread itself is held
// (as a loaded machine would hold it), the reader is as late as the hold.
TEST(SteadyReader, IsLateOnlyWhenItsOwnThreadWasHeldBack) {
    struct Case {
        std::string name;
        bool holds_the_thread;
    };
    constexpr auto kPause = 1000ms;
    constexpr auto kHold = 300ms;
    constexpr auto kEvery = 10ms;
    constexpr std::size_t kSlice = 1024;
    for (const Case& c : {Case{"the stream pauses", false}, Case{"the thread is held", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = memory_stream_pair(io.get_executor());
        SteadyReader reader;
        if (c.holds_the_thread) {
            // After the second read: by then the reader has waited for its pace once, and its ticks run.
            reader.on_read = [&] {
                if (reader.got != 2 * kSlice) return;
                const auto until = Clock::now() + kHold;
                while (Clock::now() < until) {
                }
            };
        }
        const std::vector<std::uint8_t> slice(kSlice, 's');
        auto writer = [&]() -> asio::awaitable<int> {
            co_await pair.a->write_all(slice);
            co_await pair.a->write_all(slice);
            if (!c.holds_the_thread) {
                asio::steady_timer pause(io, kPause);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_await pair.a->write_all(slice);
            co_await pair.a->shutdown();
            co_return 0;
        };
        run_coro(io, [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            co_await (writer() && read_steadily(*pair.b, reader, 3 * kSlice, kSlice, kEvery));
        }());
        EXPECT_EQ(reader.got, 3 * kSlice);
        if (c.holds_the_thread) {
            EXPECT_GE(reader.most_late, kHold - kEvery);
        } else {
            // Only a machine that stopped this thread for half the pause could make it this late.
            EXPECT_LT(reader.most_late, kPause / 2);
        }
    }
}

}  // namespace
}  // namespace tarn::test
