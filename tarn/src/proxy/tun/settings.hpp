#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::config {
class TunInboundSettings;
}

// What the TUN inbound's settings ask for: where the device comes from and how the fake-DNS pool
// filters names. Pure: nothing here opens or changes anything.
namespace tarn::proxy::tun {

using Ipv4Octets = std::array<std::uint8_t, 4>;

// A device the core creates and configures: its name, IPv4 address, point-to-point destination,
// netmask and MTU; it is set up and running.
struct DeviceParams {
    std::string name;
    Ipv4Octets address{};
    Ipv4Octets destination{};
    Ipv4Octets netmask{};
    std::int32_t mtu = 0;
};

// An already open TUN descriptor handed to the core (tun-fd, TUN_FD); nothing about its interface is
// changed.
struct GivenDescriptor {
    int fd = -1;
};

using DeviceSource = std::variant<GivenDescriptor, DeviceParams>;

// How the fake-DNS pool uses its filter list: Include serves only the listed domains, Exclude serves
// every domain but those.
enum class FakeDnsMode : std::uint8_t { Include, Exclude };

// The values of the automatic set-up (DEFAULT_TUN_NAME and the DEFAULT_TUN_IPV4_* options).
struct AutoDevice {
    std::string name;
    std::string address;
    std::string gateway;
    std::string netmask;
};

struct InboundPlan {
    DeviceSource device;
    FakeDnsMode mode = FakeDnsMode::Exclude;
    std::vector<std::string> filters;
};

// "create tun failed: " followed by `why`: how a device that cannot be made is reported.
std::string create_failed(std::string_view why);

// The device source, the fake-DNS mode and its filter list, checked in this order:
//   "tun-auto is not compatible with tun-fd"  auto with any descriptor but -1;
//   "create tun failed: invalid address"      an address, gateway or netmask text that is no dotted IPv4
//                                             address (automatic and explicit sources only);
//   "fake DNS run in either include mode or exclude mode"  both filter lists non-empty.
// The device name is checked when the device is opened (check_device_name).
[[nodiscard]] std::expected<InboundPlan, std::string> plan_inbound(const config::TunInboundSettings& settings,
                                                                   const AutoDevice& auto_device);

// Exactly a dotted-decimal IPv4 address of at most 15 characters.
[[nodiscard]] std::expected<Ipv4Octets, std::string> parse_dotted_ipv4(std::string_view text);

// The name rules of a device the core creates: at most 16 bytes ("device name too long"), "utun"
// first ("invalid device name"), then a decimal 32-bit number with an optional sign ("empty device
// number", "invalid digit in device number", "device number out of range").
[[nodiscard]] std::expected<void, std::string> check_device_name(std::string_view name);

}  // namespace tarn::proxy::tun
