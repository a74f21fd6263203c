#include "proxy/tun/packet_device.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/io_error.hpp"

namespace tarn::proxy::tun {

namespace asio = boost::asio;

struct PacketDevice::Impl {
    Impl(TunDevice d, asio::posix::stream_descriptor s, std::size_t mtu)
        : device(std::move(d)), descriptor(std::move(s)), framing_mtu(mtu) {}
    TunDevice device;  // keeps the name and the interface-request socket; the descriptor moved out
    asio::posix::stream_descriptor descriptor;
    std::size_t framing_mtu;
};

std::expected<PacketDevice, std::string> PacketDevice::open(TunDevice device, const asio::any_io_executor& ex) {
    if (auto ok = device.set_non_blocking(); !ok) return std::unexpected(ok.error());
    const std::size_t mtu = device.framing_mtu();
    asio::posix::stream_descriptor descriptor(ex);
    boost::system::error_code ec;
    int fd = device.fd();
    descriptor.assign(fd, ec);
    if (ec) return std::unexpected(ec.message());
    device.release();  // the stream descriptor owns and closes it from here on
    return PacketDevice(std::make_unique<Impl>(std::move(device), std::move(descriptor), mtu));
}

PacketDevice::PacketDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketDevice::PacketDevice(PacketDevice&&) noexcept = default;
PacketDevice& PacketDevice::operator=(PacketDevice&&) noexcept = default;
PacketDevice::~PacketDevice() = default;

const std::optional<std::string>& PacketDevice::name() const {
    return impl_->device.name();
}

PacketInfo PacketDevice::packet_info() const {
    return impl_->device.packet_info();
}

std::size_t PacketDevice::framing_mtu() const {
    return impl_->framing_mtu;
}

asio::awaitable<std::expected<std::optional<DevicePacket>, FrameError>> PacketDevice::read(
    std::span<std::uint8_t> buf) {
    // An empty read would complete at once with 0 bytes and look like the end of the stream.
    if (buf.empty()) throw IoError(IoErrorKind::InvalidInput, "read tun failed: empty buffer");
    boost::system::error_code ec;
    std::size_t n = co_await impl_->descriptor.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw IoError::from(ec, "read tun failed: ");
    if (n == 0) co_return std::nullopt;
    // The kernel reports a packet's whole length even when it copied only what fits.
    if (n > buf.size()) co_return std::unexpected(FrameError::Truncated);
    auto packet = decode_frame(std::span<const std::uint8_t>(buf.data(), n), packet_info());
    if (!packet) co_return std::unexpected(packet.error());
    co_return *packet;
}

asio::awaitable<void> PacketDevice::write(std::span<const std::uint8_t> packet) {
    const PacketFamily family = packet_family(packet);
    if (family == PacketFamily::Neither) throw IoError(IoErrorKind::InvalidInput, std::string(kNeitherFamily));
    std::array<std::uint8_t, kPacketInfoLen> header{};
    std::array<asio::const_buffer, 2> parts{asio::const_buffer(), asio::buffer(packet.data(), packet.size())};
    if (packet_info() == PacketInfo::Linux) {
        header = *encode_packet_info(family);
        parts[0] = asio::buffer(header);
    }
    boost::system::error_code ec;
    std::size_t n = co_await impl_->descriptor.async_write_some(parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw IoError::from(ec, "write tun failed: ");
    // A TUN write takes the whole packet or fails; anything else is a broken descriptor.
    if (n != asio::buffer_size(parts)) throw IoError(IoErrorKind::WriteZero, "write tun failed: short write");
}

}  // namespace tarn::proxy::tun
