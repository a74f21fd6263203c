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
#include <vector>

#include "proxy/tun/device.hpp"
#include "proxy/tun/packet.hpp"

namespace tarn::proxy::tun {

// The packets of one wake-up of a device, read back to back into one buffer that is kept and reused.
class ReadBatch {
public:
    // Room for up to `max_packets` frames of `frame_capacity` bytes (a device's frame_capacity()), in
    // a buffer of at most kReadBatchBytes (or one frame, when a frame is larger).
    ReadBatch(std::size_t frame_capacity, std::size_t max_packets);

    // The packets of the last read_batch, in arrival order, without their header.
    std::span<const InputPacket> packets() const { return packets_; }
    // Frames of the last read_batch that were skipped (cut short, or with a header the stack cannot use).
    std::size_t skipped() const { return skipped_; }

private:
    friend class PacketDevice;
    std::vector<std::uint8_t> buf_;
    std::size_t frame_capacity_;
    std::size_t max_packets_;
    std::vector<InputPacket> packets_;
    std::size_t skipped_ = 0;
};
inline constexpr std::size_t kReadBatchBytes = 512 * 1024;

class PacketQueue;

// A TUN device registered with the runtime's reactor, read and written one IP packet per system call.
// It copies nothing: a read lands in the caller's buffer and yields a view of the packet in it; a write
// sends the caller's bytes (behind the header, if any) in one system call. The batch forms take every
// packet that is ready at one wake-up and write a whole queue, so a busy device costs one task round
// per batch, not per packet.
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
    // The buffer size a read needs for any packet of the interface: framing MTU plus header, or a large
    // TCP segment (kMaxLargePacket) behind the virtio header.
    std::size_t frame_capacity() const {
        return header_len(packet_info()) + (packet_info() == PacketInfo::Virtio ? kMaxLargePacket : framing_mtu());
    }

    // Reads one packet into `buf` (give it frame_capacity() bytes) and returns a view of it in `buf`.
    // None at the end of the stream (a read of 0 bytes). A frame that was cut short or has no whole
    // header is an error value and the device stays usable; a failure of the descriptor itself (and
    // cancellation) throws IoError.
    boost::asio::awaitable<std::expected<std::optional<DevicePacket>, FrameError>> read(std::span<std::uint8_t> buf);

    // Writes one IP packet, with the header in front when the device has one, in one write. Throws
    // IoError: InvalidInput "neither an IPv4 or IPv6 packet" for a packet of another version (nothing
    // is written), or the descriptor's failure.
    boost::asio::awaitable<void> write(std::span<const std::uint8_t> packet);

    // Waits until a packet can be read, then reads every packet the device holds, up to the batch's
    // room, without waiting again. False at the end of the stream (a read of 0 bytes) when no packet
    // came before it. Frames cut short or without their whole header are skipped. A failure of the
    // descriptor (and cancellation) throws IoError, unless packets were read before it: those are
    // returned, and the next call meets the failure again.
    boost::asio::awaitable<bool> read_batch(ReadBatch& batch);

    // Writes every packet of `queue`, in order, each in one write with the header in front when the
    // device has one (the queue's headroom takes it; a virtio header says what the queue's Offload
    // says); waits while the device takes no more. A packet of neither version is skipped, and so is
    // one the device refuses (EINVAL, EMSGSIZE, ENOBUFS, ENOMEM, or EIO while the interface is down;
    // one debug line for the batch): the packets behind it are still written. Throws IoError when the
    // device itself fails (any other error of a write), when the wait fails or a write is cut short;
    // the packets not yet written stay unwritten. The queue keeps its packets (the caller clears it).
    boost::asio::awaitable<void> write_batch(PacketQueue& queue);

private:
    struct Impl;
    explicit PacketDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::proxy::tun
