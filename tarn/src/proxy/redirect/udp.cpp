/*
 * Sends a session's datagrams to one fixed IP target. UdpHandler parses its configured address
 * once; handle wraps the caller's datagram socket in a RedirectDatagram. Splitting it gives a send
 * half that ignores the caller's target and a receive half that rewrites each reply's source.
 * After split the halves share nothing: each owns one inner half and one address.
 */
#include "proxy/redirect/udp.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy::redirect {

namespace {

class RecvHalf final : public OutboundDatagramRecvHalf {
public:
    RecvHalf(AnyOutboundDatagramRecvHalf inner, SocksAddr destination)
        : inner_(std::move(inner)), destination_(std::move(destination)) {}

    asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
        auto got = co_await inner_->recv_from(buf);
        // Overwriting the source keeps the redirect hidden, since the client sees replies from the
        // address it asked for. The length and the inner half's errors pass through unchanged.
        got.from = destination_;
        co_return got;
    }

private:
    AnyOutboundDatagramRecvHalf inner_;
    SocksAddr destination_;
};

class SendHalf final : public OutboundDatagramSendHalf {
public:
    SendHalf(AnyOutboundDatagramSendHalf inner, SocksAddr target)
        : inner_(std::move(inner)), target_(std::move(target)) {}

    // The caller's target is ignored, so every packet goes to target_.
    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr&) override {
        co_return co_await inner_->send_to(payload, target_);
    }
    asio::awaitable<void> close() override { co_await inner_->close(); }

private:
    AnyOutboundDatagramSendHalf inner_;
    SocksAddr target_;
};

}  // namespace

UdpHandler::UdpHandler(std::string address, std::uint16_t port) : address_(std::move(address)), port_(port) {
    // A host name leaves target_ empty, so each session fails in handle instead of construction
    // failing here.
    if (auto ip = parse_ip(address_)) target_ = SocketAddr(*ip, port_);
}

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    AnyOutboundDatagram inner;
    if (transport) {
        if (auto* d = std::get_if<AnyOutboundDatagram>(&*transport)) inner = std::move(*d);
    }
    // Whatever transport was given, a stream included, is released before either error can be
    // thrown.
    transport.reset();
    if (!inner) throw IoError::other("invalid input");
    if (!target_) throw IoError::other("parse IpAddr failed: invalid IP address syntax");
    co_return std::make_unique<RedirectDatagram>(std::move(inner), sess.destination, *target_);
}

OutboundDatagramHalves RedirectDatagram::split() && {
    auto inner = tarn::split(std::move(inner_));
    return {std::make_unique<RecvHalf>(std::move(inner.recv), std::move(destination_)),
            std::make_unique<SendHalf>(std::move(inner.send), std::move(target_))};
}

}  // namespace tarn::proxy::redirect
