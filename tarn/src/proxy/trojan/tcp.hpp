#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/handler.hpp"

namespace tarn::proxy::trojan {

// The stream part of the "trojan" outbound. Only the password's digest is kept.
class TrojanTcpHandler final : public OutboundStreamHandler {
public:
    TrojanTcpHandler(std::string address, std::uint16_t port, std::string_view password);

    // A TCP stream to the server (in a conf line's chain, with TLS over it).
    std::optional<OutboundConnect> connect_addr() const override;

    // Writes the request for the session's destination and returns a stream that from then on carries
    // the session's bytes both ways (the server sends no reply head; nothing is read here). The
    // request is held and leaves whole in one write with the first payload (io::hold_header). Throws
    // IoError other "invalid input" without a stream; the stream's write error comes with that write.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string address_;
    std::uint16_t port_;
    std::string digest_;
};

}  // namespace tarn::proxy::trojan
