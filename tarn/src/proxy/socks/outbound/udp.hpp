#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io/datagram.hpp"
#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy::socks::outbound {

// The datagram part of the "socks" outbound: UDP ASSOCIATE through a SOCKS5 server, without
// authentication.
class SocksOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    SocksOutboundDatagramHandler(std::string address, std::uint16_t port, ResolverPtr dns)
        : address_(std::move(address)), port_(port), dns_(std::move(dns)) {}

    // An unconnected UDP socket (which handle does not use: it opens its own, once it knows the relay).
    std::optional<OutboundConnect> connect_addr() const override;
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }
    // The association dials its own control connection to the server, whatever it is handed.
    bool dials_own_connection(OutboundTransportKind) const override { return true; }

    // Dials the control connection to the server (new_tcp_stream: resolution, binding, dial order),
    // negotiates UDP ASSOCIATE on it and connects a local UDP socket to the relay the server names (see
    // resolve_relay), made by new_udp_socket_for_peer for the relay's address so that its family and
    // binding fit the relay. Releases the given transport. Throws IoError: the dial's or the socket's
    // error unchanged, the negotiation's text (client.hpp), the resolution's error, or the last connect
    // error.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
    ResolverPtr dns_;
};

// The addresses to try for the relay a server named, in order:
// - an IP address as it is, but the unspecified address (0.0.0.0 or ::) stands for the server's own
//   address `server`, as servers commonly answer when the relay is on the address the client reached;
// - a name through Asio's asynchronous resolver (the call never blocks the thread it runs on).
// Throws IoError: InvalidInput "could not resolve to any address" when there is none, the resolver's
// error as "lookup NAME failed: ERROR", other "invalid relay name" for a name with a NUL byte.
asio::awaitable<std::vector<SocketAddr>> resolve_relay(const SocksAddr& relay, const IpAddr& server);

// The datagram socket of one UDP association:
// - the local UDP socket, connected to the relay (so only the relay's datagrams are received);
// - the relay address as the server reported it;
// - the control connection, held open and never read or written: the association lives as long as it.
// split puts all three in one holder shared by the halves; the last half dropped closes them.
//
// Send half: send_to puts the UDP request header (the target's IP address and port) in front of the
// payload and sends both as one datagram, without copying the payload. It returns the bytes of that
// datagram, header included (10 more than the payload for an IPv4 target, 22 for IPv6). A target name fails with other
// "socks outbound does not support sending UDP packets to domain address" and sends nothing. close succeeds at once;
// the association stays.
//
// Receive half: recv_from receives one datagram, checks its header against the received length and
// copies the payload into the caller's buffer; the source is the header's address (a name stays a
// name). A malformed header or a payload longer than the buffer is a DatagramRecvError Warning (that
// datagram is dropped, the half stays usable); a failed receive is a Fatal one (kind other).
//
// The halves share the socket without a lock: one only sends, the other only receives, both with
// readiness waits and non-blocking calls, so they may run on two threads at the same time.
class SocksOutboundDatagram final : public OutboundDatagram {
public:
    SocksOutboundDatagram(asio::ip::udp::socket socket, SocksAddr relay, AnyStream control);

    const SocksAddr& relay() const noexcept { return relay_; }
    OutboundDatagramHalves split() && override;

private:
    asio::ip::udp::socket socket_;
    SocksAddr relay_;
    AnyStream control_;
};

}  // namespace tarn::proxy::socks::outbound
