#include "TunnelService/QNTunnelService.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "QNLog.hpp"
#include "common/cmd/cmd.hpp"
#include "tarn.h"

namespace tarn::host {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often a stop asks again while the core is still starting up (it cannot take the shutdown before it
// has registered its runtime id).
constexpr std::chrono::milliseconds kRegisterPoll{20};

// Fixed text, run as `/bin/sh -c <script> sh <device>`: the device name arrives as the first positional
// parameter (the host's own TUN device, QNTunnelService::kTunName), never as part of the text.
constexpr std::string_view kRouteResetScript = R"sh(tun=$1
ip=
for c in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
    if [ -x "$c" ]; then ip=$c; break; fi
done
if [ -z "$ip" ]; then echo "route reset: ip not found" >&2; exit 127; fi
"$ip" link show dev "$tun" >/dev/null 2>&1 || exit 0
"$ip" -4 route flush exact 0.0.0.0/0 dev "$tun" || exit 1
if [ -d /proc/sys/net/ipv6 ]; then
    "$ip" -6 route flush exact ::/0 dev "$tun" || exit 1
fi
exit 0
)sh";

}  // namespace

// The state of the core thread, shared with that thread: it outlives the service when a core never ends.
struct QNTunnelService::CoreState {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;  // the thread is inside the run call
};

QNTunnelService::QNTunnelService(RouteReset reset) : reset_(std::move(reset)), core_(std::make_shared<CoreState>()) {
    worker_ = std::thread([this] { worker_loop(); });
}

QNTunnelService::~QNTunnelService() {
    // Longer than the worker's own bounds, so that a finished shutdown is always seen.
    if (worker_.joinable()) shutdown(3 * kCoreEndBound);
    // A core that never ended keeps running in its thread until the process ends.
    if (core_thread_.joinable()) core_thread_.detach();
}

namespace {

// A value the worker hands to a coroutine waiting on its own executor. Once the coroutine is gone
// (finished by its bound, or destroyed with its io_context) the mailbox is closed and nothing is posted
// any more.
template <typename T>
struct Mailbox {
    std::mutex mu;
    std::optional<asio::any_io_executor> executor;
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<T> value;

    void deliver(T v) {
        std::lock_guard lk(mu);
        if (!executor) return;
        value = std::move(v);
        // An expiry in the past ends the wait now, or makes a wait that has not begun end at once.
        asio::post(*executor, [t = timer] { t->expires_at(Clock::time_point::min()); });
    }
};

// Hands a mailbox to `queue` (which passes it to work on the worker) and waits until the worker has
// delivered a value or `bound` has passed (no value then).
template <typename T>
asio::awaitable<std::optional<T>> await_worker(const std::function<void(std::shared_ptr<Mailbox<T>>)>& queue,
                                               Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto box = std::make_shared<Mailbox<T>>();
    box->executor = executor;
    box->timer = std::make_shared<asio::steady_timer>(executor, deadline);
    struct Close {
        std::shared_ptr<Mailbox<T>> box;
        ~Close() {
            std::lock_guard lk(box->mu);
            box->executor.reset();
        }
    } close{box};
    queue(box);
    co_await box->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(box->mu);
    co_return std::move(box->value);
}

}  // namespace

void QNTunnelService::submit_start(Prepare prepare, std::function<void(std::expected<void, unsigned>)> verdict) {
    auto taken = submit([this, prepare = std::move(prepare), verdict]() {
        // The request's text is parsed and the route reset run here, off the HTTP thread: neither a large
        // body nor a slow script holds up the other requests.
        auto text = prepare();
        if (!text) return verdict(std::unexpected(text.error()));
        if (!reset_()) return verdict(std::unexpected(406u));
        verdict({});
        start_core_block(std::move(*text));
    });
    // A service that is shutting down takes no start.
    if (!taken) verdict(std::unexpected(kShuttingDown));
}

std::expected<void, unsigned> QNTunnelService::run(std::string data) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<void, unsigned>> verdict;
    };
    auto slot = std::make_shared<Slot>();
    submit_start([text = std::move(data)]() mutable -> std::expected<std::string, unsigned> { return std::move(text); },
                 [slot](std::expected<void, unsigned> v) {
                     std::lock_guard lk(slot->mu);
                     slot->verdict = v;
                     slot->cv.notify_all();
                 });
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->verdict.has_value(); });
    return *slot->verdict;
}

asio::awaitable<std::expected<void, unsigned>> QNTunnelService::async_run(Prepare prepare) {
    using Verdict = std::expected<void, unsigned>;
    // Named first: a temporary inside a co_await expression is miscompiled by g++ 12.
    const std::function<void(std::shared_ptr<Mailbox<Verdict>>)> queue = [&](std::shared_ptr<Mailbox<Verdict>> box) {
        submit_start(std::move(prepare), [box](Verdict v) { box->deliver(v); });
    };
    auto verdict = co_await await_worker<Verdict>(queue, Clock::time_point::max());
    co_return verdict.value_or(std::unexpected(kShuttingDown));
}

void QNTunnelService::stop(Done done) {
    submit([this, done = std::move(done)] {
        stop_core_block();
        if (done) done();
    });
}

asio::awaitable<void> QNTunnelService::async_stop(std::chrono::milliseconds bound) {
    const std::function<void(std::shared_ptr<Mailbox<bool>>)> queue = [this](std::shared_ptr<Mailbox<bool>> box) {
        stop([box] { box->deliver(true); });
    };
    const auto deadline = Clock::now() + bound;
    auto stopped = co_await await_worker<bool>(queue, deadline);
    (void)stopped;  // a stop that outlasts the bound is answered all the same
}

bool QNTunnelService::shutdown(std::chrono::milliseconds bound) {
    bool worker_ended = !worker_.joinable();
    if (!worker_ended) {
        struct Flag {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
        };
        auto flag = std::make_shared<Flag>();
        stop([flag] {
            std::lock_guard lk(flag->mu);
            flag->done = true;
            flag->cv.notify_all();
        });
        {
            std::unique_lock lk(flag->mu);
            worker_ended = flag->cv.wait_for(lk, bound, [&] { return flag->done; });
        }
        {
            std::lock_guard lk(queue_mu_);
            closing_ = true;
        }
        queue_cv_.notify_all();
        if (worker_ended) {
            worker_.join();
        } else {
            // Still waiting on a core that does not end: the process leaves without it.
            worker_.detach();
        }
    }
    bool core_ended = false;
    {
        std::lock_guard lk(core_->mu);
        core_ended = !core_->running;
    }
    // The core thread belongs to the worker while the worker lives.
    if (worker_ended && core_ended && core_thread_.joinable()) core_thread_.join();
    return worker_ended && core_ended;
}

bool QNTunnelService::submit(std::function<void()> item) {
    {
        std::lock_guard lk(queue_mu_);
        if (closing_) return false;
        queue_.push_back(std::move(item));
    }
    queue_cv_.notify_one();
    return true;
}

void QNTunnelService::worker_loop() {
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lk(queue_mu_);
            queue_cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        item();
    }
}

void QNTunnelService::start_core_block(std::string text) {
    if (!stop_running_core(Clock::now() + kCoreEndBound)) {
        ns_log("the running core did not end; start dropped");
        return;
    }
    {
        std::lock_guard lk(core_->mu);
        core_->running = true;
    }
    core_thread_ = std::thread([core = core_, text = std::move(text)] {
        int32_t code = tarn_run_with_config_string(kRuntimeId, text.c_str());
        ns_log("启动失败:" + std::to_string(code));
        {
            std::lock_guard lk(core->mu);
            core->running = false;
        }
        core->cv.notify_all();
    });
}

void QNTunnelService::stop_core_block() {
    if (!stop_running_core(Clock::now() + kCoreEndBound)) {
        ns_log("the core did not end within " + std::to_string(kCoreEndBound.count()) + " s of its shutdown");
    }
    reset_();  // a failure is logged by the reset and changes nothing here
}

bool QNTunnelService::stop_running_core(Clock::time_point deadline) {
    reap_core_thread();
    auto ended = [&] { return !core_->running; };
    {
        std::lock_guard lk(core_->mu);
        if (ended()) return true;
    }
    // Until the core has registered its runtime id the shutdown finds nothing and answers false: ask
    // again until it is taken, or the core has ended by itself (a failed start).
    while (!tarn_shutdown(kRuntimeId)) {
        std::unique_lock lk(core_->mu);
        if (core_->cv.wait_until(lk, std::min(deadline, Clock::now() + kRegisterPoll), ended)) break;
        if (Clock::now() >= deadline) return false;
    }
    {
        std::unique_lock lk(core_->mu);
        if (!core_->cv.wait_until(lk, deadline, ended)) return false;
    }
    reap_core_thread();
    return true;
}

void QNTunnelService::reap_core_thread() {
    if (!core_thread_.joinable()) return;
    {
        std::lock_guard lk(core_->mu);
        if (core_->running) return;
    }
    core_thread_.join();
}

std::string_view QNTunnelService::route_reset_script() {
    return kRouteResetScript;
}

bool QNTunnelService::reset_default_route() {
    return run_route_reset(kRouteResetScript, kRouteResetLimit);
}

bool QNTunnelService::run_route_reset(std::string_view script, std::chrono::milliseconds limit) {
    // A hung `ip` must not hold the worker, and every later start and stop behind it: past the limit the
    // script and what it started are killed, and the reset has failed.
    cmd::RunOptions opts;
    opts.timeout = limit;
    const std::string args[] = {"-c", std::string(script), "sh", std::string(kTunName)};
    auto r = cmd::run("/bin/sh", args, opts);
    if (r) return true;
    // The message without the command line, which holds the whole script.
    std::string why = r.error().message;
    const std::string line = cmd::command_line("/bin/sh", args) + ": ";
    if (why.starts_with(line)) why.erase(0, line.size());
    ns_log("route reset failed: " + why);
    return false;
}

std::vector<std::pair<std::string, std::string>> QNTunnelService::environment_for(std::string_view exe_path) {
    std::string dir;
    auto slash = exe_path.rfind('/');
    if (slash == std::string_view::npos) {
        dir = ".";
    } else if (slash == 0) {
        dir = "/";
    } else {
        dir = std::string(exe_path.substr(0, slash));
    }
    std::string cert_file = dir.back() == '/' ? dir + "cacert.pem" : dir + "/cacert.pem";
    return {
        {"TUN_AUTO", "true"},
        {"DEFAULT_TUN_NAME", std::string(kTunName)},
        {"SSL_CERT_DIR", dir},
        {"SSL_CERT_FILE", cert_file},
    };
}

void QNTunnelService::set_environment() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe;
    if (n > 0) {
        exe.assign(buf, static_cast<std::size_t>(n));
    } else {
        ns_log("cannot read the executable's path: " + std::string(std::strerror(errno)));
    }
    for (const auto& [name, value] : environment_for(exe)) {
        if ((name == "SSL_CERT_DIR" || name == "SSL_CERT_FILE") && exe.empty()) continue;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace tarn::host
