#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "proxy/tun/device.hpp"
#include "proxy/tun/packet.hpp"

namespace tarn::proxy::tun {

// A TUN device registered with the runtime's reactor, read and written one IP packet at a time. It
// copies nothing: a read lands in the caller's buffer and yields a view of the packet in it; a write
// sends the caller's bytes (behind the header, if any) in one system call.
//
// Like a stream, it is full duplex: one reader and one writer may run at the same time (the two
// packet pumps), but not two readers or two writers.
class PacketDevice {
public:
    // Sets the descriptor non-blocking (its other status flags are kept) and registers it with the
    // executor's reactor. Error: the system's text; the device is closed.
    [[nodiscard]] static std::expected<PacketDevice, std::string> open(TunDevice device,
                                                                       const boost::asio::any_io_executor& ex);

    PacketDevice(PacketDevice&&) noexcept;
    PacketDevice& operator=(PacketDevice&&) noexcept;
    ~PacketDevice();

    // The interface name (devices created by the core only).
    const std::optional<std::string>& name() const;
    PacketInfo packet_info() const;
    // The largest packet a read is sized for: the interface MTU, or kFallbackFramingMtu.
    std::size_t framing_mtu() const;
    // The buffer size a read needs for any packet of the interface: framing MTU plus header.
    std::size_t frame_capacity() const { return framing_mtu() + header_len(packet_info()); }

    // Reads one packet into `buf` (give it frame_capacity() bytes) and returns a view of it in `buf`.
    // None at the end of the stream (a read of 0 bytes). A frame that was cut short or has no whole
    // header is an error value and the device stays usable; a failure of the descriptor itself (and
    // cancellation) throws IoError.
    boost::asio::awaitable<std::expected<std::optional<DevicePacket>, FrameError>> read(std::span<std::uint8_t> buf);

    // Writes one IP packet, with the header in front when the device has one, in one write. Throws
    // IoError: InvalidInput "neither an IPv4 or IPv6 packet" for a packet of another version (nothing
    // is written), or the descriptor's failure.
    boost::asio::awaitable<void> write(std::span<const std::uint8_t> packet);

private:
    struct Impl;
    explicit PacketDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::proxy::tun
