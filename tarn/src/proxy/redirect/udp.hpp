#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/io/datagram.hpp"
#include "common/net.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::redirect {

// The datagram part of "redirect": every packet of a session goes to the fixed target, and every reply
// is reported to the client as coming from the destination the client addressed, so the redirection
// stays hidden. The target must be an IP address (the packets are sent without a lookup).
class UdpHandler final : public OutboundDatagramHandler {
public:
    UdpHandler(std::string address, std::uint16_t port);

    std::optional<OutboundConnect> connect_addr() const override {
        return OutboundConnect::proxy(Network::Udp, address_, port_);
    }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }
    // Wraps the given datagram socket in a RedirectDatagram for the session's destination. IoError other:
    // "invalid input" for a stream or nothing; "parse IpAddr failed: invalid IP address syntax" when the
    // configured address is not an IP address (IPv6 without brackets); the transport is released.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
    std::optional<SocketAddr> target_;  // the address parsed once, when it is an IP address
};

// The datagram a redirect session uses: sends go to `target` whatever target the caller names, and
// replies are reported as coming from `destination`.
class RedirectDatagram final : public OutboundDatagram {
public:
    RedirectDatagram(AnyOutboundDatagram inner, SocksAddr destination, SocketAddr target)
        : inner_(std::move(inner)), destination_(std::move(destination)), target_(target) {}

    // Receive half: the inner half's datagram, reported from `destination`; its errors unchanged.
    // Send half: sends through the inner half to `target`; close closes the inner half.
    OutboundDatagramHalves split() && override;

private:
    AnyOutboundDatagram inner_;
    SocksAddr destination_;
    SocksAddr target_;
};

}  // namespace tarn::proxy::redirect
