/*
 * Turns one outbound entry of the config into an outbound handler, through a builder picked by its
 * protocol word in builtin_builders. Each builder decodes its typed settings from the entry,
 * checks the port, builds a stream part and a datagram part (or nullptr where the protocol has
 * none), and wraps them with the entry's tag and a log colour. Builders that take actors look them
 * up by tag in ctx.handlers through resolve_actors. When an actor is not there yet, the Deferred
 * it yields is returned as the outcome itself, not as an error string. A builder ends in one of
 * four ways: Built (a handler, plus the actor tags and any selector), Skipped, Deferred, or an
 * error string. Builders whose parts run background tasks add their abort handles to
 * ctx.abort_handles.
 */
#include "app/outbound/builders.hpp"

#include <fmt/format.h>

#include "app/dns_client/dns_client.hpp"
#include "app/outbound/selector.hpp"
#include "proxy/amux/tcp.hpp"
#include "proxy/chain/tcp.hpp"
#include "proxy/chain/udp.hpp"
#include "proxy/direct/tcp.hpp"
#include "proxy/direct/udp.hpp"
#include "proxy/drop/tcp.hpp"
#include "proxy/drop/udp.hpp"
#include "proxy/failover/tcp.hpp"
#include "proxy/failover/udp.hpp"
#include "proxy/redirect/tcp.hpp"
#include "proxy/redirect/udp.hpp"
#include "proxy/select/tcp.hpp"
#include "proxy/select/udp.hpp"
#include "proxy/shadowsocks/outbound/tcp.hpp"
#include "proxy/shadowsocks/outbound/udp.hpp"
#include "proxy/socks/outbound/tcp.hpp"
#include "proxy/socks/outbound/udp.hpp"
#include "proxy/static/tcp.hpp"
#include "proxy/static/udp.hpp"
#include "proxy/tls/tcp.hpp"
#include "proxy/trojan/tcp.hpp"
#include "proxy/trojan/udp.hpp"
#include "proxy/tryall/tcp.hpp"
#include "proxy/tryall/udp.hpp"
#include "proxy/vless/tcp.hpp"
#include "proxy/vless/udp.hpp"
#include "proxy/vmess/tcp.hpp"
#include "proxy/vmess/udp.hpp"
#include "proxy/ws/tcp.hpp"
#include "settings.pb.h"

namespace tarn::app::outbound {

namespace {

using Named = TermColor::Named;

// Has no settings to decode, so it cannot fail. Both parts are plain direct handlers, logged in
// green.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_direct(BuildContext& ctx) {
    return Built{proxy::OutboundHandler::create(ctx.outbound.tag(), std::make_unique<proxy::direct::TcpHandler>(),
                                                std::make_unique<proxy::direct::UdpHandler>(), Named::Green)};
}

// Has no settings, like direct. Both parts are drop handlers, logged in red so they stand out.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_drop(BuildContext& ctx) {
    return Built{proxy::OutboundHandler::create(ctx.outbound.tag(), std::make_unique<proxy::drop::TcpHandler>(),
                                                std::make_unique<proxy::drop::UdpHandler>(), Named::Red)};
}

// A decode error and a port error both end the whole build with an error string. The stream part
// and the datagram part get the same address and port.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_redirect(BuildContext& ctx) {
    auto s = decode_settings<config::RedirectOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    // settings_port turns the 32-bit config field into a 16-bit port. A value such as 70000
    // becomes an error that names this outbound.
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<proxy::redirect::TcpHandler>(s->address(), *port),
        std::make_unique<proxy::redirect::UdpHandler>(s->address(), *port), Named::Magenta)};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_socks(BuildContext& ctx) {
    auto s = decode_settings<config::SocksOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    // Only the datagram part receives ctx.dns. The stream part gets just the server address and
    // port.
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<proxy::socks::outbound::SocksOutboundStreamHandler>(s->address(), *port),
        std::make_unique<proxy::socks::outbound::SocksOutboundDatagramHandler>(s->address(), *port, ctx.dns),
        Named::Magenta)};
}

// A TLS layer: stream part only. A certificate file that cannot be read or parsed ends the build.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_tls(BuildContext& ctx) {
    auto s = decode_settings<config::TlsOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    std::optional<std::string> certificate;
    // An empty certificate field leaves `certificate` as nullopt rather than holding an empty
    // string.
    if (!s->certificate().empty()) certificate = s->certificate();
    auto handler =
        proxy::tls::TlsTcpHandler::create(s->server_name(), {s->alpn().begin(), s->alpn().end()}, certificate);
    // The handler's error is reduced to its message text, which becomes the build error.
    if (!handler) return std::unexpected(handler.error().message());
    // The datagram slot is nullptr, so this outbound has no UDP part.
    return Built{proxy::OutboundHandler::create(ctx.outbound.tag(), std::move(*handler), nullptr, Named::Magenta)};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_trojan(BuildContext& ctx) {
    auto s = decode_settings<config::TrojanOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    // The stream part and the datagram part get the same server, port and password.
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<proxy::trojan::TrojanTcpHandler>(s->address(), *port, s->password()),
        std::make_unique<proxy::trojan::TrojanUdpHandler>(s->address(), *port, s->password()), Named::Magenta)};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_vmess(BuildContext& ctx) {
    auto s = decode_settings<config::VMessOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    namespace vm = proxy::vmess;
    // Both vmess parts take the port last, after the address, user id and security.
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<vm::VmessTcpHandler>(s->address(), s->uuid(), s->security(), *port),
        std::make_unique<vm::VmessUdpHandler>(s->address(), s->uuid(), s->security(), *port), Named::Magenta)};
}

// Settings that do not decode, or a user id that does not parse (it would fail every session): the
// outbound is left out of this build with one warning, and the rest is built (the chain of its conf line
// is then reported without a handler).
[[nodiscard]] std::expected<BuildOutcome, std::string> build_vless(BuildContext& ctx) {
    auto s = decode_settings<config::VLessOutboundSettings>(ctx.outbound);
    // Unlike the other builders, a decode failure here is Skipped, not an error. A bad port still
    // ends the whole build, though.
    if (!s) return Skipped{std::move(s.error())};
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    // The id is parsed only to check it. Both parts are given the raw string s->uuid(), not the
    // parsed value. The warning text is prefixed by invalid_settings with this outbound's tag.
    if (auto id = parse_uuid(s->uuid()); !id) return Skipped{invalid_settings(ctx.outbound, id.error())};
    namespace vl = proxy::vless;
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<vl::VlessTcpHandler>(s->address(), s->uuid(), ctx.dns, *port),
        std::make_unique<vl::VlessUdpHandler>(s->address(), s->uuid(), ctx.dns, *port), Named::Magenta)};
}

// A WebSocket layer: stream part only.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_ws(BuildContext& ctx) {
    auto s = decode_settings<config::WebSocketOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    // The config's header map is copied into an ordered std::map, which is what the WebSocket
    // handler takes.
    std::map<std::string, std::string> headers(s->headers().begin(), s->headers().end());
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(), std::make_unique<proxy::ws::WsTcpHandler>(s->path(), std::move(headers)), nullptr,
        Named::Magenta)};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_shadowsocks(BuildContext& ctx) {
    auto s = decode_settings<config::ShadowsocksOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    namespace ss = proxy::shadowsocks;
    return Built{proxy::OutboundHandler::create(
        ctx.outbound.tag(),
        std::make_unique<ss::ShadowsocksTcpHandler>(s->address(), s->method(), s->password(), *port),
        std::make_unique<ss::ShadowsocksUdpHandler>(s->address(), s->method(), s->password(), *port), Named::Magenta)};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_select(BuildContext& ctx) {
    auto s = decode_settings<config::SelectOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto actors = resolve_actors(ctx.handlers, s->actors());
    // Converts the Deferred into the outcome value, so a missing or empty actor list postpones
    // this outbound instead of failing the build.
    if (!actors) return std::move(actors.error());
    // The selector lists each actor under the tag its handler reports: an actor that shares the record
    // of an earlier identical outbound is listed under that outbound's tag.
    std::vector<std::string> names;
    names.reserve(actors->size());
    for (const auto& a : *actors) names.push_back(a->tag());
    // The cell starts at index 0, so the first actor listed is the one selected. The selector and
    // both parts hold the same cell, so a selection made through the selector applies to TCP and
    // UDP alike.
    auto cell = std::make_shared<proxy::select::SelectedCell>(0);
    auto selector = std::make_shared<OutboundSelector>(ctx.outbound.tag(), std::move(names), cell);
    auto handler =
        proxy::OutboundHandler::create(ctx.outbound.tag(), std::make_unique<proxy::select::TcpHandler>(*actors, cell),
                                       std::make_unique<proxy::select::UdpHandler>(*actors, cell), Named::Magenta);
    // Built carries the actor tags as written in the config. These can differ from the handler
    // tags put into `names`.
    return Built{std::move(handler), {s->actors().begin(), s->actors().end()}, std::move(selector)};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_chain(BuildContext& ctx) {
    auto s = decode_settings<config::ChainOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto actors = resolve_actors(ctx.handlers, s->actors());
    if (!actors) return std::move(actors.error());
    const std::string& tag = ctx.outbound.tag();
    // The chain's own tag is passed to both parts as well as to the wrapper.
    return Built{
        proxy::OutboundHandler::create(tag, std::make_unique<proxy::chain::TcpHandler>(tag, *actors),
                                       std::make_unique<proxy::chain::UdpHandler>(tag, *actors), Named::Magenta),
        {s->actors().begin(), s->actors().end()}};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_static(BuildContext& ctx) {
    auto s = decode_settings<config::StaticOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto actors = resolve_actors(ctx.handlers, s->actors());
    if (!actors) return std::move(actors.error());
    // The method is looked at only once the actors exist.
    const auto method = proxy::static_::parse_method(s->method());
    // Because actors are resolved first, a bad method on an outbound that is still deferred is
    // only reported once all of its actors exist.
    if (!method) return std::unexpected(std::string("unknown method"));
    // Each part draws its own starting position, so "random-once" may keep different actors for TCP
    // and UDP.
    auto start = [&] { return *method == proxy::static_::Method::RoundRobin ? 0 : ctx.random(actors->size()); };
    const std::size_t tcp_start = start();
    const std::size_t udp_start = start();
    return Built{
        proxy::OutboundHandler::create(
            ctx.outbound.tag(), std::make_unique<proxy::static_::TcpHandler>(*actors, *method, tcp_start, ctx.random),
            std::make_unique<proxy::static_::UdpHandler>(*actors, *method, udp_start, ctx.random), Named::Magenta),
        {s->actors().begin(), s->actors().end()}};
}

[[nodiscard]] std::expected<BuildOutcome, std::string> build_tryall(BuildContext& ctx) {
    auto s = decode_settings<config::TryAllOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto actors = resolve_actors(ctx.handlers, s->actors());
    if (!actors) return std::move(actors.error());
    // Both parts get the same actors, resolver and delay_base.
    return Built{proxy::OutboundHandler::create(
                     ctx.outbound.tag(), std::make_unique<proxy::tryall::TcpHandler>(*actors, ctx.dns, s->delay_base()),
                     std::make_unique<proxy::tryall::UdpHandler>(*actors, ctx.dns, s->delay_base()), Named::Magenta),
                 {s->actors().begin(), s->actors().end()}};
}

// A last resort that names no outbound (yet) is none; it neither defers nor fails the outbound. Each
// part gets its own schedule and health-check task (not started: the part's first session starts it),
// whose abort handles the manager keeps, the stream part's first.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_failover(BuildContext& ctx) {
    auto s = decode_settings<config::FailOverOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto actors = resolve_actors(ctx.handlers, s->actors());
    if (!actors) return std::move(actors.error());
    namespace fo = proxy::failover;
    // By default there is no last resort, no health check and no probe targets. The fail timeout
    // is read as whole seconds.
    fo::PartSettings part{*actors, nullptr, ctx.dns, std::chrono::seconds(s->fail_timeout()), std::nullopt, {}};
    if (!s->last_resort().empty()) {
        // A tag that is not found leaves last_resort as nullptr. When it is found, the part shares
        // the very handler stored in the map.
        if (auto it = ctx.handlers.find(s->last_resort()); it != ctx.handlers.end()) part.last_resort = it->second;
    }
    // Probe targets are read from the options only when health checks are on. Otherwise `targets`
    // stays empty.
    if (s->health_check()) {
        part.health = fo::HealthCheckSettings{s->health_check_delay(), s->health_check_timeout(), s->check_interval(),
                                              s->failover()};
        part.targets = fo::ProbeTargets::from_options();
    }
    std::optional<fo::CacheSettings> cache;
    // The fallback cache goes only to the stream part. Its timeout is read as whole minutes.
    if (s->fallback_cache()) cache = fo::CacheSettings{s->cache_size(), std::chrono::minutes(s->cache_timeout())};
    // The stream part gets a copy of `part` and the datagram part then takes the moved original.
    // Swapping these two lines would hand the stream part a moved-from value.
    auto tcp = std::make_unique<fo::TcpHandler>(part, cache);
    auto udp = std::make_unique<fo::UdpHandler>(std::move(part));
    // A part that has no health task has no abort handle, so nothing is added for it.
    if (tcp->health_abort()) ctx.abort_handles.push_back(*tcp->health_abort());
    if (udp->health_abort()) ctx.abort_handles.push_back(*udp->health_abort());
    return Built{proxy::OutboundHandler::create(ctx.outbound.tag(), std::move(tcp), std::move(udp), Named::Magenta),
                 {s->actors().begin(), s->actors().end()}};
}

// Multiplexing: stream part only. Its actors are the layers its own connections go through; it may have
// none (the TCP connection itself), so an empty list is no reason to wait.
[[nodiscard]] std::expected<BuildOutcome, std::string> build_amux(BuildContext& ctx) {
    auto s = decode_settings<config::AMuxOutboundSettings>(ctx.outbound);
    if (!s) return std::unexpected(std::move(s.error()));
    auto port = settings_port(ctx.outbound, s->port());
    if (!port) return std::unexpected(std::move(port.error()));
    std::vector<proxy::AnyOutboundHandler> actors;
    // resolve_actors would defer an empty list with "no actors", so it is called only when at
    // least one actor is named.
    if (!s->actors().empty()) {
        auto resolved = resolve_actors(ctx.handlers, s->actors());
        if (!resolved) return std::move(resolved.error());
        actors = std::move(*resolved);
    }
    auto tcp = std::make_unique<proxy::amux::AmuxTcpHandler>(s->address(), *port, std::move(actors), s->max_accepts(),
                                                             s->concurrency(), ctx.dns);
    // Unlike failover's optional handles, the monitor's abort handle is added on every successful
    // amux build.
    ctx.abort_handles.push_back(tcp->monitor_abort_handle());
    return Built{proxy::OutboundHandler::create(ctx.outbound.tag(), std::move(tcp), nullptr, Named::Magenta),
                 {s->actors().begin(), s->actors().end()}};
}

}  // namespace

// The table is built once, on first call, and the same instance is returned afterwards. Only the
// builders that resolve actors are tagged Composite or Selector. amux is Composite even though its
// actor list may be empty.
const BuilderTable& builtin_builders() {
    // One row per protocol word, each on its own line.
    // clang-format off
    static const BuilderTable table = {
        {"amux", {BuildStage::Composite, build_amux}},
        {"chain", {BuildStage::Composite, build_chain}},
        {"direct", {BuildStage::Simple, build_direct}},
        {"drop", {BuildStage::Simple, build_drop}},
        {"failover", {BuildStage::Composite, build_failover}},
        {"redirect", {BuildStage::Simple, build_redirect}},
        {"select", {BuildStage::Selector, build_select}},
        {"shadowsocks", {BuildStage::Simple, build_shadowsocks}},
        {"socks", {BuildStage::Simple, build_socks}},
        {"static", {BuildStage::Composite, build_static}},
        {"tls", {BuildStage::Simple, build_tls}},
        {"trojan", {BuildStage::Simple, build_trojan}},
        {"tryall", {BuildStage::Composite, build_tryall}},
        {"vless", {BuildStage::Simple, build_vless}},
        {"vmess", {BuildStage::Simple, build_vmess}},
        {"ws", {BuildStage::Simple, build_ws}},
    };
    // clang-format on
    return table;
}

std::string invalid_settings(const config::Outbound& ob, std::string_view error) {
    // For example, tag "a" with error "port out of range" gives "invalid [a] outbound settings:
    // port out of range".
    return fmt::format("invalid [{}] outbound settings: {}", ob.tag(), error);
}

[[nodiscard]] std::expected<std::uint16_t, std::string> settings_port(const config::Outbound& ob, std::uint32_t port) {
    // 65535 passes and 65536 fails. Port 0 is accepted here.
    if (port > 65535) return std::unexpected(invalid_settings(ob, "port out of range"));
    return static_cast<std::uint16_t>(port);
}

[[nodiscard]] std::expected<std::vector<proxy::AnyOutboundHandler>, Deferred> resolve_actors(
    const HandlerMap& handlers, const google::protobuf::RepeatedPtrField<std::string>& tags) {
    // An empty actor list defers rather than fails, so a composite with no actors is reported as
    // waiting.
    if (tags.empty()) return std::unexpected(Deferred{"no actors"});
    std::vector<proxy::AnyOutboundHandler> out;
    out.reserve(static_cast<std::size_t>(tags.size()));
    std::string missing;
    // Every missing tag is collected, not just the first. For tags a,b,c where a and c are
    // missing, the result is "no handler for actors: a,c". A tag that is listed twice is looked
    // up, and reported, twice.
    for (const auto& tag : tags) {
        auto it = handlers.find(tag);
        if (it == handlers.end()) {
            if (!missing.empty()) missing += ',';
            missing += tag;
        } else if (missing.empty()) {
            // After the first missing tag, found handlers are no longer appended, since `out` is
            // thrown away once any tag is missing.
            out.push_back(it->second);
        }
    }
    if (!missing.empty()) return std::unexpected(Deferred{"no handler for actors: " + missing});
    return out;
}

}  // namespace tarn::app::outbound
