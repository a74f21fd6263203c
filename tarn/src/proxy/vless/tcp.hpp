#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"
#include "proxy/vless/codec.hpp"

namespace tarn::proxy::vless {

// Writes the request (codec.hpp) for `destination` over `stream`, dialing the server through `dns`
// first when `stream` is null, and returns the stream, over which the request leaves in one write with
// the first payload or packet (io::hold_header). Throws IoError other "parse uuid failed: ..." (before
// anything is dialled or written), or the dialer's errors; the stream's write error comes with that
// write.
asio::awaitable<AnyStream> open_vless(const SocksAddr& destination, AnyStream stream, const std::string& uuid,
                                      Command command, const ResolverPtr& dns, const std::string& address,
                                      std::uint16_t port);

// The stream part of the "vless" outbound.
class VlessTcpHandler final : public OutboundStreamHandler {
public:
    VlessTcpHandler(std::string address, std::string uuid, ResolverPtr dns, std::uint16_t port)
        : address_(std::move(address)), uuid_(std::move(uuid)), dns_(std::move(dns)), port_(port) {}

    // A TCP stream to the server.
    std::optional<OutboundConnect> connect_addr() const override;
    // Sends the request and returns the stream; without a stream it dials the server itself. The
    // server's response header is checked on the first read: other "invalid vless version: V" or
    // "unsupport vless addons: N", UnexpectedEof "early eof" when the stream ends inside it.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string address_;
    std::string uuid_;
    ResolverPtr dns_;
    std::uint16_t port_;
};

}  // namespace tarn::proxy::vless
