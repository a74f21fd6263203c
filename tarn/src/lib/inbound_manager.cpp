#include "lib/inbound_manager.hpp"

#include <unordered_map>

#include "config/proto/settings_codec.hpp"
#include "proxy/socks/inbound/udp.hpp"
#include "settings.pb.h"

namespace tarn {

std::expected<InboundManager, std::string> InboundManager::create(const Inbounds& inbounds,
                                                                  std::shared_ptr<const app::Dispatcher> dispatcher,
                                                                  std::shared_ptr<app::NatManager> nat_manager) {
    InboundManager m;
    m.dispatcher_ = dispatcher;
    m.nat_manager_ = nat_manager;

    std::unordered_map<std::string, proxy::AnyInboundHandler> handlers;
    for (const auto& in : inbounds) {
        if (in.protocol() == "socks") {
            handlers[in.tag()] = proxy::socks::inbound::make_socks_inbound_handler(in.tag());
        }
    }

    for (const auto& in : inbounds) {
        if (in.protocol() == "tun") {
            auto settings = config::parse_from_bytes<config::TunInboundSettings>(in.settings());
            if (!settings) return std::unexpected(std::string(settings.error().message()));
            m.tun_inbound_ = in;
            m.tun_auto_ = settings->auto_();
            continue;
        }
        if (in.port() == 0) continue;
        auto h = handlers.find(in.tag());
        if (h == handlers.end()) continue;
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

std::expected<Runner, std::string> InboundManager::get_tun_runner() const {
    if (!tun_inbound_) return std::unexpected(std::string("no tun inbound"));
    return std::unexpected(std::string("the tun inbound is not available in this build"));
}

}  // namespace tarn
