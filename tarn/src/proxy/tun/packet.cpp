#include "proxy/tun/packet.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::proxy::tun {

namespace {
// What an idle queue keeps of its buffer.
constexpr std::size_t kQueueKeep = 256 * 1024;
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

std::span<std::uint8_t> PacketQueue::push(std::size_t len) {
    const std::size_t need = used_ + kPacketInfoLen + len;
    if (need > cap_) {
        const std::size_t cap = std::max({need, 2 * cap_, std::size_t{64 * 1024}});
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        if (used_ > 0) std::memcpy(grown.get(), buf_.get(), used_);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    const std::size_t at = used_ + kPacketInfoLen;
    at_.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len));
    used_ = need;
    return {buf_.get() + at, len};
}

void PacketQueue::pop_back() {
    if (at_.empty()) return;
    used_ = at_.back().first - kPacketInfoLen;
    at_.pop_back();
}

void PacketQueue::clear() {
    if (cap_ > kQueueKeep && used_ <= kQueueKeep / 2) {
        buf_.reset();
        cap_ = 0;
    }
    used_ = 0;
    at_.clear();
}

void PacketQueue::swap(PacketQueue& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(cap_, other.cap_);
    std::swap(used_, other.used_);
    std::swap(at_, other.at_);
}

}  // namespace tarn::proxy::tun
