// Background tasks that start late and stop on request.
#include "common/async/abort.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>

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

}  // namespace
}  // namespace tarn::async
