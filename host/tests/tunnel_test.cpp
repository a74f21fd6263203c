// The tunnel service over the stand-in core: starts and stops are serialised, a stop waits for a core
// still starting, and the route reset (a counter here: the real one changes routes) runs around them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "TunnelService/QNTunnelService.hpp"
#include "fake_core/tarn_fake.hpp"

namespace tarn::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::hold_starts(false);
        fake::clear_journal();
    }

    QNTunnelService::RouteReset reset() {
        return [this] {
            ++resets_;
            return reset_ok_.load();
        };
    }

    // The journal without the environment lines, repeated refusals of a shutdown folded into one.
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& line : fake::journal()) {
            if (line.starts_with("env ")) continue;
            if (!out.empty() && out.back() == line && line == "shutdown 2 false") continue;
            out.push_back(line);
        }
        return out;
    }

    static void stop_and_wait(QNTunnelService& tunnel) {
        std::promise<void> done;
        auto f = done.get_future();
        tunnel.stop([&done] { done.set_value(); });
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    }

    std::atomic<int> resets_{0};
    std::atomic<bool> reset_ok_{true};
};

TEST_F(TunnelTest, StartThenStop) {
    QNTunnelService tunnel(reset());
    ASSERT_TRUE(tunnel.run("[General]\nloglevel = info").has_value());
    ASSERT_TRUE(fake::wait_for_lines("registered 2"));
    EXPECT_EQ(resets_, 1);

    testing::internal::CaptureStderr();
    stop_and_wait(tunnel);
    std::string err = testing::internal::GetCapturedStderr();
    // The core's end code is logged after the fixed text, whatever it is.
    EXPECT_THAT(err, HasSubstr("启动失败:0"));
    EXPECT_EQ(events(), (std::vector<std::string>{R"(run 2 "[General]\nloglevel = info")", "registered 2",
                                                  "shutdown 2 true", "ended 2 0"}));
    EXPECT_EQ(resets_, 2);
}

TEST_F(TunnelTest, StartWhileRunningStopsTheOldCoreFirst) {
    QNTunnelService tunnel(reset());
    ASSERT_TRUE(tunnel.run("a").has_value());
    ASSERT_TRUE(fake::wait_for_lines("registered 2"));
    ASSERT_TRUE(tunnel.run("b").has_value());
    ASSERT_TRUE(fake::wait_for_lines("registered 2", 2));
    stop_and_wait(tunnel);
    // Never two runs of id 2 at once: the second start is not refused as a duplicate.
    EXPECT_EQ(events(), (std::vector<std::string>{R"(run 2 "a")", "registered 2", "shutdown 2 true", "ended 2 0",
                                                  R"(run 2 "b")", "registered 2", "shutdown 2 true", "ended 2 0"}));
}

TEST_F(TunnelTest, StopDuringStartUpWaitsForTheCoreToRegister) {
    QNTunnelService tunnel(reset());
    fake::hold_starts(true);
    ASSERT_TRUE(tunnel.run("a").has_value());
    ASSERT_TRUE(fake::wait_for_lines("holding 2"));

    std::promise<void> done;
    auto f = done.get_future();
    tunnel.stop([&done] { done.set_value(); });
    // The core cannot take the shutdown yet: the stop keeps asking instead of giving up.
    ASSERT_TRUE(fake::wait_for_lines("shutdown 2 false", 2));
    EXPECT_NE(f.wait_for(0s), std::future_status::ready);

    fake::hold_starts(false);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(events(), (std::vector<std::string>{R"(run 2 "a")", "holding 2", "shutdown 2 false", "registered 2",
                                                  "shutdown 2 true", "ended 2 0"}));
}

TEST_F(TunnelTest, StartThatFailsEndsByItself) {
    QNTunnelService tunnel(reset());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tunnel.run("fail: unreadable").has_value());
    ASSERT_TRUE(fake::wait_for_lines("fail 2 2"));
    stop_and_wait(tunnel);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("启动失败:2"));
    EXPECT_EQ(fake::count_lines("shutdown 2 true"), 0u);

    // The next start is not held up by the failed one.
    ASSERT_TRUE(tunnel.run("b").has_value());
    ASSERT_TRUE(fake::wait_for_lines("registered 2"));
    stop_and_wait(tunnel);
    EXPECT_EQ(fake::count_lines("ended 2 0"), 1u);
}

TEST_F(TunnelTest, FailedRouteResetRefusesTheStart) {
    QNTunnelService tunnel(reset());
    reset_ok_ = false;
    auto started = tunnel.run("a");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), 406u);
    // A stop without a core still runs the reset, and its failure changes nothing.
    stop_and_wait(tunnel);
    EXPECT_EQ(resets_, 2);
    EXPECT_TRUE(fake::journal().empty());
}

TEST_F(TunnelTest, HungRouteResetIsCutAtItsLimit) {
    // The reset's command hangs: past the limit it is killed and the start refused with 406; the worker
    // is free again, so the next start (its reset working) runs.
    std::atomic<bool> hang{true};
    QNTunnelService tunnel([&] {
        ++resets_;
        return QNTunnelService::run_route_reset(hang ? "sleep 1000; exit 0" : "exit 0", 300ms);
    });
    testing::internal::CaptureStderr();
    auto first = std::async(std::launch::async, [&] { return tunnel.run("a"); });
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the start waits for the hung reset";
    auto refused = first.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), 406u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("route reset failed: "));
    EXPECT_TRUE(fake::journal().empty());

    hang = false;
    ASSERT_TRUE(tunnel.run("b").has_value());
    ASSERT_TRUE(fake::wait_for_lines("registered 2"));
    stop_and_wait(tunnel);
    EXPECT_EQ(resets_, 3);
}

TEST_F(TunnelTest, StopWithoutCoreRunsTheReset) {
    QNTunnelService tunnel(reset());
    stop_and_wait(tunnel);
    stop_and_wait(tunnel);
    EXPECT_EQ(resets_, 2);
    EXPECT_TRUE(fake::journal().empty());
}

TEST_F(TunnelTest, ShutdownAndDestructionStopTheCore) {
    {
        QNTunnelService tunnel(reset());
        ASSERT_TRUE(tunnel.run("a").has_value());
        ASSERT_TRUE(fake::wait_for_lines("registered 2"));
        EXPECT_TRUE(tunnel.shutdown(60s));
        EXPECT_EQ(fake::count_lines("ended 2 0"), 1u);
    }
    {
        QNTunnelService tunnel(reset());
        ASSERT_TRUE(tunnel.run("b").has_value());
        ASSERT_TRUE(fake::wait_for_lines("registered 2", 2));
    }
    EXPECT_EQ(fake::count_lines("ended 2 0"), 2u);
}

}  // namespace
}  // namespace tarn::host
