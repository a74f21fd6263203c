#include "app/dispatcher/dispatcher.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatcher_log/log_link.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "common/async/tasks.hpp"
#include "common/io/copy.hpp"
#include "common/io_error.hpp"
#include "common/log_text.hpp"
#include "common/net.hpp"
#include "common/sniff/sniffing_stream.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/connect.hpp"
#include "proxy/handler.hpp"

namespace tarn::app {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::dispatcher");
    return lg;
}

// Whole milliseconds from `from` to `to`; 0 when `to` is not later.
std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string error_text(const std::exception& e) {
    return e.what();
}

// Shuts the client's write side when the connection is refused before any outbound was found; a
// failure only costs a debug line. `tag_suffix` is " [TAG]" once the handler is known.
asio::awaitable<void> shutdown_inbound(ProxyStream& lhs, const Session& sess, std::string_view tag_suffix) {
    std::optional<std::string> err;
    try {
        co_await lhs.shutdown();
    } catch (const std::exception& e) {
        err = error_text(e);
    }
    if (err) {
        logger().debug("tcp downlink {} <- {} error: {}{}", tarn::to_string(sess.source), sess.destination.to_string(),
                       log_text(*err), tag_suffix);
    }
}

io::RelayLimits relay_limits() {
    const std::uint64_t write = option::TCP_UPLINK_WRITE_TIMEOUT();
    return io::RelayLimits{option::seconds_of(option::TCP_UPLINK_TIMEOUT()),
                           option::seconds_of(option::TCP_DOWNLINK_TIMEOUT()),
                           write == 0 ? Clock::duration::max() : Clock::duration(option::seconds_of(write))};
}

// What a link needs once its set-up is over.
struct LinkRelay {
    Session sess;
    AnyStream lhs;
    AnyStream rhs;
    proxy::AnyOutboundHandler handler;  // the routed outbound: the link line names it
    proxy::AnyOutboundHandler actor;    // the outbound that made rhs, kept while rhs lives
    Clock::time_point start;            // the handler was found
    Clock::time_point connected;        // rhs was ready
};

// Writes the link line of a link whose relay ended.
void log_end(const LinkRelay& link, const io::RelayResult& result) {
    auto& lg = logger();
    const auto done = Clock::now();
    const auto connect_ms = whole_ms(link.start, link.connected);
    const auto link_ms = whole_ms(link.connected, done);
    const Session& sess = link.sess;
    const std::string& tag = link.handler->tag();
    if (result) {
        if (lg.should_log(spdlog::level::debug)) {
            lg.debug("tcp link {} <-> {} done, ({}, {}) bytes transfered [{}]", tarn::to_string(sess.source),
                     sess.destination.to_string(), result->uplink, result->downlink, tag);
        }
        if (lg.should_log(spdlog::level::info)) {
            dispatcher::log_link("OK", sess, tag, link.handler->color(), connect_ms, link_ms,
                                 format_byte_count(result->uplink + result->downlink));
        }
    } else {
        dispatcher::log_link("Err", sess, tag, link.handler->color(), connect_ms, link_ms, result.error().message());
        lg.debug("tcp link {} <-> {} error: {} [{}]", tarn::to_string(sess.source), sess.destination.to_string(),
                 log_text(result.error().message()), tag);
    }
}

// Relays a link until both directions are finished and writes its link line; a failed link ends both
// of its connections abortively (a reset once what was handed to them has had its short while to
// arrive; at once when the task is being cancelled, by a stop or a tear-down).
asio::awaitable<void> run_relay(LinkRelay link) {
    (void)co_await io::relay_link(*link.lhs, *link.rhs, option::link_buffer_bytes(), relay_limits(),
                                  [&link](const io::RelayResult& result) { log_end(link, result); });
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Snapshot<OutboundManager>> outbound_manager,
                       std::shared_ptr<Snapshot<Router>> router, std::shared_ptr<Snapshot<DnsClient>> dns_client,
                       std::shared_ptr<StatManager> stat_manager, std::shared_ptr<TrafficTotals> traffic_totals)
    : outbound_manager_(std::move(outbound_manager)),
      router_(std::move(router)),
      dns_client_(std::move(dns_client)),
      stat_manager_(std::move(stat_manager)),
      traffic_totals_(std::move(traffic_totals)) {}

Dispatcher::~Dispatcher() = default;

asio::awaitable<std::optional<std::string>> Dispatcher::choose_outbound(const Session& sess) const {
    auto& lg = logger();
    // The router snapshot is kept until the tag has been copied.
    std::expected<std::string, std::string> picked = std::unexpected(std::string("no router"));
    if (auto router = router_->load()) {
        std::optional<std::string> failure;
        try {
            picked = co_await router->pick_route(sess);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw IoError(IoErrorKind::Cancelled, "route lookup cancelled");
            failure = error_text(e);
        }
        // A lookup that failed because its session was being cancelled is a cancellation too.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            throw IoError(IoErrorKind::Cancelled, "route lookup cancelled");
        }
        if (failure) picked = std::unexpected(std::move(*failure));
    }
    // The addresses are written out only for a line that is logged: most connections log none.
    const auto source = [&sess] { return tarn::to_string(sess.source); };
    if (picked) {
        if (lg.should_log(spdlog::level::debug)) {
            lg.debug("picked route [{}] for {} -> {}", *picked, source(), sess.destination.to_string());
        }
        co_return std::move(*picked);
    }
    if (lg.should_log(spdlog::level::trace)) lg.trace("pick route failed: {}", log_text(picked.error()));
    std::optional<std::string> fallback;
    if (auto manager = outbound_manager_->load()) fallback = manager->default_handler();
    if (fallback && lg.should_log(spdlog::level::debug)) {
        lg.debug("picked default route [{}] for {} -> {}", *fallback, source(), sess.destination.to_string());
    }
    co_return fallback;
}

proxy::AnyOutboundHandler Dispatcher::find_handler(const std::string& tag) const {
    proxy::AnyOutboundHandler handler;
    if (auto manager = outbound_manager_->load()) handler = manager->get(tag);
    if (!handler) logger().warn("handler not found");
    return handler;
}

asio::awaitable<void> Dispatcher::dispatch_stream(Session sess, AnyStream stream) const {
    auto& lg = logger();
    // Written out only for the lines of failures and of debug levels.
    const auto source = [&sess] { return tarn::to_string(sess.source); };

    // 1-3. Sniffing: only an IP destination is worth a look at the first bytes. The sniffing streams
    // keep what they read and hand it out first, so the outbound sees every byte once, in order.
    AnyStream lhs;
    if (sess.destination.is_domain()) {
        lhs = std::move(stream);
    } else {
        auto tls = std::make_unique<sniff::SniffingStream>(std::move(stream));
        std::optional<std::string> name;
        std::optional<std::string> err;
        try {
            name = co_await tls->sniff_tls();
        } catch (const std::exception& e) {
            err = error_text(e);
        }
        if (err) {
            lg.debug("sniff tcp uplink {} -> {} failed: {}", source(), sess.destination.to_string(), log_text(*err));
            co_return;
        }
        if (name) {
            sess.protocol = SniffedProtocol::Tls;
            if (lg.should_log(spdlog::level::debug)) {
                lg.debug("sniffed tls domain {} for tcp link {} <-> {}", log_text(*name), source(),
                         sess.destination.to_string());
            }
            auto dest = SocksAddr::try_from(*name, sess.destination.port());
            if (!dest) {
                lg.warn("convert sniffed domain {} to destination failed: {}", log_text(*name),
                        log_text(dest.error().message()));
                co_return;
            }
            sess.destination = std::move(*dest);
            lhs = std::move(tls);
        } else {
            auto http = std::make_unique<sniff::SniffingStream>(std::move(tls));
            std::optional<std::string> host;
            try {
                host = co_await http->sniff_http(sess);
            } catch (const std::exception& e) {
                err = error_text(e);
            }
            if (err) {
                lg.trace("sniff tcp uplink {} -> {} failed: {}", source(), sess.destination.to_string(),
                         log_text(*err));
                co_return;
            }
            if (host) {
                if (lg.should_log(spdlog::level::debug)) {
                    lg.debug("sniffed http domain {} for tcp link {} <-> {}", log_text(*host), source(),
                             sess.destination.to_string());
                }
                auto dest = SocksAddr::try_from(*host, sess.destination.port());
                if (!dest) {
                    lg.debug("convert sniffed domain {} to destination failed: {}", log_text(*host),
                             log_text(dest.error().message()));
                    co_return;
                }
                sess.destination = std::move(*dest);
            }
            lhs = std::move(http);
        }
    }

    // 4. Route choice, falling back to the default outbound. A cancelled choice ends the session here.
    std::optional<std::string> err;
    std::optional<std::string> chosen;
    try {
        chosen = co_await choose_outbound(sess);
    } catch (const std::exception& e) {
        err = error_text(e);
    }
    if (err) {
        lg.debug("route choice for {} -> {} ended: {}", source(), sess.destination.to_string(), log_text(*err));
        co_return;
    }
    if (!chosen) {
        lg.warn("can not find any handlers");
        co_await shutdown_inbound(*lhs, sess, "");
        co_return;
    }
    const std::string tag = std::move(*chosen);
    sess.outbound_tag = tag;

    // 5. The handler of the tag.
    const proxy::AnyOutboundHandler handler = find_handler(tag);
    if (!handler) {
        // Like every failed link, it gets its line: the tag that named nothing and the destination.
        dispatcher::log_link("Err", sess, tag, TermColor::Named::White, std::nullopt, std::nullopt,
                             "handler not found");
        co_await shutdown_inbound(*lhs, sess, "");
        co_return;
    }
    const auto start = Clock::now();
    // The log lines name the outbound that was found; an outbound that hands whole sessions to one of
    // its actors (select) picks that actor once here, and the connect and the handling both use it.
    const std::string& handler_tag = handler->tag();
    const TermColor color = handler->color();
    const proxy::AnyOutboundHandler actor = proxy::resolve_stream_handler(handler, sess);

    // 6. Connect the transport the handler asks for, then let the handler do its work on it.
    AnyStream transport;
    try {
        transport = co_await proxy::connect_stream_outbound(sess, dns_client_->load(), actor);
    } catch (const std::exception& e) {
        err = error_text(e);
    }
    if (err) {
        lg.debug("dispatch tcp {} -> {} to [{}] failed: {}", source(), sess.destination.to_string(), handler_tag,
                 log_text(*err));
        dispatcher::log_link("Err", sess, handler_tag, color, std::nullopt, std::nullopt, std::move(*err));
        co_return;
    }
    AnyStream rhs;
    try {
        rhs = co_await actor->stream().handle(sess, std::move(transport));
        if (!rhs) throw IoError::other("outbound gave no stream");
    } catch (const std::exception& e) {
        err = error_text(e);
    }
    if (err) {
        lg.debug("dispatch tcp {} -> {} to [{}] failed: {}", source(), sess.destination.to_string(), handler_tag,
                 log_text(*err));
        dispatcher::log_link("Err", sess, handler_tag, color, std::nullopt, std::nullopt, *err);
        co_await shutdown_inbound(*lhs, sess, " [" + handler_tag + "]");
        co_return;
    }
    const auto connected = Clock::now();

    // 7. Statistics: the counting stream sits on the outbound side (writes are the uplink).
    if (option::ENABLE_STATS()) rhs = stat_manager_->stat_stream(std::move(rhs), sess.clone());

    // 8. Relay, on a task of its own on this connection's strand: what the set-up held (its frames, the
    // inbound's and the connect's) is released while the link lives on.
    const auto ex = co_await asio::this_coro::executor;
    LinkRelay link{std::move(sess), std::move(lhs), std::move(rhs), handler, actor, start, connected};
    async::spawn(ex, run_relay(std::move(link)), async::log_failure(logger(), "relay task"));
}

}  // namespace tarn::app
