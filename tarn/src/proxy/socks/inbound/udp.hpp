#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/inbound.hpp"

// The SOCKS5 server's UDP side: the inbound's bound UDP socket, wrapped so that every datagram carries
// the SOCKS5 UDP header (proxy/socks/inbound/udp_codec.hpp): the client's target on the way in, the
// reply's origin on the way out. The socket serves every client that sends to it, with or without an
// open UDP ASSOCIATE.
namespace tarn::proxy::socks::inbound {

// Halves:
// - receive: one datagram from a client, its header taken off: the payload is moved to the start of
//   the caller's buffer and the target comes back as the destination. A datagram whose header is short,
//   malformed or a fragment is dropped with a DatagramRecvError Warning ("Short message",
//   "Parse target address failed: ...", "fragmented datagram dropped (frag N)"); the inner socket's
//   errors pass through unchanged (a failed receive of the plain socket is Fatal). A datagram is
//   received whole or not at all, header included.
// - send: 00 00 00, the reply's source in the port-last layout, then the payload, as one datagram to the
//   client; the inner socket's result (its count includes the header).
class SocksInboundDatagram final : public InboundDatagram {
public:
    explicit SocksInboundDatagram(AnyInboundDatagram inner) : inner_(std::move(inner)) {}

    InboundDatagramHalves split() && override;
    OwnedFd into_std() && override;

private:
    AnyInboundDatagram inner_;
};

// Wraps the listener's socket in a SocksInboundDatagram; the result carries no Session (the NAT table
// makes one per client).
class SocksInboundDatagramHandler final : public InboundDatagramHandler {
public:
    asio::awaitable<InboundTransport> handle(AnyInboundDatagram datagram) const override;
};

}  // namespace tarn::proxy::socks::inbound
