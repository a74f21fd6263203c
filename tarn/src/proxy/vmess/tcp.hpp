#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/handler.hpp"
#include "proxy/vmess/header.hpp"

namespace tarn::proxy::vmess {

class VmessStream;

// Writes the request header for `destination` over `stream` and gives the body stream, over which the
// header leaves in one write with the first chunk (io::hold_header). Throws IoError other "parse uuid
// failed: ...", "unsupported cipher: ...", "encode request header failed: ...", "new encryptor
// failed: ...", "new decryptor failed: ...", "invalid input" without a stream; the stream's write
// error comes with that write.
asio::awaitable<std::unique_ptr<VmessStream>> open_vmess(const SocksAddr& destination, AnyStream stream,
                                                         const std::string& uuid, const std::string& security,
                                                         Command command);

// The stream part of the "vmess" outbound.
class VmessTcpHandler final : public OutboundStreamHandler {
public:
    VmessTcpHandler(std::string address, std::string uuid, std::string security, std::uint16_t port)
        : address_(std::move(address)), uuid_(std::move(uuid)), security_(std::move(security)), port_(port) {}

    std::optional<OutboundConnect> connect_addr() const override;
    // Sends the request header (with the first chunk) and returns the body stream; the server's answer
    // is checked on the first read.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string address_;
    std::string uuid_;
    std::string security_;
    std::uint16_t port_;
};

}  // namespace tarn::proxy::vmess
