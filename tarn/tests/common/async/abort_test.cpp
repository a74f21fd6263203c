// Background tasks that start late and stop on request.
#include "common/async/abort.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>

#include "common/async/tasks.hpp"

namespace tarn::async {
namespace {

namespace asio = boost::asio;

struct Progress {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<bool> cancelled{false};
};

// Waits for ever; notes when it starts and how it ends.
asio::awaitable<void> wait_forever(std::shared_ptr<Progress> p) {
    ++p->started;
    try {
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        p->cancelled = e.code() == asio::error::operation_aborted;
    }
    ++p->ended;
}

TEST(AbortableTask, AbortStopsARunningTask) {
    asio::io_context io;
    auto p = std::make_shared<Progress>();
    auto [task, handle] = AbortableTask::make(wait_forever(p));
    EXPECT_FALSE(task.started());
    task.start(io.get_executor());
    task.start(io.get_executor());  // once only
    io.poll();
    EXPECT_EQ(p->started, 1);
    EXPECT_EQ(p->ended, 0);
    EXPECT_FALSE(handle.aborted());

    handle.abort();
    handle.abort();
    io.poll();
    EXPECT_TRUE(handle.aborted());
    EXPECT_EQ(p->ended, 1);
    EXPECT_TRUE(p->cancelled);
}

TEST(AbortableTask, AbortedBeforeStartNeverRuns) {
    asio::io_context io;
    auto p = std::make_shared<Progress>();
    auto [task, handle] = AbortableTask::make(wait_forever(p));
    AbortHandle copy = handle;
    copy.abort();
    task.start(io.get_executor());
    io.poll();
    EXPECT_FALSE(task.started());
    EXPECT_EQ(p->started, 0);
    EXPECT_TRUE(handle.aborted());
}

TEST(AbortableTask, DroppedBeforeStartReleasesTheTask) {
    auto p = std::make_shared<Progress>();
    std::weak_ptr<Progress> weak = p;
    auto made = AbortableTask::make(wait_forever(std::move(p)));
    AbortHandle handle = made.second;
    { AbortableTask gone = std::move(made.first); }
    EXPECT_TRUE(weak.expired());  // the coroutine frame, and what it holds, is gone
    handle.abort();               // still safe
}

TEST(AbortableTask, AbortFromAnotherThread) {
    asio::thread_pool pool(2);
    auto p = std::make_shared<Progress>();
    auto [task, handle] = AbortableTask::make(wait_forever(p));
    task.start(pool.get_executor());
    std::promise<void> done;
    std::thread([&, h = handle] {
        h.abort();
        done.set_value();
    }).join();
    done.get_future().wait();
    pool.join();  // returns only once the task has ended
    EXPECT_EQ(p->ended, p->started.load());
}

// The runtime's tear-down stops a started task like every other task of the runtime.
TEST(AbortableTask, TearDownStopsAStartedTask) {
    asio::io_context io;
    auto p = std::make_shared<Progress>();
    auto [task, handle] = AbortableTask::make(wait_forever(p));
    task.start(io.get_executor());
    io.poll();
    ASSERT_EQ(p->started, 1);
    std::size_t left = 99;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { left = co_await end_all_tasks(io.get_executor(), std::chrono::seconds(5)); },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(p->ended, 1);
    EXPECT_FALSE(handle.aborted());
}

// Started from a task on a strand (a session's), the task runs on a strand of its own: it goes on while
// the caller's strand is busy.
TEST(AbortableTask, StartedFromAStrandRunsBesideIt) {
    asio::thread_pool pool(2);
    // A session's strand, as spawn makes it.
    auto session = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    auto p = std::make_shared<Progress>();
    auto [task, handle] = AbortableTask::make([](std::shared_ptr<Progress> p) -> asio::awaitable<void> {
        ++p->started;
        co_return;
    }(p));
    std::promise<bool> ran_beside;
    asio::post(session, [&, t = &task] {
        t->start(asio::any_io_executor(session));
        // Holds the session's strand until the task has run (or a generous limit passed).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (p->started == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ran_beside.set_value(p->started == 1);
    });
    EXPECT_TRUE(ran_beside.get_future().get());
    pool.join();
}

}  // namespace
}  // namespace tarn::async
