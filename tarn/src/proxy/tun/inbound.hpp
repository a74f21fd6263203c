#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "proxy/tun/packet_device.hpp"
#include "proxy/tun/settings.hpp"

namespace tarn::config {
class Inbound;
}
namespace tarn::app {
class Dispatcher;
class NatManager;
}  // namespace tarn::app

namespace tarn::proxy::tun {

// The TUN inbound as built at start: the open device and what its packet pumps and hand-over need.
struct TunInbound {
    std::vector<std::string> filters;  // the fake-DNS filter domains
    FakeDnsMode mode = FakeDnsMode::Exclude;
    std::string tag;  // the inbound tag of every session of this inbound
    PacketDevice device;
    std::shared_ptr<const app::Dispatcher> dispatcher;
    std::shared_ptr<app::NatManager> nat_manager;
};

// Builds the "tun" inbound: decodes its settings, checks them (plan_inbound), then takes the given
// descriptor (TUN_PACKET_INFO says whether it carries packet information) or creates and configures a
// device, automatically (DEFAULT_TUN_NAME, DEFAULT_TUN_IPV4_ADDR, DEFAULT_TUN_IPV4_GW,
// DEFAULT_TUN_IPV4_MASK, MTU 1500) or from the settings, and registers it with `ex`'s reactor.
// Errors: the settings decoder's text, plan_inbound's texts, or "create tun failed: " followed by the
// device's text. Logs nothing (the caller decides); changes no route.
std::expected<TunInbound, std::string> new_inbound(const config::Inbound& inbound,
                                                   std::shared_ptr<const app::Dispatcher> dispatcher,
                                                   std::shared_ptr<app::NatManager> nat_manager,
                                                   const boost::asio::any_io_executor& ex);

}  // namespace tarn::proxy::tun
