/*
 * Turns the TUN inbound settings into a plan: either an open descriptor to use as given, or the
 * name, addresses and MTU of a device to create, together with the fake-DNS mode and its filter
 * list. Nothing is opened here. The device name is checked separately by check_device_name when
 * the device is opened.
 */
#include "proxy/tun/settings.hpp"

#include <charconv>

#include "common/net.hpp"
#include "settings.pb.h"

namespace tarn::proxy::tun {

std::string create_failed(std::string_view why) {
    std::string out = "create tun failed: ";
    out += why;
    return out;
}

[[nodiscard]] std::expected<Ipv4Octets, std::string> parse_dotted_ipv4(std::string_view text) {
    if (text.size() > 15) return std::unexpected(std::string("invalid address"));
    auto ip = parse_ip(text);
    if (!ip || !ip->is_v4()) return std::unexpected(std::string("invalid address"));
    return ip->to_v4().to_bytes();
}

[[nodiscard]] std::expected<void, std::string> check_device_name(std::string_view name) {
    if (name.size() > 16) return std::unexpected(std::string("device name too long"));
    if (!name.starts_with("utun")) return std::unexpected(std::string("invalid device name"));
    std::string_view number = name.substr(4);
    std::string_view digits = number;
    // The sign only matters for the digit check. For example, "utun+7" leaves "7", while "utun-"
    // and "utun" are both an empty device number.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("empty device number"));
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit in device number"));
    }
    // from_chars takes '-' but not '+'.
    if (number.front() == '+') number.remove_prefix(1);
    std::int32_t n = 0;
    // The parse is used to check the range. "utun2147483648" is 14 bytes of valid digits, but it
    // overflows std::int32_t and is reported as out of range.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::unexpected(std::string("device number out of range"));
    }
    return {};
}

[[nodiscard]] std::expected<InboundPlan, std::string> plan_inbound(const config::TunInboundSettings& s,
                                                                   const AutoDevice& auto_device) {
    // Only -1 means "no descriptor" here: auto with -2 is refused as well.
    if (s.auto_() && s.fd() != -1) return std::unexpected(std::string("tun-auto is not compatible with tun-fd"));

    InboundPlan plan;
    // A descriptor of -2 or below without auto falls through to the explicit settings.
    if (s.fd() >= 0) {
        plan.device = GivenDescriptor{s.fd()};
    } else {
        const bool is_auto = s.auto_();
        DeviceParams p;
        p.name = is_auto ? auto_device.name : s.name();
        // Only the automatic set-up fixes the MTU. The explicit value is passed on unchecked.
        p.mtu = is_auto ? 1500 : s.mtu();
        auto address = parse_dotted_ipv4(is_auto ? auto_device.address : s.address());
        auto destination = parse_dotted_ipv4(is_auto ? auto_device.gateway : s.gateway());
        auto netmask = parse_dotted_ipv4(is_auto ? auto_device.netmask : s.netmask());
        // All three texts are parsed before any is reported. The first failure is reported in the
        // order address, gateway, netmask.
        if (!address) return std::unexpected(create_failed(address.error()));
        if (!destination) return std::unexpected(create_failed(destination.error()));
        if (!netmask) return std::unexpected(create_failed(netmask.error()));
        p.address = *address;
        p.destination = *destination;
        p.netmask = *netmask;
        plan.device = std::move(p);
    }

    if (!s.fake_dns_include().empty() && !s.fake_dns_exclude().empty()) {
        return std::unexpected(std::string("fake DNS run in either include mode or exclude mode"));
    }
    // With both lists empty, the mode is Exclude and the filter list is empty.
    if (!s.fake_dns_include().empty()) {
        plan.mode = FakeDnsMode::Include;
        plan.filters.assign(s.fake_dns_include().begin(), s.fake_dns_include().end());
    } else {
        plan.mode = FakeDnsMode::Exclude;
        plan.filters.assign(s.fake_dns_exclude().begin(), s.fake_dns_exclude().end());
    }
    return plan;
}

}  // namespace tarn::proxy::tun
