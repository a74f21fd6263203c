#include "lib/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/api/api_server.hpp"
#include "app/dispatcher/dispatcher.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/dns_resolver.hpp"
#include "app/nat_manager/nat_manager.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "common/async/group.hpp"
#include "common/async/loops.hpp"
#include "common/async/tasks.hpp"
#include "common/io/copy.hpp"
#include "common/log_text.hpp"
#include "common/utf8.hpp"
#include "config/conf/config.hpp"
#include "lib/inbound_manager.hpp"
#include "lib/worker_loops.hpp"
#include "log/log.hpp"
#include "option/env.hpp"
#include "option/option.hpp"
#include "sys/sys.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn");
    return lg;
}

// Logging is set up by the first start of the process that gets that far; a failed set-up installs
// nothing, so a later start may try again.
[[nodiscard]] std::expected<void, Error> setup_logging_once(const config::Log& cfg) {
    static std::mutex lock;
    static bool done = false;
    std::lock_guard g(lock);
    if (done) return {};
    log::LogOptions opts{option::LOG_FILE_OUT(), option::LOG_CONSOLE_OUT(), option::LOG_NO_COLOR()};
    auto r = log::log_setup(cfg, opts);
    if (!r) return std::unexpected(Error::config("setup logger failed: " + r.error()));
    done = true;
    return {};
}

[[nodiscard]] std::expected<config::Config, Error> load_config(const ConfigSource& src,
                                                               std::optional<std::string>& path) {
    if (const auto* f = std::get_if<ConfigSource::File>(&src.value)) {
        path = f->path;
        auto c = config::conf::from_file(f->path);
        if (!c) return std::unexpected(Error::config(c.error().to_string()));
        return std::move(*c);
    }
    if (const auto* s = std::get_if<ConfigSource::Str>(&src.value)) {
        auto c = config::conf::from_string(s->text);
        if (!c) return std::unexpected(Error::config(c.error().to_string()));
        return std::move(*c);
    }
    const auto& in = std::get<ConfigSource::Internal>(src.value);
    if (!in.config) return std::unexpected(Error::config("empty config"));
    return *in.config;
}

// Loads and applies a configuration to the runtime's shared managers. The caller holds the reload lock.
ReloadResult apply_config(RuntimeManager& mgr, std::expected<config::Config, config::conf::ConfigError> loaded) {
    if (!loaded) return std::unexpected(Error::config(loaded.error().to_string()));
    const config::Config& cfg = *loaded;

    // Everything is built first and swapped in together, so a reload applies whole or not at all.
    auto router = mgr.router->load();
    auto new_router = app::Router::reload(*router, cfg.has_router() ? &cfg.router() : nullptr, router->resolver());

    auto dns = mgr.dns_client->load();
    auto new_dns = dns->reload(cfg.has_dns() ? &cfg.dns() : nullptr);
    if (!new_dns) return std::unexpected(Error::config(new_dns.error()));

    auto outbounds = mgr.outbound_manager->load();
    auto new_outbounds = outbounds->reload(
        cfg.outbounds(), *new_dns, mgr.outbound_builders ? *mgr.outbound_builders : app::outbound::builtin_builders());
    if (!new_outbounds) return std::unexpected(Error::config(new_outbounds.error()));

    mgr.router->store(std::move(new_router));
    mgr.dns_client->store(std::move(*new_dns));
    mgr.outbound_manager->store(std::move(*new_outbounds));
    log::set_log_level(cfg.log().level());
    return {};
}

// apply_config on what `load` gives. Whatever throws on the way (a builder, the loader, an allocation)
// ends only this reload, answered as a configuration error: nothing has been swapped in by then, and the
// caller (a reload task, the control API) goes on serving.
template <typename Load>
ReloadResult apply_guarded(RuntimeManager& mgr, Load load) {
    try {
        return apply_config(mgr, load());
    } catch (const std::exception& e) {
        logger().error("reload failed: {}", log_text(e.what()));
        return std::unexpected(Error::config(std::string("reload failed: ") + e.what()));
    } catch (...) {
        logger().error("reload failed");
        return std::unexpected(Error::config("reload failed"));
    }
}

}  // namespace

asio::awaitable<ReloadResult> reload_from_file(RuntimeManager& mgr) {
    if (!mgr.config_path) co_return std::unexpected(Error::no_config_file());
    std::lock_guard g(*mgr.reload_lock);
    logger().info("reloading from config file: {}", *mgr.config_path);
    auto r = apply_guarded(mgr, [&] { return config::conf::from_file(*mgr.config_path); });
    if (r) logger().info("reloaded from config file: {}", *mgr.config_path);
    co_return r;
}

asio::awaitable<ReloadResult> reload_from_text(RuntimeManager& mgr, std::string text) {
    std::lock_guard g(*mgr.reload_lock);
    // The text itself may hold passwords: only its size is logged.
    logger().info("reload config: {} bytes", text.size());
    co_return apply_guarded(mgr, [&] { return config::conf::from_string(text); });
}

asio::awaitable<void> reload_task(std::shared_ptr<ReloadChannel> rx, std::shared_ptr<RuntimeManager> mgr) {
    while (auto req = co_await rx->receive()) {
        auto result = co_await reload_from_file(*mgr);
        if (!req->answer.send(std::move(result))) {
            logger().warn("sending reload result failed: sending on a closed channel");
        }
    }
}

asio::awaitable<void> reload_with_content_task(std::shared_ptr<ReloadContentChannel> rx,
                                               std::shared_ptr<RuntimeManager> mgr) {
    while (auto req = co_await rx->receive()) {
        auto result = co_await reload_from_text(*mgr, std::move(req->text));
        if (!req->answer.send(std::move(result))) {
            logger().warn("sending reload result failed: sending on a closed channel");
        }
    }
}

asio::awaitable<void> run_runners(std::vector<Runner> runners) {
    // A runner that failed has ended on its own; the others go on. Its fault is logged, never dropped.
    const auto errors = co_await async::until_all_end(std::move(runners));
    const auto report = async::log_failure(logger(), "runner");
    for (const auto& e : errors) report(e);
}

asio::awaitable<void> wait_shutdown(std::shared_ptr<ShutdownChannel> rx) {
    co_await rx->receive();
    // Nobody reads the channel any more: a later signal is refused at once ("channel closed") rather than
    // queued unread, or left blocking its sender (and the registry it holds) until the tear-down ends.
    rx->close();
}

namespace {

// How long the tear-down waits for the runtime's tasks to end after cancelling them. They end at their
// next wait, so this is only reached by a task that ignores cancellation; it is logged.
constexpr std::chrono::seconds kTaskEndLimit{5};

// The automatic TUN set-up's changes to the machine's routes. Once set_up() has run, restore() puts back
// what it changed: the tear-down calls it after every task has ended, and the destructor on any other
// way out of the start. Restoring twice changes nothing.
class TunRoutes {
public:
    TunRoutes() = default;
    TunRoutes(TunRoutes&& o) noexcept : info_(std::exchange(o.info_, std::nullopt)) {}
    TunRoutes& operator=(TunRoutes&&) = delete;
    ~TunRoutes() { restore(); }

    void set_up(sys::NetInfo info) {
        info_ = std::move(info);
        sys::post_tun_creation_setup(*info_);
    }
    void restore() {
        if (!info_) return;
        sys::post_tun_completion_setup(*info_);
        info_.reset();
    }

private:
    std::optional<sys::NetInfo> info_;
};

// OUTBOUND_INTERFACE while a runtime with the automatic TUN set-up runs. add() appends the physical
// interface, so that outbound sockets are tied to it and leave around the TUN device: to the current
// value when it is set and UTF-8 (a name already in the list is not added again: a host restarting the
// core would otherwise grow the list with every start), else the interface name alone (a value the
// option reader cannot use would leave the sockets unbound, and the core's own traffic would loop into
// the device). restore() puts back the value from before add() (unset when it was unset): the next core
// of the process may find the default route on another interface, and an old name left in the list
// would tie its sockets to an interface that no longer leads anywhere. A value changed since add() by
// someone else is left as it is. The tear-down calls restore(); the destructor on any other way out.
class OutboundInterface {
public:
    OutboundInterface() = default;
    OutboundInterface(OutboundInterface&& o) noexcept
        : before_(std::move(o.before_)), written_(std::exchange(o.written_, std::nullopt)) {}
    OutboundInterface& operator=(OutboundInterface&&) = delete;
    ~OutboundInterface() { restore(); }

    void add(const std::string& name) {
        auto current = option::env_get("OUTBOUND_INTERFACE");
        std::string value = name;
        if (current && is_utf8(*current)) value = listed(*current, name) ? *current : *current + "," + name;
        if (!option::env_set("OUTBOUND_INTERFACE", value)) return;
        before_ = std::move(current);
        written_ = std::move(value);
    }

    void restore() {
        if (!written_) return;
        if (option::env_get("OUTBOUND_INTERFACE") == written_) {
            if (before_) {
                option::env_set("OUTBOUND_INTERFACE", *before_);
            } else {
                option::env_unset("OUTBOUND_INTERFACE");
            }
        }
        written_.reset();
    }

private:
    static bool listed(std::string_view list, std::string_view name) {
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view entry = list.substr(0, comma);
            while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
            while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
            if (entry == name) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return false;
    }

    std::optional<std::string> before_;   // the value before add(); none: unset
    std::optional<std::string> written_;  // what add() wrote; none: nothing to restore
};

// Everything one start builds. The io_context comes first, so it is destroyed last: every strand,
// socket and task of the runtime refers to it. The routes come next: they are restored after the TUN
// device and every task are gone, before the io_context.
struct Core {
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<WorkerLoops> loops;  // with worker threads: a loop per thread, io the first of them
    TunRoutes routes;
    OutboundInterface outbound_interface;
    std::size_t workers = 0;     // 0: the runtime runs on the calling thread
    std::size_t stack_size = 0;  // of each worker thread; 0: the system's default
    std::shared_ptr<const app::Dispatcher> dispatcher;
    std::shared_ptr<app::NatManager> nat_manager;
    std::optional<InboundManager> inbounds;
    std::vector<Runner> runners;
    std::optional<SocketAddr> api_addr;  // the control API's address, when one is asked for
    bool tun_running = false;
};

// Bounds of the multi-threaded options. Each worker is a thread with an event loop of its own, made
// before anything runs: a count or a stack beyond these (a negative number from the C entry point comes
// in sign-extended, as some 2^64) would take the machine's memory or fail half-way through.
constexpr std::size_t kMaxWorkerThreads = 1024;
constexpr std::size_t kMaxStackSize = std::size_t{1} << 30;

[[nodiscard]] std::unexpected<Error> refuse_threads(const std::string& why) {
    logger().warn("{}", why);
    return std::unexpected(Error::io(IoError::other(why)));
}

// The worker count and stack size of the runtime option.
[[nodiscard]] std::expected<void, Error> choose_threads(const RuntimeOption& opt, Core& core) {
    if (const auto* a = std::get_if<RuntimeOption::MultiThreadAuto>(&opt.value)) {
        core.workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkerThreads);
        core.stack_size = a->stack_size;
    } else if (const auto* m = std::get_if<RuntimeOption::MultiThread>(&opt.value)) {
        if (m->worker_threads == 0)
            return std::unexpected(Error::io(IoError::other("Worker threads cannot be set to 0")));
        if (m->worker_threads > kMaxWorkerThreads) {
            return refuse_threads(
                fmt::format("worker threads cannot be more than {}: {}", kMaxWorkerThreads, m->worker_threads));
        }
        core.workers = m->worker_threads;
        core.stack_size = m->stack_size;
    }
    if (core.stack_size > kMaxStackSize) {
        return refuse_threads(
            fmt::format("worker thread stack size cannot be more than {} bytes: {}", kMaxStackSize, core.stack_size));
    }
    return {};
}

// The control API's address from API_LISTEN, else from the configuration; none when none is asked for.
[[nodiscard]] std::expected<std::optional<SocketAddr>, Error> api_address(const config::Config& cfg) {
    if (const std::string& api_text = option::API_LISTEN(); !api_text.empty()) {
        auto addr = parse_socket_addr(api_text);
        if (!addr) return std::unexpected(Error::config("parse SocketAddr failed: invalid IP address syntax"));
        return addr;
    }
    if (cfg.has_api()) {
        auto ip = parse_ip(cfg.api().address());
        if (!ip) return std::unexpected(Error::config("parse IpAddr failed: invalid IP address syntax"));
        return SocketAddr(*ip, static_cast<std::uint16_t>(cfg.api().port() & 0xffff));
    }
    return std::nullopt;
}

// Step 1, build: the configuration, logging, the asynchronous runtime, the shared managers, the
// dispatcher, the NAT table and the listeners' runners. Nothing runs and nothing is bound yet.
[[nodiscard]] std::expected<Core, Error> build(const StartOptions& opts, RuntimeManager& mgr) {
    auto cfg = load_config(opts.config, mgr.config_path);
    if (!cfg) return std::unexpected(cfg.error());
    if (!cfg->has_log()) return std::unexpected(Error::config("empty log setting"));
    if (auto r = setup_logging_once(cfg->log()); !r) return std::unexpected(r.error());

    Core core;
    if (auto r = choose_threads(opts.runtime_opt, core); !r) return std::unexpected(r.error());
    core.io = std::make_unique<asio::io_context>(core.workers == 0 ? 1 : static_cast<int>(core.workers));

    if (!cfg->has_dns()) return std::unexpected(Error::config("empty dns config"));
    auto dns = app::DnsClient::create(&cfg->dns());
    if (!dns) return std::unexpected(Error::config(dns.error()));
    mgr.dns_client = std::make_shared<Snapshot<app::DnsClient>>(std::move(*dns));

    auto outbounds = app::OutboundManager::create(cfg->outbounds(), mgr.dns_client->load());
    if (!outbounds) return std::unexpected(Error::config(outbounds.error()));
    mgr.outbound_manager = std::make_shared<Snapshot<app::OutboundManager>>(std::move(*outbounds));

    // The router resolves through whatever DNS client the cell holds at each lookup, so a reload of the
    // DNS client reaches it.
    mgr.router = std::make_shared<Snapshot<app::Router>>(
        std::make_shared<const app::Router>(cfg->has_router() ? &cfg->router() : nullptr,
                                            std::make_shared<const app::SnapshotDomainResolver>(mgr.dns_client)));

    mgr.stat_manager = std::make_shared<app::StatManager>();
    core.runners.push_back(app::stat_manager::cleanup_task(mgr.stat_manager));

    core.dispatcher = std::make_shared<const app::Dispatcher>(mgr.outbound_manager, mgr.router, mgr.dns_client,
                                                              mgr.stat_manager, TRAFFIC_TOTALS());
    // The NAT table of UDP sessions; its sweep starts with the first session.
    core.nat_manager = std::make_shared<app::NatManager>(core.io->get_executor(), core.dispatcher);

    auto inbounds = InboundManager::create(cfg->inbounds(), core.dispatcher, core.nat_manager);
    if (!inbounds) return std::unexpected(Error::config(inbounds.error()));
    core.inbounds.emplace(std::move(*inbounds));
    auto network_runners = core.inbounds->get_network_runners();
    if (!network_runners) return std::unexpected(Error::config(network_runners.error()));
    for (auto& r : *network_runners) core.runners.push_back(std::move(r));

    auto api_addr = api_address(*cfg);
    if (!api_addr) return std::unexpected(api_addr.error());
    core.api_addr = *api_addr;
    return core;
}

// Step 2, the TUN device and what depends on it. With the automatic set-up the network facts are
// recorded before the device exists. A TUN inbound that cannot be built is reported, and then no route is
// changed and OUTBOUND_INTERFACE stays as it is: redirecting the default route into a device that does
// not exist would cut the machine off. Once the device is open, the default route moves into it; the
// guard in `core.routes` puts it back at the tear-down, and on every failure after this step.
[[nodiscard]] std::expected<void, Error> setup_tun(Core& core) {
    if (!core.inbounds->has_tun_inbound()) return {};
    std::optional<sys::NetInfo> facts;
    if (core.inbounds->tun_auto()) facts = sys::get_net_info();
    auto tun = core.inbounds->get_tun_runner(core.io->get_executor());
    if (!tun) {
        logger().error("tun inbound failed: {}; starting without it", tun.error());
        return {};
    }
    core.runners.push_back(std::move(*tun));
    core.tun_running = true;
    if (facts) {
        if (facts->interface) core.outbound_interface.add(*facts->interface);
        core.routes.set_up(std::move(*facts));
    }
    return {};
}

asio::awaitable<std::expected<void, std::string>> reload_for_api(std::shared_ptr<RuntimeManager> mgr) {
    // Called directly: the reload channels serve the threads outside the runtime, and a request on the
    // runtime's own threads must not block on them.
    auto r = co_await reload_from_file(*mgr);
    if (!r) co_return std::unexpected(r.error().debug_string());
    co_return std::expected<void, std::string>{};
}

// What the control API may do with this runtime.
std::shared_ptr<const app::api::RuntimeControl> api_control(const std::shared_ptr<RuntimeManager>& mgr) {
    auto c = std::make_shared<app::api::RuntimeControl>();
    c->reload = [mgr] { return reload_for_api(mgr); };
    c->shutdown_closed = [tx = mgr->shutdown_tx] { return tx->closed(); };
    c->shut_down = [tx = mgr->shutdown_tx] {
        return tx->try_send(ShutdownRequest{}) != ShutdownChannel::TrySend::Closed;
    };
    c->select = [mgr](const std::string& outbound, const std::string& actor, std::function<void()> stored) {
        // Under the reload lock (nothing waits under it): a reload that saved the old choice and then
        // restored it in its new outbounds would otherwise undo this one.
        std::lock_guard g(*mgr->reload_lock);
        auto outbounds = mgr->outbound_manager->load();
        auto sel = outbounds ? outbounds->get_selector(outbound) : nullptr;
        return sel && sel->set_selected(actor, std::move(stored)).has_value();
    };
    c->outbound_manager = mgr->outbound_manager;
    c->stat_manager = mgr->stat_manager;
    return c;
}

// The control API, when an address is asked for: bound now, so a clash fails the start.
[[nodiscard]] std::expected<void, Error> start_api(Core& core, const std::shared_ptr<RuntimeManager>& mgr) {
    if (!core.api_addr) return {};
    auto api = app::ApiServer(api_control(mgr), TRAFFIC_TOTALS()).serve(core.io->get_executor(), *core.api_addr);
    if (!api) return std::unexpected(Error::config(api.error()));
    core.runners.push_back(std::move(api->runner));
    return {};
}

// The last check before the runtime runs: a runtime that would do nothing.
void report_unserved(const Core& core) {
    if (core.inbounds->network_listeners().empty() && !core.tun_running) {
        logger().warn("no inbound: nothing listens, the core carries no traffic");
    }
}

// Step 3, run: the four tasks run until the first ends (a shutdown request, or every runner ended);
// the others are cancelled. Then every task spawned on the runtime (connections, NAT sessions, ...) is
// cancelled too, and this returns when all of them have ended. Runs the io_context on the calling
// thread, or with worker threads one event loop per thread (WorkerLoops, the io_context the first).
[[nodiscard]] std::expected<void, Error> run(Core& core, const std::shared_ptr<RuntimeManager>& mgr) {
    auto& io = *core.io;
    // The calling thread or the first worker runs it, and nothing else does.
    async::set_single_threaded(io);
    if (core.workers > 0) core.loops = std::make_unique<WorkerLoops>(io, core.workers - 1);
    WorkerLoops* loops = core.loops.get();
    {
        // The tasks' strand goes before the io_context it belongs to.
        auto tasks_strand = asio::make_strand(io);
        asio::co_spawn(
            tasks_strand,
            [&]() -> asio::awaitable<void> {
                co_await (reload_task(mgr->reload_tx, mgr) || reload_with_content_task(mgr->reload_content_tx, mgr) ||
                          run_runners(std::move(core.runners)) || wait_shutdown(mgr->shutdown_tx));
                auto left = co_await async::end_all_tasks(io.get_executor(), kTaskEndLimit);
                if (loops) left += co_await loops->end_all_tasks(kTaskEndLimit);
                if (left > 0) logger().error("{} tasks did not end at shutdown", left);
            },
            [&](std::exception_ptr e) {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        logger().error("runtime task failed: {}", ex.what());
                    }
                }
                io.stop();
                if (loops) loops->stop();
            });
    }

    if (core.workers == 0) {
        RuntimeThreadMark mark;
        tarn::io::SigpipeBlock no_sigpipe;  // the caller's thread gets its mask back afterwards
        io.run();
        return {};
    }
    if (auto r = loops->start(core.stack_size); !r) {
        loops->stop();
        loops->join();
        return r;
    }
    loops->join();
    return {};
}

// Step 4, tear-down: everything that refers to the io_context goes first, in the order of its users
// (listeners and the TUN device, NAT table, dispatcher, then the shared managers: outbound handlers keep
// strands, timers and pooled connections of the runtime, the DNS client its DNS-over-HTTPS connections);
// then the routes are restored, with the TUN device closed and every task ended; then the io_context
// with whatever is left in its queue. The control record lives on (the registry and the entry points
// hold it until the start returns), so its cells are emptied rather than dropped.
void tear_down(Core& core, RuntimeManager& mgr) {
    core.runners.clear();
    core.inbounds.reset();
    core.nat_manager.reset();
    core.dispatcher.reset();
    if (mgr.outbound_manager) mgr.outbound_manager->store(nullptr);
    if (mgr.router) mgr.router->store(nullptr);
    if (mgr.dns_client) mgr.dns_client->store(nullptr);
    core.routes.restore();
    core.outbound_interface.restore();
    core.loops.reset();
    core.io.reset();
}

}  // namespace

[[nodiscard]] std::expected<void, Error> start(RuntimeId rt_id, StartOptions opts) {
    std::fputs(("start with options:\n" + debug_string(opts) + "\n").c_str(), stdout);
    std::fflush(stdout);

    // Reserve the id first: a second start under a running id is refused before anything is built.
    auto token = RUNTIME_MANAGER().reserve(rt_id);
    if (!token) return std::unexpected(Error::runtime_manager());
    struct Unreserve {
        RuntimeId id;
        RuntimeRegistry::Token token;
        ~Unreserve() { RUNTIME_MANAGER().release(id, token); }
    } unreserve{rt_id, *token};

    auto mgr = std::make_shared<RuntimeManager>();
    mgr->reload_tx = std::make_shared<ReloadChannel>();
    mgr->reload_content_tx = std::make_shared<ReloadContentChannel>();
    mgr->shutdown_tx = std::make_shared<ShutdownChannel>();
    // Whatever ends the start, the channels close, so blocked callers get their answer.
    struct CloseChannels {
        RuntimeManager& m;
        void close() {
            m.reload_tx->close();
            m.reload_content_tx->close();
            m.shutdown_tx->close();
        }
        ~CloseChannels() { close(); }
    } close_channels{*mgr};

    auto core = build(opts, *mgr);
    if (!core) return std::unexpected(core.error());
    // From here on, whatever ends the start tears the runtime down in order.
    struct TearDown {
        Core& core;
        RuntimeManager& mgr;
        ~TearDown() { tear_down(core, mgr); }
    } tear_down_guard{*core, *mgr};

    if (auto r = setup_tun(*core); !r) return r;
    if (auto r = start_api(*core, mgr); !r) return r;
    report_unserved(*core);

    RUNTIME_MANAGER().activate(rt_id, *token, mgr);
    logger().trace("added runtime {}", rt_id);

    auto ran = run(*core, mgr);
    if (!ran) return ran;

    // Tear-down: the channels refuse further requests; the runtime's tasks have ended; what they used
    // goes, then the registry entry.
    close_channels.close();
    tear_down(*core, *mgr);
    RUNTIME_MANAGER().release(rt_id, *token);
    logger().trace("removed runtime {}", rt_id);
    return {};
}

}  // namespace tarn
