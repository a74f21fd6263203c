/*
 * Turns each frame read from a TUN device into a view of its IP packet plus what the device said
 * about the checksum, builds the packet-information and virtio headers written in front of
 * outgoing packets, and runs PacketQueue. PacketQueue lays packets end to end in one growable
 * buffer, each behind kMaxHeaderLen bytes of headroom where a device header can be written in
 * place. push reserves headroom and packet, extend_back lengthens only the last packet, pop_back
 * drops it, and clear empties the queue and decides whether to keep the buffer.
 */
#include "proxy/tun/packet.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::proxy::tun {

namespace {
// What an idle queue keeps of its buffer.
constexpr std::size_t kQueueKeep = 256 * 1024;
// Tested against the flags word read in host byte order, as tun_pi stores it.
constexpr std::uint16_t kPktStrip = 0x0001;  // TUN_PKT_STRIP
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
// struct virtio_net_hdr
constexpr std::uint8_t kNeedsCsum = 1;
constexpr std::uint8_t kDataValid = 2;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::uint8_t kGsoEcn = 0x80;
constexpr std::uint16_t kTcpChecksumOffset = 16;  // of the checksum field in the TCP header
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
        case FrameError::Unsupported: return "large segment of an unsupported kind";
    }
    return "invalid frame";
}

[[nodiscard]] std::expected<DevicePacket, FrameError> decode_frame(std::span<const std::uint8_t> frame,
                                                                   PacketInfo info) {
    Checksum checksum = Checksum::Unchecked;
    if (info == PacketInfo::Linux) {
        if (frame.size() < kPacketInfoLen) return std::unexpected(FrameError::ShortHeader);
        std::uint16_t flags = 0;
        std::memcpy(&flags, frame.data(), sizeof(flags));  // host byte order
        // A packet the kernel cut short is refused rather than passed on with bytes missing.
        if (flags & kPktStrip) return std::unexpected(FrameError::Truncated);
        frame = frame.subspan(kPacketInfoLen);
    } else if (info == PacketInfo::Virtio) {
        if (frame.size() < kVirtioHeaderLen) return std::unexpected(FrameError::ShortHeader);
        const std::uint8_t flags = frame[0];
        // The ECN bit is masked off, so TCPV4 with ECN (0x81) counts as TCPV4.
        const std::uint8_t gso = frame[1] & ~kGsoEcn;
        if (gso != kGsoNone && gso != kGsoTcpV4 && gso != kGsoTcpV6) return std::unexpected(FrameError::Unsupported);
        // NEEDS_CSUM is tested first, so DATA_VALID only counts when the checksum is not partial.
        if (flags & kNeedsCsum)
            checksum = Checksum::Partial;
        else if (flags & kDataValid)
            checksum = Checksum::Valid;
        frame = frame.subspan(kVirtioHeaderLen);
    }
    // With PacketInfo::None the whole frame is the packet and its checksum stays Unchecked.
    return DevicePacket{frame, packet_family(frame), checksum};
}

std::array<std::uint8_t, kVirtioHeaderLen> encode_virtio_header(const Offload& o) {
    std::array<std::uint8_t, kVirtioHeaderLen> h{};
    auto put = [&h](std::size_t at, std::uint16_t v) { std::memcpy(h.data() + at, &v, sizeof(v)); };  // host order
    // A csum_start of 0 means no partial checksum; the offset is always the TCP checksum field's,
    // so only TCP is finished by the kernel.
    if (o.csum_start != 0) {
        h[0] = kNeedsCsum;
        put(6, o.csum_start);
        put(8, kTcpChecksumOffset);
    }
    if (o.gso_size != 0) {
        h[1] = o.v6 ? kGsoTcpV6 : kGsoTcpV4;
        put(2, o.hdr_len);
        put(4, o.gso_size);
    }
    return h;
}

[[nodiscard]] std::expected<std::array<std::uint8_t, kPacketInfoLen>, std::string_view> encode_packet_info(
    PacketFamily family) {
    std::uint16_t proto = 0;
    switch (family) {
        case PacketFamily::Ipv4: proto = kEtherIpv4; break;
        case PacketFamily::Ipv6: proto = kEtherIpv6; break;
        case PacketFamily::Neither: return std::unexpected(kNeitherFamily);
    }
    // The flags are zero and the EtherType is big-endian: IPv4 gives bytes 0, 0, 0x08, 0x00.
    return std::array<std::uint8_t, kPacketInfoLen>{0, 0, static_cast<std::uint8_t>(proto >> 8),
                                                    static_cast<std::uint8_t>(proto & 0xff)};
}

std::size_t PacketQueue::grow(std::size_t need) {
    if (need > cap_) {
        // Growth at least doubles, with 64 KiB as the floor: a 64 KiB buffer that needs 70000
        // bytes becomes 128 KiB.
        const std::size_t cap = std::max({need, 2 * cap_, std::size_t{64 * 1024}});
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        if (used_ > 0) std::memcpy(grown.get(), buf_.get(), used_);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    // Returns the old end, where the caller's new bytes begin.
    const std::size_t at = used_;
    used_ = need;
    return at;
}

std::span<std::uint8_t> PacketQueue::push(std::size_t len) {
    // On an empty queue, push(100) calls grow(110), which returns 0, so the packet sits at offset
    // 10 and used_ becomes 110.
    const std::size_t at = grow(used_ + kMaxHeaderLen + len) + kMaxHeaderLen;
    at_.push_back(Entry{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len), {}});
    return {buf_.get() + at, len};
}

void PacketQueue::pop_back() {
    if (at_.empty()) return;
    // Moves used_ back to where the last packet's headroom began.
    used_ = at_.back().at - kMaxHeaderLen;
    at_.pop_back();
}

std::span<std::uint8_t> PacketQueue::extend_back(std::size_t more) {
    // The new bytes follow the last packet directly because it ends the buffer; grow may move the
    // buffer.
    const std::size_t at = grow(used_ + more);
    at_.back().len += static_cast<std::uint32_t>(more);
    return {buf_.get() + at, more};
}

void PacketQueue::clear() {
    // The buffer is only freed when it is over 256 KiB, at most 128 KiB is used, and this holds
    // for kLightRounds clears in a row; one heavier clear resets the count.
    if (cap_ > kQueueKeep && used_ <= kQueueKeep / 2) {
        if (++light_ >= kLightRounds) {
            buf_.reset();
            cap_ = 0;
            light_ = 0;
        }
    } else {
        light_ = 0;
    }
    used_ = 0;
    at_.clear();
}

void PacketQueue::swap(PacketQueue& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(cap_, other.cap_);
    std::swap(used_, other.used_);
    std::swap(at_, other.at_);
    std::swap(light_, other.light_);
}

}  // namespace tarn::proxy::tun
