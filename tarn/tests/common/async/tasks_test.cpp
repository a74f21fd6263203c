// The runtime's table of tasks nobody awaits, and its tear-down.
#include "common/async/tasks.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/async/notify.hpp"
#include "support/test_support.hpp"

namespace tarn::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A resource a task uses; the test checks that every task is done with it before it goes.
struct Shared {
    int users = 0;
    int ended = 0;
    int cancelled = 0;
};

// Uses `s` until it is cancelled: a timer wait, then a wait for a wake-up that never comes.
asio::awaitable<void> hold(std::shared_ptr<Shared> s, bool timer_first) {
    ++s->users;
    auto ex = co_await asio::this_coro::executor;
    try {
        if (timer_first) {
            asio::steady_timer t(ex, asio::steady_timer::time_point::max());
            co_await t.async_wait(asio::use_awaitable);
        }
        Notify never(ex);
        co_await never.wait();
    } catch (const std::exception&) {
        ++s->cancelled;
    }
    --s->users;
    ++s->ended;
}

TEST(Tasks, TearDownCancelsEveryTaskAndWaitsForItsEnd) {
    asio::io_context io;
    auto s = std::make_shared<Shared>();
    int ends = 0;
    for (int i = 0; i < 20; ++i) spawn(io.get_executor(), hold(s, i % 2 == 0), [&](std::exception_ptr) { ++ends; });
    // Not started inside spawn().
    EXPECT_EQ(s->users, 0);
    io.poll();
    EXPECT_EQ(s->users, 20);
    EXPECT_EQ(running_tasks(io), 20u);

    auto left = test::run_coro(io, end_all_tasks(io.get_executor(), 10s));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(s->users, 0);
    EXPECT_EQ(s->ended, 20);
    EXPECT_EQ(s->cancelled, 20);
    EXPECT_EQ(ends, 20);
    EXPECT_EQ(running_tasks(io), 0u);

    // After the tear-down a new task is dropped without running.
    spawn(io.get_executor(), hold(s, false));
    io.restart();
    io.poll();
    EXPECT_EQ(s->users, 0);
    EXPECT_EQ(running_tasks(io), 0u);
}

TEST(Tasks, TasksOnSeveralThreadsEndBeforeTheTearDownReturns) {
    asio::thread_pool pool(4);
    auto s = std::make_shared<Shared>();
    std::atomic<int> ends{0};
    for (int i = 0; i < 200; ++i) {
        spawn(pool.get_executor(), hold(std::make_shared<Shared>(), true), [&](std::exception_ptr) { ++ends; });
    }
    std::promise<std::size_t> left;
    asio::co_spawn(pool, end_all_tasks(pool.get_executor(), 10s),
                   [&](std::exception_ptr, std::size_t n) { left.set_value(n); });
    EXPECT_EQ(left.get_future().get(), 0u);
    EXPECT_EQ(ends.load(), 200);
    pool.join();
}

// A task that ignores its cancellation holds the tear-down only up to its limit, which says so.
TEST(Tasks, TearDownGivesUpAfterItsLimit) {
    asio::io_context io;
    auto stubborn = [](asio::steady_timer* t) -> asio::awaitable<void> {
        for (;;) {
            t->expires_after(1h);
            try {
                co_await t->async_wait(asio::use_awaitable);
            } catch (const std::exception&) {
            }
            co_await asio::this_coro::reset_cancellation_state();
        }
    };
    asio::steady_timer t(io);
    spawn(io.get_executor(), stubborn(&t));
    io.poll();
    auto left = test::run_coro(io, end_all_tasks(io.get_executor(), 50ms));
    EXPECT_EQ(left, 1u);
}

// The shared end handler logs what escaped a task as a fault, but not the cancellation by which the
// tear-down ends a task.
TEST(Tasks, FailureLogSkipsTheTearDownsCancellation) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    spdlog::logger lg("tasks-test", sink);
    lg.set_pattern("%l %v");
    asio::io_context io;
    auto waits = [](asio::steady_timer* t) -> asio::awaitable<void> {
        co_await t->async_wait(asio::use_awaitable);  // throws when cancelled
    };
    auto fails = []() -> asio::awaitable<void> {
        co_await asio::post(asio::use_awaitable);
        throw std::runtime_error("bad\nline");
    };
    asio::steady_timer t(io, asio::steady_timer::time_point::max());
    spawn(io.get_executor(), waits(&t), log_failure(lg, "waiting task"));
    spawn(io.get_executor(), fails(), log_failure(lg, "failing task"));
    io.poll();
    EXPECT_EQ(test::run_coro(io, end_all_tasks(io.get_executor(), 10s)), 0u);
    EXPECT_EQ(out.str(), "error failing task failed: bad\\x0aline\n");
}

}  // namespace
}  // namespace tarn::async
