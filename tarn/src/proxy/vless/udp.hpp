#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/io/datagram.hpp"
#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy::vless {

// The datagram part of the "vless" outbound: the UDP flow travels inside one stream to the server, each
// packet behind its 2-byte length, both ways.
class VlessUdpHandler final : public OutboundDatagramHandler {
public:
    VlessUdpHandler(std::string address, std::string uuid, ResolverPtr dns, std::uint16_t port)
        : address_(std::move(address)), uuid_(std::move(uuid)), dns_(std::move(dns)), port_(port) {}

    // A TCP stream to the server.
    std::optional<OutboundConnect> connect_addr() const override;
    DatagramTransportType transport_type() const override { return DatagramTransportType::Reliable; }
    // It dials its server itself when it is given a datagram socket.
    bool dials_own_connection(OutboundTransportKind given) const override {
        return given == OutboundTransportKind::Datagram;
    }

    // Sends the request (command UDP, the session's destination) over the stream transport; without
    // one (nothing, or a datagram socket, which is released) it dials the server itself. Errors: as
    // open_vless.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::string uuid_;
    ResolverPtr dns_;
    std::uint16_t port_;
};

// The halves share the stream, one reading and one writing, on the NAT session's strand (the stream is
// full duplex, so they need no lock); it is closed when both are gone.
//
// send_to writes the payload behind its length and returns the payload length, whatever target it is
// given (the server sends to the destination of the request). A payload above 65535 bytes is refused
// with InvalidInput "datagram too large" and the half stays usable. close shuts the stream's write side.
//
// recv_from checks the response header before the first packet (Fatal, other "invalid vless version:
// V" / "unsupport vless addons: N"), then gives one packet as one datagram from the session's
// destination (an IP address or a domain name alike). A packet longer than the caller's buffer is read
// off the stream and dropped, never handed out cut: a warning is logged and the receive fails with
// DatagramRecvError Warning, interrupted "Small buffer"; the next packet comes intact. The end of the
// stream is Fatal UnexpectedEof "early eof".
class VlessDatagram final : public OutboundDatagram {
public:
    VlessDatagram(AnyStream stream, SocksAddr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}
    OutboundDatagramHalves split() && override;

private:
    AnyStream stream_;
    SocksAddr destination_;
};

}  // namespace tarn::proxy::vless
