#include "proxy/tun/packet.hpp"

#include <cstring>

namespace tarn::proxy::tun {

namespace {
constexpr std::uint16_t kPktStrip = 0x0001;  // TUN_PKT_STRIP
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
}  // namespace

PacketFamily packet_family(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return PacketFamily::Neither;
    switch (packet[0] >> 4) {
        case 4: return PacketFamily::Ipv4;
        case 6: return PacketFamily::Ipv6;
        default: return PacketFamily::Neither;
    }
}

std::string_view to_string(FrameError e) {
    switch (e) {
        case FrameError::ShortHeader: return "packet information header cut short";
        case FrameError::Truncated: return "packet cut short by the device";
    }
    return "invalid frame";
}

[[nodiscard]] std::expected<DevicePacket, FrameError> decode_frame(std::span<const std::uint8_t> frame,
                                                                   PacketInfo info) {
    if (info == PacketInfo::Linux) {
        if (frame.size() < kPacketInfoLen) return std::unexpected(FrameError::ShortHeader);
        std::uint16_t flags = 0;
        std::memcpy(&flags, frame.data(), sizeof(flags));  // host byte order
        if (flags & kPktStrip) return std::unexpected(FrameError::Truncated);
        frame = frame.subspan(kPacketInfoLen);
    }
    return DevicePacket{frame, packet_family(frame)};
}

[[nodiscard]] std::expected<std::array<std::uint8_t, kPacketInfoLen>, std::string_view> encode_packet_info(
    PacketFamily family) {
    std::uint16_t proto = 0;
    switch (family) {
        case PacketFamily::Ipv4: proto = kEtherIpv4; break;
        case PacketFamily::Ipv6: proto = kEtherIpv6; break;
        case PacketFamily::Neither: return std::unexpected(kNeitherFamily);
    }
    return std::array<std::uint8_t, kPacketInfoLen>{0, 0, static_cast<std::uint8_t>(proto >> 8),
                                                    static_cast<std::uint8_t>(proto & 0xff)};
}

}  // namespace tarn::proxy::tun
