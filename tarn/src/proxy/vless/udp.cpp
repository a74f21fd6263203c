/*
 * Carries a UDP flow inside one VLESS stream. handle opens the stream with the UDP command, split
 * shares it between a receiving and a sending half, and both halves frame every packet behind a
 * 2-byte big-endian length.
 */
#include "proxy/vless/udp.hpp"

#include <array>
#include <cstring>
#include <variant>
#include <vector>

#include "log/log.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/vless/codec.hpp"
#include "proxy/vless/tcp.hpp"

namespace tarn::proxy::vless {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::vless::udp");
    return lg;
}

class RecvHalf final : public OutboundDatagramRecvHalf {
public:
    RecvHalf(std::shared_ptr<ProxyStream> stream, SocksAddr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}

    // The first call reads and checks the 2-byte response header; later calls go straight to the
    // length.
    asio::awaitable<DatagramRecv> recv_from(MutableBytes out) override {
        try {
            if (!head_read_) {
                std::array<std::uint8_t, 2> head{};
                co_await stream_->read_exact(head);
                check_response(head[0], head[1]);
                head_read_ = true;
            }
            std::array<std::uint8_t, 2> len{};
            co_await stream_->read_exact(len);
            // Big-endian length: bytes 0x01 0x00 give 256.
            const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
            if (n <= out.size()) {
                co_await stream_->read_exact(out.first(n));
                co_return DatagramRecv{n, destination_.clone()};
            }
            // Too large for the caller: read it off the stream so the next packet starts in place.
            if (discard_.empty()) discard_.resize(4096);
            // Reads the oversize packet in pieces of up to 4096 bytes through a buffer kept for
            // reuse, so a 65535-byte packet takes 16 reads.
            for (std::size_t left = n; left > 0;) {
                const std::size_t k = std::min(left, discard_.size());
                co_await stream_->read_exact(MutableBytes(discard_.data(), k));
                left -= k;
            }
            logger().warn("trucated udp payload, buf size too small: {} < {}", out.size(), n);
        } catch (const DatagramRecvError&) {
            throw;
        } catch (const IoError& e) {
            throw DatagramRecvError::fatal(e);
        }
        // Reached only after an oversize packet was dropped; it sits outside the try, so it stays
        // a warning and is not turned fatal.
        throw DatagramRecvError::warning(IoError(IoErrorKind::Interrupted, "Small buffer"));
    }

private:
    std::shared_ptr<ProxyStream> stream_;
    SocksAddr destination_;
    bool head_read_ = false;
    std::vector<std::uint8_t> discard_;
};

class SendHalf final : public OutboundDatagramSendHalf {
public:
    explicit SendHalf(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr&) override {
        // The length field is 16 bits, so 65535 is the largest payload; the target argument is
        // ignored.
        if (payload.size() > 0xFFFF) throw IoError(IoErrorKind::InvalidInput, "datagram too large");
        // out_ is reused, so once it has grown large enough a packet costs one copy into it and no
        // new allocation.
        out_.resize(2 + payload.size());
        out_[0] = static_cast<std::uint8_t>(payload.size() >> 8);
        out_[1] = static_cast<std::uint8_t>(payload.size());
        if (!payload.empty()) std::memcpy(out_.data() + 2, payload.data(), payload.size());
        co_await stream_->write_all(out_);
        co_return payload.size();
    }

    asio::awaitable<void> close() override { co_await stream_->shutdown(); }

private:
    std::shared_ptr<ProxyStream> stream_;
    std::vector<std::uint8_t> out_;  // reused for every packet
};

}  // namespace

std::optional<OutboundConnect> VlessUdpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyOutboundDatagram> VlessUdpHandler::handle(const Session& sess,
                                                             std::optional<OutboundTransport> transport) const {
    AnyStream stream;
    // Only a stream transport is used; a datagram socket or nothing leaves stream null so
    // open_vless dials the server, and reset releases whatever was given.
    if (transport && std::holds_alternative<AnyStream>(*transport)) stream = std::move(std::get<AnyStream>(*transport));
    transport.reset();
    auto s = co_await open_vless(sess.destination, std::move(stream), uuid_, Command::Udp, dns_, address_, port_);
    co_return std::make_unique<VlessDatagram>(std::move(s), sess.destination.clone());
}

OutboundDatagramHalves VlessDatagram::split() && {
    // The unique stream moves into one shared_ptr held by both halves, so it lives until both are
    // gone.
    std::shared_ptr<ProxyStream> shared(std::move(stream_));
    return {std::make_unique<RecvHalf>(shared, std::move(destination_)), std::make_unique<SendHalf>(std::move(shared))};
}

}  // namespace tarn::proxy::vless
