/*
 * Wraps the inbound's UDP socket so that each datagram from a client loses its SOCKS5 UDP header
 * on the way in and each reply gains one on the way out. split() divides the inner socket into a
 * receive half and a send half and wraps each of them. The receive half gets the association
 * table, checks the sender against it, and only then parses the header. make_socks_inbound_handler
 * creates one table and gives the same shared pointer to both the stream handler and the datagram
 * handler.
 */
#include "proxy/socks/inbound/udp.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "proxy/recv_error.hpp"
#include "proxy/socks/inbound/tcp.hpp"
#include "proxy/socks/inbound/udp_codec.hpp"

namespace tarn::proxy::socks::inbound {

namespace {

// Receive half: it checks the sender, parses the header in place and moves the payload to the
// front of the caller's buffer.
class RecvHalf final : public InboundDatagramRecvHalf {
public:
    RecvHalf(AnyInboundDatagramRecvHalf inner, std::shared_ptr<const UdpAssociations> associations)
        : inner_(std::move(inner)), associations_(std::move(associations)) {}

    asio::awaitable<InboundDatagramRecv> recv_from(MutableBytes buf) override {
        // The whole datagram lands in the caller's buffer; the payload is then moved to its start, so
        // no datagram needs a buffer of its own.
        InboundDatagramRecv got = co_await inner_->recv_from(buf);
        // A null table lets every sender through. The check comes before parsing, so a datagram
        // from an unknown client is dropped without being parsed.
        if (associations_ && !associations_->allows(got.origin.address.address())) {
            throw DatagramRecvError::warning(IoError(
                IoErrorKind::PermissionDenied,
                fmt::format("dropped a datagram from {} without a udp association", to_string(got.origin.address))));
        }
        // Clamps the reported length to the buffer, so the parse never reads past the caller's
        // memory.
        const std::size_t n = got.len <= buf.size() ? got.len : buf.size();
        auto header = parse_udp_header(std::span<const std::uint8_t>(buf.data(), n));
        if (!header) throw DatagramRecvError::warning(std::move(header.error()));
        // Example: a 100-byte datagram whose target is IPv4 has a 10-byte header (3 fixed bytes,
        // the type, 4 address bytes and a 2-byte port), which leaves 90 payload bytes.
        const std::size_t payload = n - header->size;
        // The source and destination ranges overlap inside one buffer, so memmove is needed, not
        // memcpy. An empty payload moves nothing.
        if (payload > 0) std::memmove(buf.data(), buf.data() + header->size, payload);
        // The sender's address comes back as the origin, and the target parsed from the header
        // comes back as the destination.
        co_return InboundDatagramRecv{payload, std::move(got.origin), std::move(header->address)};
    }

private:
    AnyInboundDatagramRecvHalf inner_;
    std::shared_ptr<const UdpAssociations> associations_;
};

// Send half: it builds the header plus the payload in a member vector and sends them as one
// datagram.
class SendHalf final : public InboundDatagramSendHalf {
public:
    explicit SendHalf(AnyInboundDatagramSendHalf inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& source,
                                         const SocketAddr& destination) override {
        // One task sends at a time, so one packet buffer serves every reply.
        packet_.clear();
        // The header is written before the payload, so the inner socket's count covers both.
        write_udp_header(packet_, source);
        packet_.insert(packet_.end(), payload.begin(), payload.end());
        co_return co_await inner_->send_to(ConstBytes(packet_.data(), packet_.size()), source, destination);
    }

    asio::awaitable<void> close() override { co_await inner_->close(); }

private:
    AnyInboundDatagramSendHalf inner_;
    // Cleared on every send but not shrunk, so its capacity settles at the largest reply sent so
    // far.
    std::vector<std::uint8_t> packet_;
};

}  // namespace

// Consumes the object: the association table moves into the receive half, because the send half
// never checks senders.
InboundDatagramHalves SocksInboundDatagram::split() && {
    auto inner = proxy::split(std::move(inner_));
    return {std::make_unique<RecvHalf>(std::move(inner.recv), std::move(associations_)),
            std::make_unique<SendHalf>(std::move(inner.send))};
}

// Hands over the inner socket's descriptor; the association table is not carried along.
OwnedFd SocksInboundDatagram::into_std() && {
    return std::move(*inner_).into_std();
}

asio::awaitable<InboundTransport> SocksInboundDatagramHandler::handle(AnyInboundDatagram datagram) const {
    // Gives every datagram socket the handler's table and no session.
    co_return InboundDatagramItem{std::make_unique<SocksInboundDatagram>(std::move(datagram), associations_),
                                  std::nullopt};
}

AnyInboundHandler make_socks_inbound_handler(std::string tag) {
    // Both handlers hold this one table, so it lives as long as the longer-lived of the two.
    auto associations = std::make_shared<UdpAssociations>();
    return InboundHandler::create(std::move(tag), std::make_shared<const SocksInboundStreamHandler>(associations),
                                  std::make_shared<const SocksInboundDatagramHandler>(associations));
}

}  // namespace tarn::proxy::socks::inbound
