#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>

#include "common/io/datagram.hpp"
#include "proxy/inbound.hpp"
#include "proxy/resolver.hpp"
#include "session/session.hpp"

// The plain UDP sockets: an outbound socket made by new_udp_socket (SimpleOutboundDatagram) and the
// listening socket of a network inbound (SimpleInboundDatagram).
//
// Both halves of a split socket share it. They use only readiness waits and non-blocking system calls
// on it, so the receiving and the sending half may run on two threads at the same time. A datagram is
// received whole or not at all: one longer than the caller's buffer is dropped (seen with MSG_TRUNC)
// and reported as a DatagramRecvError Warning; a failed receive is a Fatal one.
namespace tarn::proxy {

class SimpleOutboundDatagram final : public OutboundDatagram {
public:
    // `destination`: the session's destination when that is a domain name; replies are then reported
    // as coming from it, whatever address they came from.
    SimpleOutboundDatagram(asio::ip::udp::socket socket, std::optional<SocksAddr> destination, ResolverPtr dns)
        : socket_(std::move(socket)), destination_(std::move(destination)), dns_(std::move(dns)) {}

    // Receive half: recv_from reports the destination above, or the sender's address (an IPv4-mapped
    // IPv6 sender as its IPv4 address). Send half: send_to sends to an IP target as it is and to a
    // domain target at the first address the DNS client gives for it: other "lookup NAME failed: ERROR"
    // when the lookup fails, invalid input "could not resolve to any address" when it gives none. close
    // succeeds at once; the socket is closed when both halves are gone.
    OutboundDatagramHalves split() && override;

private:
    asio::ip::udp::socket socket_;
    std::optional<SocksAddr> destination_;
    ResolverPtr dns_;
};

class SimpleInboundDatagram final : public InboundDatagram {
public:
    explicit SimpleInboundDatagram(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

    // Receive half: the sender as the origin (no stream id) and "0.0.0.0:0" as the destination (a plain
    // socket does not know where the client meant its datagram to go). Send half: sends to
    // `destination`; `source` is not used.
    InboundDatagramHalves split() && override;
    OwnedFd into_std() && override;

private:
    asio::ip::udp::socket socket_;
};

// An IPv6 address that carries an IPv4 address (IPv4-mapped ::ffff:a.b.c.d, or IPv4-compatible
// ::a.b.c.d other than :: and ::1) as that IPv4 address; any other address unchanged.
SocketAddr unmap_v4(const SocketAddr& addr);

}  // namespace tarn::proxy
