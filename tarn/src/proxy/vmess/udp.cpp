/*
 * Carries a UDP flow inside one VMess stream. handle opens that stream with the UDP command for
 * the session's destination, and VmessDatagram owns it until split. split turns the owner into a
 * shared_ptr given to a receive half and a send half. Each received chunk becomes one datagram
 * reported as coming from that fixed destination, and each send becomes one chunk, whatever target
 * it names.
 */
#include "proxy/vmess/udp.hpp"

#include <cstring>
#include <variant>

#include "common/io_error.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/vmess/stream.hpp"
#include "proxy/vmess/tcp.hpp"

namespace tarn::proxy::vmess {

namespace {

class RecvHalf final : public OutboundDatagramRecvHalf {
public:
    RecvHalf(std::shared_ptr<VmessStream> stream, SocksAddr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}

    asio::awaitable<DatagramRecv> recv_from(MutableBytes out) override {
        std::optional<ConstBytes> chunk;
        try {
            // IoErrors from the stream, such as "crypto error" or "early eof" inside a chunk, end
            // the flow as fatal.
            chunk = co_await stream_->read_chunk();
        } catch (const IoError& e) {
            throw DatagramRecvError::fatal(e);
        }
        // No chunk means the end chunk came or the server closed between chunks; a datagram flow
        // cannot go on after that.
        if (!chunk) throw DatagramRecvError::fatal(IoError(IoErrorKind::UnexpectedEof, "early eof"));
        if (chunk->size() > out.size()) {
            // The chunk is already consumed from the stream, so only this datagram is lost and the
            // flow can go on.
            throw DatagramRecvError::warning(IoError(IoErrorKind::Interrupted, "Small buffer"));
        }
        std::memcpy(out.data(), chunk->data(), chunk->size());
        co_return DatagramRecv{chunk->size(), destination_.clone()};
    }

private:
    std::shared_ptr<VmessStream> stream_;
    SocksAddr destination_;
};

class SendHalf final : public OutboundDatagramSendHalf {
public:
    explicit SendHalf(std::shared_ptr<VmessStream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr&) override {
        // The size check comes before the empty check, so an oversized payload is refused even
        // though nothing would be sent for an empty one.
        if (payload.size() > kMaxSurePayload) throw IoError(IoErrorKind::InvalidInput, "datagram too large");
        if (payload.empty()) co_return 0;
        const std::size_t n = co_await stream_->write(payload);
        co_return n;
    }

    // Shutting the shared stream affects the receive half too, since both use the same
    // VmessStream.
    asio::awaitable<void> close() override { co_await stream_->shutdown(); }

private:
    std::shared_ptr<VmessStream> stream_;
};

}  // namespace

std::optional<OutboundConnect> VmessUdpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyOutboundDatagram> VmessUdpHandler::handle(const Session& sess,
                                                             std::optional<OutboundTransport> transport) const {
    AnyStream stream;
    // Any transport other than a stream leaves `stream` empty, and open_vmess then fails with
    // "invalid input" after its setting checks.
    if (transport && std::holds_alternative<AnyStream>(*transport)) stream = std::move(std::get<AnyStream>(*transport));
    transport.reset();
    auto s = co_await open_vmess(sess.destination, std::move(stream), uuid_, security_, Command::Udp);
    co_return std::make_unique<VmessDatagram>(std::move(s), sess.destination.clone());
}

VmessDatagram::VmessDatagram(std::unique_ptr<VmessStream> stream, SocksAddr destination)
    : stream_(std::move(stream)), destination_(std::move(destination)) {}

VmessDatagram::~VmessDatagram() = default;

OutboundDatagramHalves VmessDatagram::split() && {
    // The stream is closed only when the last of the two halves releases it.
    std::shared_ptr<VmessStream> shared(std::move(stream_));
    // Both members are moved out, which is why split may only be called on an rvalue
    // VmessDatagram.
    return {std::make_unique<RecvHalf>(shared, std::move(destination_)), std::make_unique<SendHalf>(std::move(shared))};
}

}  // namespace tarn::proxy::vmess
