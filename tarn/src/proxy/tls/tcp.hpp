#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/tls/client.hpp"

namespace tarn::proxy::tls {

// The stream part of the "tls" outbound: wraps the stream of the actor under it (a TCP connection, a
// WebSocket, an amux stream) in a TLS client session. It dials nothing itself. It has no datagram part.
class TlsTcpHandler final : public OutboundStreamHandler {
public:
    // `server_name` may be empty (the session's destination host is then used); `certificate_file`
    // absent means the system's CA bundle. The file is read here. Errors: make_client_config's.
    [[nodiscard]] static std::expected<std::unique_ptr<TlsTcpHandler>, IoError> create(
        std::string server_name, const std::vector<std::string>& alpn,
        const std::optional<std::string>& certificate_file);

    // Next: the stream of the actor under it in a chain.
    std::optional<OutboundConnect> connect_addr() const override;

    // The name is the configured server name, else the host of the session's destination (in a chain,
    // the proxy server the next dialling actor reaches), logged at trace as "wrapping tls with name NAME".
    // Throws IoError other "invalid tls input" without a stream, InvalidInput "invalid dnsname" when the
    // name is not a DNS name (an IP address among them; nothing is sent then), else connect's errors.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    TlsTcpHandler(std::string server_name, SharedTlsClientConfig config)
        : server_name_(std::move(server_name)), config_(std::move(config)) {}

    std::string server_name_;
    SharedTlsClientConfig config_;
};

}  // namespace tarn::proxy::tls
