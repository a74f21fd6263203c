#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/datagram.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::trojan {

// The datagram part of the "trojan" outbound: the whole UDP flow travels inside one stream to the
// server (in a conf line's chain, a TLS stream). Only the password's digest is kept.
class TrojanUdpHandler final : public OutboundDatagramHandler {
public:
    TrojanUdpHandler(std::string address, std::uint16_t port, std::string_view password);

    // A TCP stream to the server.
    std::optional<OutboundConnect> connect_addr() const override;
    DatagramTransportType transport_type() const override { return DatagramTransportType::Reliable; }

    // Prepares the request (command UDP, the session's destination) to go out in front of the first
    // packet; writes nothing. Throws IoError other "invalid input" unless the transport is a stream (a
    // datagram transport is released).
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
    std::string digest_;
};

// The UDP flow of one session over its stream. Both halves share the stream, one reading and one
// writing, so they must run on one strand (the NAT session's tasks do); the stream is closed when both
// are gone.
//
// send_to writes one packet (with the request in front of the first one) as one buffer and returns the
// payload length; a payload above 65535 bytes is refused with InvalidInput "datagram too large" and
// the half stays usable; a write error is the stream's (the flow is then over). close shuts the
// stream's write side; replies can still arrive.
//
// recv_from returns the next packet's payload and its source: the session's destination when that is a
// domain name, else the address in the packet. A packet longer than the caller's buffer is consumed and
// reported as a DatagramRecvError Warning, interrupted "Small buffer"; the next packet comes intact. A
// malformed packet head or the end of the stream (UnexpectedEof "early eof") is Fatal.
class TrojanDatagram final : public OutboundDatagram {
public:
    TrojanDatagram(AnyStream stream, std::optional<SocksAddr> destination, std::vector<std::uint8_t> head)
        : stream_(std::move(stream)), destination_(std::move(destination)), head_(std::move(head)) {}

    OutboundDatagramHalves split() && override;

private:
    AnyStream stream_;
    std::optional<SocksAddr> destination_;
    std::vector<std::uint8_t> head_;
};

}  // namespace tarn::proxy::trojan
