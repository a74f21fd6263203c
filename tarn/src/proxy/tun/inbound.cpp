#include "proxy/tun/inbound.hpp"

#include <variant>

#include "config.pb.h"
#include "config/proto/settings_codec.hpp"
#include "option/option.hpp"
#include "settings.pb.h"

namespace tarn::proxy::tun {

std::expected<TunInbound, std::string> new_inbound(const config::Inbound& inbound,
                                                   std::shared_ptr<const app::Dispatcher> dispatcher,
                                                   std::shared_ptr<app::NatManager> nat_manager,
                                                   const boost::asio::any_io_executor& ex) {
    auto settings = config::parse_from_bytes<config::TunInboundSettings>(inbound.settings());
    if (!settings) return std::unexpected(std::string(settings.error().message()));

    auto plan = plan_inbound(*settings, AutoDevice{option::DEFAULT_TUN_NAME(), option::DEFAULT_TUN_IPV4_ADDR(),
                                                   option::DEFAULT_TUN_IPV4_GW(), option::DEFAULT_TUN_IPV4_MASK()});
    if (!plan) return std::unexpected(std::move(plan.error()));

    std::expected<TunDevice, std::string> device = std::unexpected(std::string());
    if (const auto* given = std::get_if<GivenDescriptor>(&plan->device)) {
        device = TunDevice::adopt(given->fd, option::TUN_PACKET_INFO() ? PacketInfo::Linux : PacketInfo::None);
    } else {
        device = TunDevice::create(std::get<DeviceParams>(plan->device));
    }
    if (!device) return std::unexpected(create_failed(device.error()));
    auto packets = PacketDevice::open(std::move(*device), ex);
    if (!packets) return std::unexpected(create_failed(packets.error()));

    return TunInbound{std::move(plan->filters), plan->mode, inbound.tag(), std::move(*packets), std::move(dispatcher),
                      std::move(nat_manager)};
}

}  // namespace tarn::proxy::tun
