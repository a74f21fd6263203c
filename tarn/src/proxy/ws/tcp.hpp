#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "proxy/handler.hpp"

namespace tarn::proxy::ws {

// How long the opening handshake (request written, reply read) may take.
inline constexpr std::chrono::seconds kWsHandshakeLimit{10};

// The stream part of the "ws" outbound: turns the stream of the actor under it (a TCP connection, a TLS
// stream) into a client WebSocket connection and returns the byte stream over it (make_ws_stream). It
// dials nothing itself and has no datagram part.
class WsTcpHandler final : public OutboundStreamHandler {
public:
    // `headers`: the configured request headers; the entry whose key is exactly "Host" names the host of
    // the URL and is not sent as a header of its own.
    WsTcpHandler(std::string path, std::map<std::string, std::string> headers,
                 std::chrono::steady_clock::duration handshake_limit = kWsHandshakeLimit)
        : path_(std::move(path)), headers_(std::move(headers)), handshake_limit_(handshake_limit) {}

    // Next: the stream of the actor under it in a chain.
    std::optional<OutboundConnect> connect_addr() const override;

    // The URL: "ws://" and the host (the "Host" entry, else the host of the session's destination, an
    // IPv6 address in brackets; in a chain the proxy server the next dialling actor reaches), with the
    // path resolved against it by
    // the WHATWG URL rules. Sends the upgrade request (handshake.hpp; user-agent HTTP_USER_AGENT) and
    // checks the reply.
    // Throws IoError: other "invalid input" without a stream; InvalidInput "invalid ws url: REASON" when
    // the host or the path do not make a URL (nothing is written); other "connect ws URL failed: REASON"
    // for a header that cannot be sent, a scheme other than ws and wss (nothing is written then), a
    // refused reply, or a failure or end of the stream during the handshake; TimedOut "connect ws URL
    // failed: handshake timed out" when it takes longer than the limit.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string path_;
    std::map<std::string, std::string> headers_;
    std::chrono::steady_clock::duration handshake_limit_;
};

}  // namespace tarn::proxy::ws
