// tarn-run [--threads N] <conf-file>
// Runs one core runtime from a configuration file until SIGINT or SIGTERM. It links the core itself
// rather than libtarn.so: the C entry points answer with a status code only, and this program says why
// a start failed.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/runtime.hpp"

namespace {

constexpr tarn::RuntimeId kRuntimeId = 1;
std::atomic<bool> g_done{false};

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            path = nullptr;
            break;
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: tarn-run [--threads N] <conf-file>\n");
        return 2;
    }

    // Signals are taken by one thread with sigwait; every other thread (the runtime's included) has them
    // blocked, so they never interrupt the core.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread waiter([set] {
        int sig = 0;
        sigwait(&set, &sig);
        // The runtime may still be starting: keep asking until it took the signal or has ended.
        while (!g_done.load() && !tarn::request_shutdown(kRuntimeId)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    tarn::RuntimeOption rt{tarn::RuntimeOption::SingleThread{}};
    if (threads > 0) rt.value = tarn::RuntimeOption::MultiThread{static_cast<std::size_t>(threads), 0};
    int code = 0;
    try {
        auto r = tarn::start(kRuntimeId, tarn::StartOptions{tarn::ConfigSource{tarn::ConfigSource::File{path}}, rt});
        if (!r) {
            // The status code alone does not say why, and logging may not be set up yet (a missing or
            // broken configuration). The text is quoted with its control characters escaped.
            std::fprintf(stderr, "tarn-run: start failed: %s\n", r.error().debug_string().c_str());
            code = r.error().status_code();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarn-run: start failed: %s\n", e.what());
        code = tarn::Error::io(tarn::IoError::other(e.what())).status_code();
    }
    g_done = true;
    if (code != 0) std::fprintf(stderr, "tarn-run: the core ended with status %d\n", code);
    // Wake the waiter if no signal came (the core ended on its own).
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return code == 0 ? 0 : 1;
}
