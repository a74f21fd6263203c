#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The frames of a TUN descriptor: one IP packet per read and per write, optionally behind the Linux
// packet-information header or the virtio network header.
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
// Virtio network header (include/uapi/linux/virtio_net.h, struct virtio_net_hdr), 10 bytes, in front of
// every packet of a device opened with IFF_VNET_HDR; its 16-bit fields in the machine's byte order:
//
//   0      1         2        4         6          8           10
//   +------+---------+--------+---------+----------+-----------+--------------
//   |flags |gso_type |hdr_len |gso_size |csum_start|csum_offset| IP packet ...
//   +------+---------+--------+---------+----------+-----------+--------------
//   flags: NEEDS_CSUM (1): the TCP or UDP checksum field (at csum_start + csum_offset) holds only the
//          pseudo-header sum, to be completed over the bytes from csum_start; DATA_VALID (2): the
//          kernel has checked the checksum
//   gso_type: NONE (0), TCPV4 (1), TCPV6 (4), ECN bit (0x80): one TCP segment of any length (up to
//          64 KiB) that stands for segments of gso_size payload bytes each; hdr_len: its headers
//
// Devices opened with IFF_NO_PI carry no header. Whether a descriptor handed to the core carries one
// cannot be told reliably from the descriptor, so it is an option (TUN_PACKET_INFO).
namespace tarn::proxy::tun {

enum class PacketInfo : std::uint8_t {
    None,    // bare IP packets (IFF_NO_PI)
    Linux,   // struct tun_pi in front of every packet
    Virtio,  // struct virtio_net_hdr in front of every packet: partial checksums and large TCP segments
};

inline constexpr std::size_t kPacketInfoLen = 4;
inline constexpr std::size_t kVirtioHeaderLen = 10;
inline constexpr std::size_t kMaxHeaderLen = kVirtioHeaderLen;
// The largest IP packet a device with the virtio header hands over or takes (a large TCP segment).
inline constexpr std::size_t kMaxLargePacket = 65535;

constexpr std::size_t header_len(PacketInfo info) {
    switch (info) {
        case PacketInfo::None: return 0;
        case PacketInfo::Linux: return kPacketInfoLen;
        case PacketInfo::Virtio: return kVirtioHeaderLen;
    }
    return 0;
}

// What a device says about the TCP or UDP checksum of a packet it hands over.
enum class Checksum : std::uint8_t {
    Unchecked,  // to be checked
    Valid,      // the kernel has checked it
    Partial,    // a packet of this machine: the field holds only the pseudo-header sum
};

// The IP version in the high four bits of a packet's first byte.
enum class PacketFamily : std::uint8_t { Ipv4, Ipv6, Neither };

PacketFamily packet_family(std::span<const std::uint8_t> packet);

// One packet as read from the device: a view into the reader's buffer, without the header.
struct DevicePacket {
    std::span<const std::uint8_t> bytes;
    PacketFamily family = PacketFamily::Neither;
    Checksum checksum = Checksum::Unchecked;
};

// A packet read for the stack: a view into the reader's buffer (the stack may rewrite it in place) and
// what the device said about its checksum.
struct InputPacket {
    std::span<std::uint8_t> bytes;
    Checksum checksum = Checksum::Unchecked;
};

enum class FrameError : std::uint8_t {
    ShortHeader,  // fewer bytes than the header
    Truncated,    // the kernel cut the packet to fit the buffer
    Unsupported,  // a large segment of a kind the device was not asked for (UDP)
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

// How the kernel is to finish a packet written to a device with the virtio header.
struct Offload {
    std::uint16_t csum_start = 0;  // the TCP header's offset when its checksum holds only the pseudo-header sum
    std::uint16_t gso_size = 0;    // payload bytes per segment when the packet stands for several
    std::uint16_t hdr_len = 0;     // IP and TCP headers, with gso_size
    bool v6 = false;
};
std::array<std::uint8_t, kVirtioHeaderLen> encode_virtio_header(const Offload& o);

// IP packets queued one after another in one buffer that is kept and reused: nothing is allocated per
// packet once the buffer has grown to the traffic. Every packet has room for a device's header in front
// of it, so a device writes header and packet with one call, without a copy, and keeps how the kernel is
// to finish it (Offload).
class PacketQueue {
public:
    PacketQueue() = default;
    PacketQueue(PacketQueue&&) noexcept = default;
    PacketQueue& operator=(PacketQueue&&) noexcept = default;

    // Room for a packet of `len` bytes at the end of the queue, for the caller to fill. The view lasts
    // until the next push or extend_back.
    std::span<std::uint8_t> push(std::size_t len);
    // Forgets the packet pushed last (one the caller could not fill).
    void pop_back();
    // Makes the last packet `more` bytes longer; returns the new bytes at its end. Earlier views of the
    // queue's packets no longer hold.
    std::span<std::uint8_t> extend_back(std::size_t more);

    std::size_t size() const { return at_.size(); }
    bool empty() const { return at_.empty(); }
    // The bytes the queue holds, headroom included, and those its buffer has room for.
    std::size_t bytes() const { return used_; }
    std::size_t capacity() const { return cap_; }
    std::span<std::uint8_t> packet(std::size_t i) { return {buf_.get() + at_[i].at, at_[i].len}; }
    std::span<std::uint8_t> back() { return packet(at_.size() - 1); }
    // Packet i with `header` bytes (at most kMaxHeaderLen) of its headroom in front, for the device.
    std::span<std::uint8_t> frame(std::size_t i, std::size_t header) {
        return {buf_.get() + at_[i].at - header, at_[i].len + header};
    }
    Offload& offload(std::size_t i) { return at_[i].offload; }

    // Empties the queue. A buffer that grew for a burst is kept while the traffic goes on and given back
    // once it has been light for kLightRounds clears in a row: a bulk transfer's rounds vary in size, and
    // a buffer given back after every light one had the next heavy one grow it again, copying what it
    // held into fresh pages.
    void clear();
    static constexpr std::size_t kLightRounds = 256;
    void swap(PacketQueue& other) noexcept;

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t used_ = 0;
    std::size_t grow(std::size_t need);
    struct Entry {
        std::uint32_t at;  // offset of the packet, behind its headroom
        std::uint32_t len;
        Offload offload;
    };
    std::vector<Entry> at_;
    std::size_t light_ = 0;  // clears in a row that found a grown buffer lightly used
};

}  // namespace tarn::proxy::tun
