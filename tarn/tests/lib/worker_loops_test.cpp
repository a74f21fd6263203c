// Worker threads that cannot all be made. This binary is linked with --wrap=pthread_create, so the
// test decides which thread creation of the core fails (threads of the test and of the libraries are
// made elsewhere and are not affected).
#include "lib/worker_loops.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/runtime.hpp"

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {

// Which creation fails (1 = the first; 0 = none), and the argument of each creation that succeeded (for
// the event loops: the io_context the thread runs).
std::atomic<int> g_fail_at{0};
std::atomic<int> g_calls{0};
std::mutex g_lock;
std::vector<void*> g_started;

// From now on the n-th creation fails (0: none); the record of creations starts afresh.
void fail_creation(int n) {
    std::lock_guard l(g_lock);
    g_fail_at = n;
    g_calls = 0;
    g_started.clear();
}

void stop_failing() {
    g_fail_at = 0;
}

std::vector<void*> started() {
    std::lock_guard l(g_lock);
    return g_started;
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    const int n = ++g_calls;
    if (g_fail_at != 0 && n == g_fail_at) return EAGAIN;
    const int rc = __real_pthread_create(t, attr, fn, arg);
    if (rc == 0) {
        std::lock_guard l(g_lock);
        g_started.push_back(arg);
    }
    return rc;
}

namespace tarn {
namespace {

namespace asio = boost::asio;

// Until the main loop has its thread nothing of the runtime runs: whichever creation fails, the main
// loop has not started, and what was posted to it never ran.
TEST(WorkerLoops, NothingRunsUntilEveryThreadIsMade) {
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {
        SCOPED_TRACE(fail_at);
        asio::io_context main;
        std::atomic<bool> ran{false};
        asio::post(main, [&] { ran = true; });
        {
            WorkerLoops loops(main, 3);
            fail_creation(fail_at);
            auto r = loops.start(0);
            stop_failing();
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), Error::Kind::Io);
            EXPECT_NE(r.error().message().find("spawn worker thread failed"), std::string::npos) << r.error().message();
            const auto made = started();
            EXPECT_EQ(made.size(), static_cast<std::size_t>(fail_at - 1));
            EXPECT_EQ(std::count(made.begin(), made.end(), static_cast<void*>(&main)), 0);
            loops.stop();
            loops.join();
        }
        EXPECT_FALSE(ran.load());
    }
}

std::string conf_text() {
    return "[General]\nloglevel = info\ndns-server = 127.0.0.1\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n";
}

// The start answers the failure (code 3) and leaves nothing behind: the id is free, and the next start
// in the process runs and stops as usual.
TEST(WorkerLoops, AStartWhoseThreadsCannotBeMadeFailsCleanly) {
    const RuntimeId id = 51;
    fail_creation(3);
    auto r = start(id, {ConfigSource{ConfigSource::Str{conf_text()}}, RuntimeOption{RuntimeOption::MultiThread{4, 0}}});
    stop_failing();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status_code(), 3);
    EXPECT_FALSE(RUNTIME_MANAGER().contains(id));

    std::expected<void, Error> second = std::unexpected(Error::channel_recv());
    std::atomic<bool> ended{false};
    std::thread t([&] {
        second =
            start(id, {ConfigSource{ConfigSource::Str{conf_text()}}, RuntimeOption{RuntimeOption::MultiThread{4, 0}}});
        ended = true;
    });
    while (!ended && !request_shutdown(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.join();
    EXPECT_TRUE(second.has_value());
}

}  // namespace
}  // namespace tarn
