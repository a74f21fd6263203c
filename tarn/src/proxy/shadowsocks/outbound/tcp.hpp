#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/io_error.hpp"
#include "proxy/handler.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"

namespace tarn::proxy::shadowsocks {

// The stream part of the "shadowsocks" outbound: the connection to the server becomes a
// ShadowsocksStream whose first chunk is the session's destination.
class ShadowsocksTcpHandler final : public OutboundStreamHandler {
public:
    // Built without checks: a method outside the cipher table fails each session instead.
    ShadowsocksTcpHandler(std::string address, std::string method, std::string password, std::uint16_t port);

    // Proxy over TCP to the server.
    std::optional<OutboundConnect> connect_addr() const override;

    // Writes the destination (SOCKS5 form, port last) as a chunk of its own, after the salt, and
    // returns the stream; reads nothing. The salt and that chunk leave in one write with the first
    // payload's chunks (io::hold_header). Throws IoError: other "invalid input" without a stream; other
    // "create AEAD cipher failed: unsupported cipher: METHOD"; the write's error comes with that write.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string address_;
    std::string method_;
    std::uint16_t port_;
    // The method's algorithm and the password's master key, made once here.
    std::expected<CipherKey, std::string> key_;
};

// What each session of an outbound whose method is not in the cipher table fails with: other "create
// AEAD cipher failed: " followed by the lookup's error.
IoError cipher_error(const std::string& lookup_error);

}  // namespace tarn::proxy::shadowsocks
