#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "proxy/inbound.hpp"
#include "proxy/socks/inbound/associations.hpp"

// The SOCKS5 server's UDP side: the inbound's bound UDP socket, wrapped so that every datagram carries
// the SOCKS5 UDP header (proxy/socks/inbound/udp_codec.hpp): the client's target on the way in, the
// reply's origin on the way out. With a table of associations it serves only clients whose address has
// a UDP ASSOCIATE open on the inbound's TCP side.
namespace tarn::proxy::socks::inbound {

// Halves:
// - receive: one datagram from a client, its header taken off: the payload is moved to the start of
//   the caller's buffer and the target comes back as the destination. A datagram whose header is short,
//   malformed or a fragment, or whose sender has no association, is dropped with a DatagramRecvError
//   Warning ("Short message", "Parse target address failed: ...", "fragmented datagram dropped (frag
//   N)", "dropped a datagram from ADDR without a udp association"); the inner socket's
//   errors pass through unchanged (a failed receive of the plain socket is Fatal). A datagram is
//   received whole or not at all, header included.
// - send: 00 00 00, the reply's source in the port-last layout, then the payload, as one datagram to the
//   client; the inner socket's result (its count includes the header).
class SocksInboundDatagram final : public InboundDatagram {
public:
    // Without a table of associations every sender is served.
    explicit SocksInboundDatagram(AnyInboundDatagram inner,
                                  std::shared_ptr<const UdpAssociations> associations = nullptr)
        : inner_(std::move(inner)), associations_(std::move(associations)) {}

    InboundDatagramHalves split() && override;
    OwnedFd into_std() && override;

private:
    AnyInboundDatagram inner_;
    std::shared_ptr<const UdpAssociations> associations_;
};

// Wraps the listener's socket in a SocksInboundDatagram; the result carries no Session (the NAT table
// makes one per client).
class SocksInboundDatagramHandler final : public InboundDatagramHandler {
public:
    explicit SocksInboundDatagramHandler(std::shared_ptr<const UdpAssociations> associations = nullptr)
        : associations_(std::move(associations)) {}

    asio::awaitable<InboundTransport> handle(AnyInboundDatagram datagram) const override;

private:
    std::shared_ptr<const UdpAssociations> associations_;
};

// The handler record of a "socks" inbound: the stream part and the datagram part, sharing one table of
// UDP associations.
AnyInboundHandler make_socks_inbound_handler(std::string tag);

}  // namespace tarn::proxy::socks::inbound
