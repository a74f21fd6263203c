#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::host {

// The host's bridge to the core, which runs in this process. Starts and stops are serialised on one
// worker thread (the "tunnel" queue), which keeps the core's state: a start while a core runs stops that
// core first and waits for its end; a stop during the core's start-up waits until the core has
// registered (then delivers the shutdown) or has failed. Each core runs on a thread of its own for its
// whole life. The core is reached only through its C entry points, always with runtime id 2.
class QNTunnelService {
public:
    static constexpr std::uint16_t kRuntimeId = 2;
    static constexpr std::string_view kTunName = "utun232";
    // How long the worker waits for a core to take the shutdown signal and end: the core gives its tasks
    // 5 s to end, then restores the routes it changed.
    static constexpr std::chrono::seconds kCoreEndBound{10};
    // How long the route reset may run; then it is killed (with whatever it started) and counts as failed.
    static constexpr std::chrono::seconds kRouteResetLimit{5};
    // The longest a stop takes: the core's end, then the route reset.
    static constexpr std::chrono::seconds kStopBound = kCoreEndBound + kRouteResetLimit;

    using RouteReset = std::function<bool()>;
    using Done = std::function<void()>;

    // `reset` runs the route reset (the real one by default; tests pass their own).
    explicit QNTunnelService(RouteReset reset = &QNTunnelService::reset_default_route);
    ~QNTunnelService();  // shutdown(kCoreEndBound) unless done already
    QNTunnelService(const QNTunnelService&) = delete;
    QNTunnelService& operator=(const QNTunnelService&) = delete;

    // The status of a start the service no longer takes (it is shutting down).
    static constexpr unsigned kShuttingDown = 503;

    // Turns a start request into the configuration text, or the status that refuses it.
    using Prepare = std::function<std::expected<std::string, unsigned>()>;

    // Queues a start. On the worker, in queue order: `prepare` gives the configuration text (a refusal
    // ends the start with its status); the route reset runs (when it fails the answer is 406 and nothing
    // else happens); then the answer is given and the core's start follows. Parsing and the script thus
    // never run on the caller's (HTTP) thread. The coroutine completes with the answer.
    boost::asio::awaitable<std::expected<void, unsigned>> async_run(Prepare prepare);
    // The same with a configuration text, waiting on the calling thread.
    [[nodiscard]] std::expected<void, unsigned> run(std::string data);

    // Queues the core's stop: deliver the shutdown, wait for the core's end (bounded), then run the
    // route reset. `done` runs on the worker thread when all of that is over.
    void stop(Done done = {});

    // stop(), awaited: completes when the stop is over, or after `bound` at the latest.
    boost::asio::awaitable<void> async_stop(std::chrono::milliseconds bound);

    // The last stop of the process: stops the core, waits at most `bound` for that, then ends the
    // worker. True when no core is left running (a core that did not end keeps its thread; the caller
    // must then leave the process without running destructors).
    bool shutdown(std::chrono::milliseconds bound);

    // The fixed route-reset script run by /bin/sh with kTunName as its first parameter: removes the
    // default routes (IPv4 and IPv6) whose device is that one, changes nothing else, and succeeds when
    // there is nothing to do. No outside text ever goes into it.
    static std::string_view route_reset_script();
    // Runs route_reset_script() and waits for it, at most kRouteResetLimit: true when it exited with
    // status 0.
    static bool reset_default_route();
    // Runs `script` with /bin/sh the same way (kTunName its first parameter), at most `limit`; a failure,
    // a time-out included, is logged.
    static bool run_route_reset(std::string_view script, std::chrono::milliseconds limit);

    // The environment values the core and the TLS library read, for an executable at `exe_path`:
    // TUN_AUTO, DEFAULT_TUN_NAME, SSL_CERT_DIR (the executable's directory), SSL_CERT_FILE (cacert.pem
    // there).
    static std::vector<std::pair<std::string, std::string>> environment_for(std::string_view exe_path);
    // Sets those values for this process, from /proc/self/exe. Call once in main, before any thread
    // starts (setenv is not safe while other threads read the environment).
    static void set_environment();

private:
    // False when the service is shutting down and takes no more work.
    bool submit(std::function<void()> item);
    void submit_start(Prepare prepare, std::function<void(std::expected<void, unsigned>)> verdict);
    void worker_loop();
    void start_core_block(std::string text);
    void stop_core_block();
    // Delivers the shutdown to the running core and waits for its end, until `deadline`. True when no
    // core runs any more.
    bool stop_running_core(std::chrono::steady_clock::time_point deadline);
    void reap_core_thread();

    RouteReset reset_;

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    std::thread worker_;

    struct CoreState;
    std::shared_ptr<CoreState> core_;
    std::thread core_thread_;  // touched by the worker thread only (and by shutdown once it has ended)
};

}  // namespace tarn::host
