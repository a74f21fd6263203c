/*
 * Keeps the process-wide registry of runtimes by id and the blocking entry points that reach a
 * runtime through it. reserve() hands out a token, and activate() and release() act only when
 * given that same token, so only the start that reserved an id can fill or clear its entry.
 * request_reload, request_reload_with_text and request_shutdown look the runtime up, send on its
 * channels and wait for the answer. They refuse from a thread marked as running a runtime, which
 * would otherwise wait on work its own loop must do.
 */
#include "lib/runtime_manager.hpp"

#include "log/log.hpp"

namespace tarn {
namespace {

// Set only inside a RuntimeThreadMark's lifetime; false on every other thread.
thread_local bool t_on_runtime = false;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn");
    return lg;
}

// No answer means the sender was dropped unanswered (for example, the channel closed at
// tear-down), reported as a receive failure.
std::int32_t status_of(const std::optional<ReloadResult>& answer) {
    if (!answer) return Error::channel_recv().status_code();
    if (!answer->has_value()) return answer->error().status_code();
    return kStatusOk;
}

template <typename Request, typename Make>
std::int32_t send_reload(RuntimeId id, Make make) {
    // A runtime thread blocking here would stall the loop that must serve the reload.
    if (RuntimeThreadMark::on_runtime_thread()) return Error::runtime_manager().status_code();
    return RUNTIME_MANAGER().with_runtime(id, [&](const std::shared_ptr<RuntimeManager>& mgr) -> std::int32_t {
        if (!mgr) return Error::runtime_manager().status_code();
        auto [sender, receiver] = make_answer<ReloadResult>();
        bool sent;
        if constexpr (std::is_same_v<Request, ReloadRequest>) {
            sent = mgr->reload_tx->send_blocking(make(std::move(sender)));
        } else {
            sent = mgr->reload_content_tx->send_blocking(make(std::move(sender)));
        }
        if (!sent) return Error::channel_send().status_code();
        // Blocks until the reload task answers or drops the sender.
        return status_of(receiver.wait());
    });
}

}  // namespace

std::optional<RuntimeRegistry::Token> RuntimeRegistry::reserve(RuntimeId id) {
    std::lock_guard l(lock_);
    if (entries_.contains(id)) return std::nullopt;
    // Tokens only grow, so a late release() by an earlier start of the same id cannot remove a
    // newer entry.
    Token t = next_++;
    // Until activate(), the entry holds no manager, and senders answer runtime_manager.
    entries_.emplace(id, Entry{t, nullptr});
    return t;
}

void RuntimeRegistry::activate(RuntimeId id, Token token, std::shared_ptr<RuntimeManager> mgr) {
    std::lock_guard l(lock_);
    auto it = entries_.find(id);
    // A token that does not match leaves the entry untouched.
    if (it != entries_.end() && it->second.token == token) it->second.mgr = std::move(mgr);
}

std::shared_ptr<RuntimeManager> RuntimeRegistry::release(RuntimeId id, Token token) {
    std::shared_ptr<RuntimeManager> out;
    std::lock_guard l(lock_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.token == token) {
        out = std::move(it->second.mgr);
        entries_.erase(it);
    }
    return out;
}

bool RuntimeRegistry::contains(RuntimeId id) {
    std::lock_guard l(lock_);
    return entries_.contains(id);
}

RuntimeRegistry& RUNTIME_MANAGER() {
    static auto* r = new RuntimeRegistry();  // lives until the process ends
    return *r;
}

std::shared_ptr<TrafficTotals> TRAFFIC_TOTALS() {
    static auto totals = std::make_shared<TrafficTotals>();
    return totals;
}

// Saving the previous value lets nested marks restore it correctly.
RuntimeThreadMark::RuntimeThreadMark() : previous_(t_on_runtime) {
    t_on_runtime = true;
}
RuntimeThreadMark::~RuntimeThreadMark() {
    t_on_runtime = previous_;
}
bool RuntimeThreadMark::on_runtime_thread() {
    return t_on_runtime;
}

std::int32_t request_reload(RuntimeId id) {
    return send_reload<ReloadRequest>(id, [](AnswerSender<ReloadResult> s) { return ReloadRequest{std::move(s)}; });
}

std::int32_t request_reload_with_text(RuntimeId id, std::string text) {
    return send_reload<ReloadContentRequest>(id, [&](AnswerSender<ReloadResult> s) {
        return ReloadContentRequest{std::move(text), std::move(s)};
    });
}

bool request_shutdown(RuntimeId id) {
    // Same rule as for reloads: a runtime thread must not block on its own shutdown channel.
    if (RuntimeThreadMark::on_runtime_thread()) return false;
    return RUNTIME_MANAGER().with_runtime(id, [](const std::shared_ptr<RuntimeManager>& mgr) {
        if (!mgr) return false;
        if (!mgr->shutdown_tx->send_blocking(ShutdownRequest{})) {
            logger().warn("sending shutdown signal failed: channel closed");
            return false;
        }
        return true;
    });
}

}  // namespace tarn
