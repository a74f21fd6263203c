#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "lib/runtime.hpp"
#include "lib/runtime_manager.hpp"
#include "support/log_capture.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;

// A stand-in for a running runtime: its own thread driving an io_context, registered under an id.
class FakeRuntime {
public:
    explicit FakeRuntime(RuntimeId id) : id_(id), work_(io_.get_executor()) {
        mgr_ = std::make_shared<RuntimeManager>();
        mgr_->reload_tx = std::make_shared<ReloadChannel>();
        mgr_->reload_content_tx = std::make_shared<ReloadContentChannel>();
        mgr_->shutdown_tx = std::make_shared<ShutdownChannel>();
        token_ = *RUNTIME_MANAGER().reserve(id);
        RUNTIME_MANAGER().activate(id, token_, mgr_);
        thread_ = std::thread([this] {
            RuntimeThreadMark mark;
            io_.run();
        });
    }
    ~FakeRuntime() {
        work_.reset();
        mgr_->reload_tx->close();
        mgr_->reload_content_tx->close();
        mgr_->shutdown_tx->close();
        io_.stop();
        thread_.join();
        RUNTIME_MANAGER().release(id_, token_);
    }
    // Serves reload-with-text requests: each answer is what `answer` makes of the text.
    template <typename F>
    void serve_text(F answer) {
        asio::co_spawn(
            io_,
            [this, answer]() -> asio::awaitable<void> {
                while (auto req = co_await mgr_->reload_content_tx->receive()) {
                    auto result = answer(req->text);
                    if (result) req->answer.send(*std::move(result));
                    // no value: the answer sender is released unanswered
                }
            },
            asio::detached);
    }
    RuntimeManager& mgr() { return *mgr_; }
    asio::io_context& io() { return io_; }

private:
    RuntimeId id_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<RuntimeManager> mgr_;
    RuntimeRegistry::Token token_{};
    std::thread thread_;
};

TEST(Registry, ReservesOncePerIdAndRemovesOnlyItsOwnEntry) {
    auto& reg = RUNTIME_MANAGER();
    auto a = reg.reserve(101);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(reg.reserve(101).has_value());  // a second start under a running id is refused
    reg.release(101, *a + 1000);                 // a stranger's token removes nothing
    EXPECT_TRUE(reg.contains(101));
    reg.release(101, *a);
    EXPECT_FALSE(reg.contains(101));
    EXPECT_TRUE(reg.reserve(101).has_value());
}

TEST(ControlRequests, UnknownOrReservedIdIsRefused) {
    EXPECT_EQ(request_reload(4242), 7);
    EXPECT_EQ(request_reload_with_text(4242, "x"), 7);
    EXPECT_FALSE(request_shutdown(4242));
    // Reserved while being built: not reachable yet.
    auto t = RUNTIME_MANAGER().reserve(4243);
    EXPECT_EQ(request_reload(4243), 7);
    EXPECT_FALSE(request_shutdown(4243));
    RUNTIME_MANAGER().release(4243, *t);
}

TEST(ControlRequests, ReloadAnswersBecomeStatusCodes) {
    FakeRuntime rt(201);
    rt.serve_text([](const std::string& text) -> std::optional<ReloadResult> {
        if (text == "good") return ReloadResult{};
        if (text == "bad") return ReloadResult(std::unexpected(Error::config("parse failed")));
        if (text == "file") return ReloadResult(std::unexpected(Error::no_config_file()));
        return std::nullopt;  // dropped unanswered
    });
    EXPECT_EQ(request_reload_with_text(201, "good"), 0);
    EXPECT_EQ(request_reload_with_text(201, "bad"), 2);
    EXPECT_EQ(request_reload_with_text(201, "file"), 8);
    EXPECT_EQ(request_reload_with_text(201, "drop"), 6);
    EXPECT_EQ(request_reload_with_text(201, "good"), 0);  // the task goes on after each answer
}

TEST(ControlRequests, ClosedChannelIsChannelSend) {
    FakeRuntime rt(202);
    rt.mgr().reload_tx->close();
    rt.mgr().shutdown_tx->close();
    EXPECT_EQ(request_reload(202), 5);
    EXPECT_FALSE(request_shutdown(202));
}

TEST(ControlRequests, RequestQueuedWhenTheRuntimeEndsIsReleased) {
    // Nobody serves the channel: the first request fills it and waits for its answer until the channel
    // is closed with the request in it, which releases the answer sender.
    FakeRuntime rt(203);
    std::thread closer([&] {
        while (!rt.mgr().reload_tx->closed()) {
            if (rt.mgr().reload_tx->try_send(ReloadRequest{make_answer<ReloadResult>().first}) ==
                ReloadChannel::TrySend::Full) {
                rt.mgr().reload_tx->close();
            }
            std::this_thread::yield();
        }
    });
    std::int32_t code = request_reload(203);
    closer.join();
    EXPECT_TRUE(code == 5 || code == 6) << code;
}

TEST(ControlRequests, ShutdownIsDeliveredOnce) {
    // The runtime's own shutdown wait takes the first signal and closes the channel: every later signal,
    // while the runtime is still tearing down and registered, is refused at once with the warning (none
    // waits in the channel unread, and none blocks with the registry locked).
    auto& log = test::LogCapture::get();
    ASSERT_TRUE(log.active());
    FakeRuntime rt(204);
    std::atomic<int> ended{0};
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
            co_await wait_shutdown(rt.mgr().shutdown_tx);
            ++ended;
        },
        asio::detached);
    EXPECT_TRUE(request_shutdown(204));
    for (int i = 0; i < 5000 && ended.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ended.load(), 1);
    const auto mark = log.mark();
    EXPECT_FALSE(request_shutdown(204));
    EXPECT_FALSE(request_shutdown(204));
    EXPECT_EQ(test::occurrences(log.text_since(mark), "sending shutdown signal failed: channel closed"), 2u)
        << log.text_since(mark);
}

TEST(Runners, AFailingRunnerIsLoggedAndTheOthersGoOn) {
    auto& log = test::LogCapture::get();
    ASSERT_TRUE(log.active());
    const auto mark = log.mark();
    asio::io_context io;
    bool other_ended = false;
    bool all_ended = false;
    std::vector<Runner> runners;
    runners.push_back([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        throw std::runtime_error("listener broke");
    }());
    // (The flag is a parameter: a coroutine lambda's captures die with the lambda object.)
    runners.push_back([](bool& ended) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
        ended = true;
    }(other_ended));
    asio::co_spawn(io, run_runners(std::move(runners)), [&](std::exception_ptr e) { all_ended = !e; });
    io.run();
    EXPECT_TRUE(other_ended);
    EXPECT_TRUE(all_ended);
    EXPECT_EQ(test::occurrences(log.text_since(mark), "runner failed: listener broke"), 1u) << log.text_since(mark);
}

TEST(ControlRequests, RefusedOnARuntimeThread) {
    FakeRuntime rt(205);
    RuntimeThreadMark mark;
    EXPECT_EQ(request_reload(205), 7);
    EXPECT_FALSE(request_shutdown(205));
}

TEST(TrafficTotals, SharedAcrossCallers) {
    auto a = TRAFFIC_TOTALS();
    auto b = TRAFFIC_TOTALS();
    EXPECT_EQ(a.get(), b.get());
    a->download += 5;
    EXPECT_EQ(b->download.load(), 5u);
    EXPECT_EQ(b->upload.load(), 0u);
}

}  // namespace
}  // namespace tarn
