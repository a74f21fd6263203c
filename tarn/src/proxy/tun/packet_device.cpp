#include "proxy/tun/packet_device.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/io_error.hpp"
#include "log/log.hpp"
#include "proxy/tun/packet.hpp"

namespace tarn::proxy::tun {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::tun::inbound");
    return lg;
}

// The errors of a write that refuse that one packet and leave the device usable: a packet the kernel
// cannot take (malformed, too large, a virtio header it does not accept), no memory for it now, or an
// interface that is down (EIO) and may come up again. Every other error is a failure of the device.
bool refuses_one_packet(int err) {
    return err == EINVAL || err == EMSGSIZE || err == ENOBUFS || err == ENOMEM || err == EIO;
}

}  // namespace

ReadBatch::ReadBatch(std::size_t frame_capacity, std::size_t max_packets)
    : buf_(std::max(frame_capacity, std::min(frame_capacity * max_packets, kReadBatchBytes))),
      frame_capacity_(frame_capacity),
      max_packets_(max_packets) {
    packets_.reserve(max_packets);
}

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
    std::array<std::uint8_t, kMaxHeaderLen> header{};
    std::array<asio::const_buffer, 2> parts{asio::const_buffer(), asio::buffer(packet.data(), packet.size())};
    if (packet_info() == PacketInfo::Linux) {
        const auto h = *encode_packet_info(family);
        std::memcpy(header.data(), h.data(), h.size());
        parts[0] = asio::buffer(header.data(), h.size());
    } else if (packet_info() == PacketInfo::Virtio) {
        parts[0] = asio::buffer(header.data(), kVirtioHeaderLen);  // complete as it is, one packet
    }
    boost::system::error_code ec;
    std::size_t n = co_await impl_->descriptor.async_write_some(parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw IoError::from(ec, "write tun failed: ");
    // A TUN write takes the whole packet or fails; anything else is a broken descriptor.
    if (n != asio::buffer_size(parts)) throw IoError(IoErrorKind::WriteZero, "write tun failed: short write");
}

asio::awaitable<bool> PacketDevice::read_batch(ReadBatch& batch) {
    batch.packets_.clear();
    batch.skipped_ = 0;
    if (batch.frame_capacity_ == 0 || batch.max_packets_ == 0)
        throw IoError(IoErrorKind::InvalidInput, "read tun failed: empty buffer");
    const int fd = impl_->descriptor.native_handle();
    std::size_t used = 0;
    // The first frame through the reactor (it waits when nothing is there), the rest straight from the
    // descriptor until it has no more.
    boost::system::error_code ec;
    std::size_t n = co_await impl_->descriptor.async_read_some(asio::buffer(batch.buf_.data(), batch.frame_capacity_),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    for (std::size_t frames = 0;;) {
        if (ec == asio::error::eof || (!ec && n == 0)) co_return !batch.packets_.empty();
        if (ec) {
            if (!batch.packets_.empty() || batch.skipped_ > 0) co_return true;
            throw IoError::from(ec, "read tun failed: ");
        }
        const std::span<std::uint8_t> frame(batch.buf_.data() + used, std::min(n, batch.frame_capacity_));
        auto packet =
            n > batch.frame_capacity_ ? std::unexpected(FrameError::Truncated) : decode_frame(frame, packet_info());
        if (packet) {
            const auto at = static_cast<std::size_t>(packet->bytes.data() - batch.buf_.data());
            batch.packets_.push_back(
                InputPacket{std::span<std::uint8_t>(batch.buf_.data() + at, packet->bytes.size()), packet->checksum});
            used += n;
        } else {
            ++batch.skipped_;
        }
        if (++frames == batch.max_packets_ || batch.buf_.size() - used < batch.frame_capacity_) co_return true;
        const ssize_t r = ::read(fd, batch.buf_.data() + used, batch.frame_capacity_);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return true;
        if (r < 0 && errno == EINTR) continue;
        ec = r < 0 ? boost::system::error_code(errno, boost::system::system_category()) : boost::system::error_code();
        n = r < 0 ? 0 : static_cast<std::size_t>(r);
    }
}

asio::awaitable<void> PacketDevice::write_batch(PacketQueue& queue) {
    const int fd = impl_->descriptor.native_handle();
    const std::size_t header = header_len(packet_info());
    std::size_t refused = 0;
    int refused_err = 0;
    for (std::size_t i = 0; i < queue.size();) {
        const PacketFamily family = packet_family(queue.packet(i));
        if (family == PacketFamily::Neither) {
            ++i;
            continue;
        }
        const auto frame = queue.frame(i, header);
        if (packet_info() == PacketInfo::Linux) {
            const auto h = *encode_packet_info(family);
            std::memcpy(frame.data(), h.data(), h.size());
        } else if (packet_info() == PacketInfo::Virtio) {
            const auto h = encode_virtio_header(queue.offload(i));
            std::memcpy(frame.data(), h.data(), h.size());
        }
        const ssize_t n = ::write(fd, frame.data(), frame.size());
        const int err = n < 0 ? errno : 0;
        if (n >= 0) {
            // A TUN write takes the whole packet or fails; anything else is a broken descriptor.
            if (static_cast<std::size_t>(n) != frame.size())
                throw IoError(IoErrorKind::WriteZero, "write tun failed: short write");
            ++i;
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            boost::system::error_code ec;
            co_await impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) throw IoError::from(ec, "write tun failed: ");
        } else if (refuses_one_packet(err)) {
            // The kernel judges each packet on its own (its size, the virtio header, the interface's
            // state): the packets behind a refused one still go out.
            if (refused++ == 0) refused_err = err;
            ++i;
        } else if (err != EINTR) {
            // The descriptor itself failed (closed, detached from its interface, the interface gone):
            // every later write would fail the same way.
            throw IoError::from(boost::system::error_code(err, boost::system::system_category()), "write tun failed: ");
        }
    }
    if (refused > 0 && logger().should_log(spdlog::level::debug)) {
        logger().debug("the TUN device refused {} of {} packets of a batch: {}", refused, queue.size(),
                       std::system_category().message(refused_err));
    }
}

}  // namespace tarn::proxy::tun
