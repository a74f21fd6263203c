#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "QNMonitorMainPID.hpp"

namespace tarn::host {
namespace {

using namespace std::chrono_literals;

// A child process that waits until it is killed.
pid_t spawn_sleeper() {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(ProcessCheck, RunningUnlessTheSystemKnowsNoSuchProcess) {
    EXPECT_TRUE(QNMonitorMainPID::is_process_running(::getpid()));
    // Process 1 always exists; for a user other than root kill() answers EPERM, which is running too.
    EXPECT_TRUE(QNMonitorMainPID::is_process_running(1));
    EXPECT_FALSE(QNMonitorMainPID::is_process_running(gone_pid()));
    // Never a process group.
    EXPECT_FALSE(QNMonitorMainPID::is_process_running(0));
    EXPECT_FALSE(QNMonitorMainPID::is_process_running(-1));
}

TEST(Monitor, SeesTheFrontEndEnd) {
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    std::promise<void> gone;
    auto f = gone.get_future();
    {
        QNMonitorMainPID monitor;
        monitor.start_monitoring(child, [&gone] { gone.set_value(); });
        EXPECT_NE(f.wait_for(0s), std::future_status::ready);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    }
}

TEST(Monitor, AProcessThatIsAlreadyGoneEndsAtOnce) {
    std::promise<void> gone;
    auto f = gone.get_future();
    QNMonitorMainPID monitor;
    monitor.start_monitoring(gone_pid(), [&gone] { gone.set_value(); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
}

TEST(Monitor, EndingTheWatchDoesNotReportAnEnd) {
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    bool called = false;
    {
        QNMonitorMainPID monitor;
        monitor.start_monitoring(child, [&called] { called = true; });
    }
    EXPECT_FALSE(called);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tarn::host
