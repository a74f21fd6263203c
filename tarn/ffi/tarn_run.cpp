// tarn-run [--threads N] <conf-file>
// Runs one core runtime from a configuration file until SIGINT or SIGTERM, through the C entry points.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tarn.h"

namespace {

constexpr uint16_t kRuntimeId = 1;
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
        while (!g_done.load() && !tarn_shutdown(kRuntimeId)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    int32_t code =
        threads > 0 ? tarn_run_with_options(kRuntimeId, path, 0, true, false, threads, 0) : tarn_run(kRuntimeId, path);
    g_done = true;
    if (code != 0) std::fprintf(stderr, "tarn-run: the core ended with status %d\n", code);
    // Wake the waiter if no signal came (the core ended on its own).
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return code == 0 ? 0 : 1;
}
