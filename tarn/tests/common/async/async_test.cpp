#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/loops.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/time_limit.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "support/test_support.hpp"

namespace tarn::async {
namespace {

using namespace std::chrono_literals;
using test::run_coro;

TEST(Channel, TrySendDropsWhenFullAndValuesKeepTheirOrder) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor(), 3);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_FALSE(tx.try_send(4));  // full: dropped without waiting
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(tx.try_send(5));
    std::vector<int> got;
    run_coro(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.receive());
    }());
    EXPECT_EQ(got, (std::vector<int>{2, 3, 5}));
}

TEST(Channel, ValuesQueuedBeforeTheLastSenderWentAreStillReceived) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor(), 8);
    {
        auto tx2 = tx;
        tx.try_send(1);
        tx2.try_send(2);
        auto gone = std::move(tx);
    }
    std::vector<int> got;
    bool ended = false;
    run_coro(io, [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        ended = true;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ended);
}

TEST(Channel, ReceiverWaitsForASenderAndEndsWhenSendersGo) {
    asio::io_context io;
    auto [tx, rx] = channel<std::string>(io.get_executor(), 1);
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(*v);
            got.push_back("<end>");
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(got.empty());
    run_coro(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        // The second send waits for room until the receiver has taken the first value.
        EXPECT_TRUE(co_await tx.send("a"));
        EXPECT_TRUE(co_await tx.send("b"));
        EXPECT_TRUE(co_await tx.send("c"));
        auto done = std::move(tx);
    }());
    io.restart();
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "<end>"}));
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor(), 1);
    EXPECT_TRUE(tx.try_send(1));
    bool second_sent = true;
    asio::co_spawn(
        io, [&, tx]() mutable -> asio::awaitable<void> { second_sent = co_await tx.send(2); }, asio::detached);
    io.poll();  // the send waits for room
    { auto gone = std::move(rx); }
    io.restart();
    io.run();
    EXPECT_FALSE(second_sent);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
}

TEST(Channel, SendersOnOtherThreadsLoseNothing) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor(), 4);
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, tx]() mutable {
            for (int i = 0; i < kPerThread; ++i) {
                while (!tx.try_send(t * kPerThread + i)) std::this_thread::yield();
            }
        });
    }
    { auto drop = std::move(tx); }
    std::vector<int> last = {-1, -1};
    int count = 0;
    run_coro(io, [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) {
            int t = *v / kPerThread;
            EXPECT_GT(*v, last[t]);  // each sender's values arrive in its order
            last[t] = *v;
            ++count;
        }
    }());
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 2 * kPerThread);
}

TEST(Oneshot, DeliversTheValueOrTheSendersEnd) {
    asio::io_context io;
    {
        auto [tx, rx] = oneshot<bool>(io.get_executor());
        asio::co_spawn(
            io,
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                tx.send(true);
                co_return;
            },
            asio::detached);
        EXPECT_EQ(run_coro(io, rx.receive()), std::optional<bool>(true));
    }
    {
        auto [tx, rx] = oneshot<bool>(io.get_executor());
        { auto gone = std::move(tx); }
        EXPECT_EQ(run_coro(io, rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<int>(io.get_executor());
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(7));
    }
}

asio::awaitable<std::size_t> value_after(std::chrono::milliseconds d, std::size_t v) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return v;
}

asio::awaitable<std::size_t> fail_now() {
    throw IoError(IoErrorKind::ConnectionReset, "reset");
    co_return 0;
}

// with_timeout on a loop marked as run by one thread (the shared time limits) and on any other (a timer
// of its own): the same outcomes.
class WithTimeout : public ::testing::TestWithParam<bool> {
protected:
    WithTimeout() {
        if (GetParam()) set_single_threaded(io);
    }
    asio::io_context io;
};

INSTANTIATE_TEST_SUITE_P(Limits, WithTimeout, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedLimits" : "OwnTimer"; });

TEST_P(WithTimeout, ValueTimeOutOrError) {
    EXPECT_EQ(TimeLimit::supported(io.get_executor()), GetParam());
    EXPECT_EQ(run_coro(io, with_timeout(value_after(0ms, 5), 10s)), std::optional<std::size_t>(5));
    EXPECT_EQ(run_coro(io, with_timeout(value_after(10s, 5), 1ms)), std::nullopt);
    try {
        run_coro(io, with_timeout(fail_now(), 10s));
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
    }
}

TEST_P(WithTimeout, CancelsAWaitingNotify) {
    Notify n(io.get_executor());
    auto wait_then = [&]() -> asio::awaitable<std::size_t> {
        co_await n.wait();
        co_return 1;
    };
    EXPECT_EQ(run_coro(io, with_timeout(wait_then(), 1ms)), std::nullopt);
    // The cancelled wait took no permit: a later notify wakes the next waiter.
    n.notify();
    EXPECT_EQ(run_coro(io, with_timeout(wait_then(), 10s)), std::optional<std::size_t>(1));
}

TEST_P(WithTimeout, CancellingTheCallerCancelsTheOperationAsAnError) {
    Notify n(io.get_executor());
    auto wait_then = [&]() -> asio::awaitable<std::size_t> {
        co_await n.wait();
        co_return 1;
    };
    asio::cancellation_signal cancel;
    std::optional<bool> timed_out;
    std::exception_ptr error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await with_timeout(wait_then(), 10s);
            timed_out = !r.has_value();
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
    io.run_for(5ms);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(100ms);
    EXPECT_FALSE(timed_out.has_value());  // neither a value nor a time-out: the caller's cancellation
    EXPECT_TRUE(error);
}

// Limits of different lengths armed in any order each expire once, never before their deadline; a
// disarmed one never expires; one armed again keeps only its last deadline. Limits of one length expire
// in the order they were armed. Across lengths nothing is promised about order: limits that fall due
// in the same round of the loop (a loop that was held up) expire list by list, and no caller needs more.
TEST(TimeLimit, ExpiresOnceAtItsDeadlineUnlessDisarmed) {
    asio::io_context io;
    set_single_threaded(io);
    using Clock = TimeLimit::Clock;
    struct Probe : TimeLimit {
        std::vector<int>* order = nullptr;
        int id = 0;
        Clock::time_point earliest{};  // the deadline of its last arming, give or take the arming itself
        std::vector<Clock::time_point> expired_at;
    };
    const TimeLimit::Expire record = [](TimeLimit& l) noexcept {
        auto& self = static_cast<Probe&>(l);
        self.order->push_back(self.id);
        self.expired_at.push_back(Clock::now());
    };
    std::vector<int> order;
    std::vector<std::unique_ptr<Probe>> probes;
    const auto arm = [&](Probe& p, std::chrono::milliseconds length) {
        p.earliest = Clock::now() + length;
        p.arm(io.get_executor(), length, record);
    };
    const std::chrono::milliseconds lengths[] = {40ms, 10ms, 40ms, 20ms, 5ms, 30ms};
    for (int i = 0; i < 6; ++i) {
        auto p = std::make_unique<Probe>();
        p->order = &order;
        p->id = i;
        arm(*p, lengths[i]);
        probes.push_back(std::move(p));
    }
    probes[3]->disarm();
    EXPECT_FALSE(probes[3]->armed());
    arm(*probes[4], 35ms);
    io.run();  // ends once no limit is left to wait for

    std::vector<int> expired = order;
    std::ranges::sort(expired);
    EXPECT_EQ(expired, (std::vector<int>{0, 1, 2, 4, 5}));  // each once; the disarmed 3 never
    // 0 and 2 share a length: the one armed first expires first.
    EXPECT_LT(std::ranges::find(order, 0) - order.begin(), std::ranges::find(order, 2) - order.begin());
    for (const auto& p : probes) {
        SCOPED_TRACE(p->id);
        EXPECT_FALSE(p->armed());
        // A late loop may expire a limit late, never early (4 not at its first 5 ms).
        for (const auto at : p->expired_at) EXPECT_GE(at, p->earliest);
    }
}

// A loop torn down with limits still armed: their owners, destroyed afterwards, find nothing to undo.
TEST(TimeLimit, OutlivesItsLoop) {
    auto probe = std::make_unique<TimeLimit>();
    {
        asio::io_context io;
        set_single_threaded(io);
        probe->arm(io.get_executor(), 10s, [](TimeLimit&) noexcept { ADD_FAILURE() << "expired"; });
        io.run_for(1ms);
    }
    EXPECT_FALSE(probe->armed());
    probe.reset();
}

}  // namespace
}  // namespace tarn::async
