#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// IP packets queued one after another in one buffer that is kept and reused: nothing is allocated per
// packet once the buffer has grown to the traffic. Every packet has room for the packet-information
// header in front of it, so a device writes header and packet with one call, without a copy.
class PacketQueue {
public:
    PacketQueue() = default;
    PacketQueue(PacketQueue&&) noexcept = default;
    PacketQueue& operator=(PacketQueue&&) noexcept = default;

    // Room for a packet of `len` bytes at the end of the queue, for the caller to fill. The view lasts
    // until the next push.
    std::span<std::uint8_t> push(std::size_t len);
    // Forgets the packet pushed last (one the caller could not fill).
    void pop_back();

    std::size_t size() const { return at_.size(); }
    bool empty() const { return at_.empty(); }
    // The bytes the queue holds, headroom included.
    std::size_t bytes() const { return used_; }
    std::span<std::uint8_t> packet(std::size_t i) { return {buf_.get() + at_[i].first, at_[i].second}; }
    // Packet i with `header` bytes (at most kPacketInfoLen) of its headroom in front, for the device.
    std::span<std::uint8_t> frame(std::size_t i, std::size_t header) {
        return {buf_.get() + at_[i].first - header, at_[i].second + header};
    }

    // Empties the queue. A buffer that grew for a burst is given back once the traffic is light again.
    void clear();
    void swap(PacketQueue& other) noexcept;

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t used_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> at_;  // each packet's offset (behind its headroom), length
};

}  // namespace tarn::proxy::tun
