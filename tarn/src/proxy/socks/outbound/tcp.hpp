#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/async/handshake_limit.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::socks::outbound {

// The stream part of the "socks" outbound: CONNECT through a SOCKS5 server, without authentication.
class SocksOutboundStreamHandler final : public OutboundStreamHandler {
public:
    SocksOutboundStreamHandler(std::string address, std::uint16_t port,
                               std::chrono::steady_clock::duration handshake_timeout = async::kHandshakeTimeout)
        : address_(std::move(address)), port_(port), handshake_timeout_(handshake_timeout) {}

    // A TCP stream to the server.
    std::optional<OutboundConnect> connect_addr() const override;

    // Negotiates CONNECT to the session's destination over `stream` (the server, or whatever the actor
    // before this one in a chain produced) and returns the same stream, which from then on carries the
    // session's bytes. A destination name is sent as a name. Throws IoError other: "invalid input"
    // without a stream, else the negotiation's text (client.hpp); TimedOut "socks5 handshake timed out"
    // when the server has not finished its replies within the handshake time limit.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string address_;
    std::uint16_t port_;
    std::chrono::steady_clock::duration handshake_timeout_;
};

}  // namespace tarn::proxy::socks::outbound
