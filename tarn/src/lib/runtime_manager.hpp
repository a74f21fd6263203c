#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/snapshot.hpp"
#include "common/traffic_totals.hpp"
#include "lib/control.hpp"
#include "lib/error.hpp"

// The records that let code outside a running runtime reach into it: the runtime's control record, the
// process-wide registry of runtimes by id, and the process-wide traffic totals.
namespace tarn {

using ReloadResult = std::expected<void, Error>;

struct ReloadRequest {
    AnswerSender<ReloadResult> answer;
};
struct ReloadContentRequest {
    std::string text;
    AnswerSender<ReloadResult> answer;
};
struct ShutdownRequest {};

using ReloadChannel = RequestChannel<ReloadRequest>;
using ReloadContentChannel = RequestChannel<ReloadContentRequest>;
using ShutdownChannel = RequestChannel<ShutdownRequest>;

namespace app {
class Router;
class DnsClient;
class OutboundManager;
class StatManager;
namespace outbound {
struct OutboundBuilder;
}
}  // namespace app

// One runtime's control record: its request channels and the shared managers a reload rebuilds. The
// router and the DNS client are snapshots in cells (a reload swaps them whole).
class RuntimeManager {
public:
    std::optional<std::string> config_path;
    std::shared_ptr<ReloadChannel> reload_tx;
    std::shared_ptr<ReloadContentChannel> reload_content_tx;
    std::shared_ptr<ShutdownChannel> shutdown_tx;
    std::shared_ptr<Snapshot<app::Router>> router;
    std::shared_ptr<Snapshot<app::DnsClient>> dns_client;
    std::shared_ptr<Snapshot<app::OutboundManager>> outbound_manager;
    std::shared_ptr<app::StatManager> stat_manager;
    // Reloads of this runtime run one at a time, whoever asks (entry points or the control API).
    std::shared_ptr<std::mutex> reload_lock = std::make_shared<std::mutex>();
    // The builders reloads make outbounds with (app::outbound::BuilderTable); null: the built-in table.
    // Tests put in their own.
    const std::map<std::string, app::outbound::OutboundBuilder, std::less<>>* outbound_builders = nullptr;
};

// The registry of running runtimes. An id is reserved when a start begins (a second start under the
// same id is refused), filled with its control record when the runtime runs, and removed by the start
// that reserved it, never by another.
class RuntimeRegistry {
public:
    using Token = std::uint64_t;

    std::optional<Token> reserve(RuntimeId id);
    void activate(RuntimeId id, Token token, std::shared_ptr<RuntimeManager> mgr);
    // Removes the entry only when it still belongs to the given start; gives back the record.
    std::shared_ptr<RuntimeManager> release(RuntimeId id, Token token);

    // Runs f with the registry locked and the runtime's record (null when the id is not running).
    template <typename F>
    auto with_runtime(RuntimeId id, F&& f) {
        std::lock_guard l(lock_);
        auto it = entries_.find(id);
        std::shared_ptr<RuntimeManager> mgr = it == entries_.end() ? nullptr : it->second.mgr;
        return f(mgr);
    }

    bool contains(RuntimeId id);

private:
    struct Entry {
        Token token;
        std::shared_ptr<RuntimeManager> mgr;  // null while the runtime is being built
    };
    std::mutex lock_;
    std::map<RuntimeId, Entry> entries_;
    Token next_ = 1;
};

RuntimeRegistry& RUNTIME_MANAGER();

// The process-wide byte totals (common/traffic_totals.hpp).
std::shared_ptr<TrafficTotals> TRAFFIC_TOTALS();

// Marks the current thread as one that drives a runtime: blocking control calls refuse to run there.
class RuntimeThreadMark {
public:
    RuntimeThreadMark();
    ~RuntimeThreadMark();
    RuntimeThreadMark(const RuntimeThreadMark&) = delete;
    RuntimeThreadMark& operator=(const RuntimeThreadMark&) = delete;
    static bool on_runtime_thread();

private:
    bool previous_;
};

// The blocking control requests behind the C entry points. Status codes as the entry points return them.
std::int32_t request_reload(RuntimeId id);
std::int32_t request_reload_with_text(RuntimeId id, std::string text);
bool request_shutdown(RuntimeId id);

}  // namespace tarn
