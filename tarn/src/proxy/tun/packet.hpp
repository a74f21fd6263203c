#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

// The frames of a TUN descriptor: one IP packet per read and per write, optionally behind the Linux
// packet-information header.
//
// Packet-information header (include/uapi/linux/if_tun.h, struct tun_pi), 4 bytes:
//
//   0      2      4
//   +------+------+--------------
//   |flags |proto | IP packet ...
//   +------+------+--------------
//   flags: host byte order; TUN_PKT_STRIP (1) when the kernel cut the packet to fit the read
//   proto: EtherType, big-endian: 0x0800 IPv4, 0x86DD IPv6
//
// Devices opened with IFF_NO_PI carry no header. Whether a descriptor handed to the core carries one
// cannot be told reliably from the descriptor, so it is an option (TUN_PACKET_INFO).
namespace tarn::proxy::tun {

enum class PacketInfo : std::uint8_t {
    None,   // bare IP packets (IFF_NO_PI)
    Linux,  // struct tun_pi in front of every packet
};

inline constexpr std::size_t kPacketInfoLen = 4;

constexpr std::size_t header_len(PacketInfo info) {
    return info == PacketInfo::Linux ? kPacketInfoLen : 0;
}

// The IP version in the high four bits of a packet's first byte.
enum class PacketFamily : std::uint8_t { Ipv4, Ipv6, Neither };

PacketFamily packet_family(std::span<const std::uint8_t> packet);

// One packet as read from the device: a view into the reader's buffer, without the header.
struct DevicePacket {
    std::span<const std::uint8_t> bytes;
    PacketFamily family = PacketFamily::Neither;
};

enum class FrameError : std::uint8_t {
    ShortHeader,  // fewer bytes than the header
    Truncated,    // the kernel cut the packet to fit the buffer
};
std::string_view to_string(FrameError e);

// The packet of one frame read from the device. The header's EtherType is not looked at: the family
// comes from the packet itself.
[[nodiscard]] std::expected<DevicePacket, FrameError> decode_frame(std::span<const std::uint8_t> frame,
                                                                   PacketInfo info);

// The header written in front of a packet of `family`; error "neither an IPv4 or IPv6 packet" for
// anything else (the kernel would not take it either).
inline constexpr std::string_view kNeitherFamily = "neither an IPv4 or IPv6 packet";
[[nodiscard]] std::expected<std::array<std::uint8_t, kPacketInfoLen>, std::string_view> encode_packet_info(
    PacketFamily family);

}  // namespace tarn::proxy::tun
