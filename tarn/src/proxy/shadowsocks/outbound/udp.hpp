#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "proxy/handler.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"

namespace tarn::proxy::shadowsocks {

// The datagram part of the "shadowsocks" outbound: packets sealed one by one over a UDP socket.
class ShadowsocksUdpHandler final : public OutboundDatagramHandler {
public:
    // Built without checks: a method outside the cipher table fails each session instead.
    ShadowsocksUdpHandler(std::string address, std::string method, std::string password, std::uint16_t port);

    // Proxy over UDP to the server: the caller hands over an unconnected UDP socket whose family
    // follows the server's address.
    std::optional<OutboundConnect> connect_addr() const override;
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }

    // A ShadowsocksDatagram over the given socket, sending to the server; replies of a session to a
    // name are reported as coming from that name. Throws IoError: "domain too long" for a server name
    // of 256 bytes or more; other "invalid ss input" without a datagram transport; other "create AEAD
    // cipher failed: unsupported cipher: METHOD".
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::string method_;
    std::uint16_t port_;
    std::expected<CipherKey, std::string> key_;
};

}  // namespace tarn::proxy::shadowsocks
