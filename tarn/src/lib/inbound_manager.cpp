#include "lib/inbound_manager.hpp"

#include <unordered_map>

#include "app/inbound/tun_handover.hpp"
#include "config/proto/settings_codec.hpp"
#include "proxy/socks/inbound/udp.hpp"
#include "settings.pb.h"

namespace tarn {

namespace {

// What the builders make of the inbound list.
struct InboundParts {
    std::unordered_map<std::string, proxy::AnyInboundHandler> handlers;  // listener handlers by tag
    std::optional<config::Inbound> tun_inbound;
    bool tun_auto = false;
};

[[nodiscard]] std::expected<void, std::string> build_socks(const config::Inbound& in, InboundParts& parts) {
    // A later inbound of the same tag replaces an earlier one.
    parts.handlers[in.tag()] = proxy::socks::inbound::make_socks_inbound_handler(in.tag());
    return {};
}

// The TUN inbound is only kept here (the last one wins); its device is made by get_tun_runner. Settings
// that do not decode are kept as well: get_tun_runner then fails with the decoder's error, and the core
// runs without TUN (and without the automatic route set-up) rather than not at all.
[[nodiscard]] std::expected<void, std::string> build_tun(const config::Inbound& in, InboundParts& parts) {
    auto settings = config::parse_from_bytes<config::TunInboundSettings>(in.settings());
    parts.tun_inbound = in;
    parts.tun_auto = settings && settings->auto_();
    return {};
}

enum class InboundKind : std::uint8_t {
    Listener,  // served by a network listener on the inbound's address and port
    Tun,       // the TUN inbound: no listener
};

struct InboundBuilder {
    InboundKind kind;
    std::expected<void, std::string> (*build)(const config::Inbound&, InboundParts&);
};

// How each protocol word of an inbound is built; a word that is not here builds nothing. Each new
// inbound kind adds its row.
const std::map<std::string, InboundBuilder, std::less<>>& inbound_builders() {
    static const std::map<std::string, InboundBuilder, std::less<>> table = {
        {"socks", {InboundKind::Listener, build_socks}},
        {"tun", {InboundKind::Tun, build_tun}},
    };
    return table;
}

}  // namespace

std::expected<InboundManager, std::string> InboundManager::create(const Inbounds& inbounds,
                                                                  std::shared_ptr<const app::Dispatcher> dispatcher,
                                                                  std::shared_ptr<app::NatManager> nat_manager) {
    const auto& builders = inbound_builders();
    InboundParts parts;
    for (const auto& in : inbounds) {
        auto b = builders.find(in.protocol());
        if (b == builders.end()) continue;
        if (auto ok = b->second.build(in, parts); !ok) return std::unexpected(std::move(ok.error()));
    }

    InboundManager m;
    m.dispatcher_ = dispatcher;
    m.nat_manager_ = nat_manager;
    m.tun_inbound_ = std::move(parts.tun_inbound);
    m.tun_auto_ = parts.tun_auto;
    // A listener for every inbound with a port whose tag has a handler; the TUN inbound has none.
    for (const auto& in : inbounds) {
        auto b = builders.find(in.protocol());
        if (b != builders.end() && b->second.kind == InboundKind::Tun) continue;
        if (in.port() == 0) continue;
        auto h = parts.handlers.find(in.tag());
        if (h == parts.handlers.end()) continue;
        m.network_listeners_[in.tag()] = app::NetworkInboundListener{
            in.address(), static_cast<std::uint16_t>(in.port() & 0xffff), h->second, dispatcher, nat_manager};
    }
    return m;
}

std::expected<std::vector<Runner>, std::string> InboundManager::get_network_runners() const {
    std::vector<Runner> runners;
    for (const auto& [tag, l] : network_listeners_) {
        if (l.handler->has_tcp()) {
            auto addr = l.socket_addr();
            if (!addr) return std::unexpected(addr.error());
            runners.push_back(app::NetworkInboundListener::listen_tcp(l.handler, l.dispatcher, l.nat_manager, *addr));
        }
        if (l.handler->has_udp()) {
            auto addr = l.socket_addr();
            if (!addr) return std::unexpected(addr.error());
            runners.push_back(app::NetworkInboundListener::listen_udp(l.handler, l.dispatcher, l.nat_manager, *addr));
        }
    }
    return runners;
}

std::expected<Runner, std::string> InboundManager::get_tun_runner(const boost::asio::any_io_executor& ex) const {
    if (!tun_inbound_) return std::unexpected(std::string("no tun inbound"));
    auto inbound = proxy::tun::new_inbound(*tun_inbound_, ex);
    if (!inbound) return std::unexpected(std::move(inbound.error()));
    return app::tun_handover::run_inbound(std::move(*inbound), dispatcher_, nat_manager_);
}

}  // namespace tarn
