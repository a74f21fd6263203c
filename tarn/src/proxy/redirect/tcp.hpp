#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/handler.hpp"

namespace tarn::proxy::redirect {

// The stream part of "redirect": every session is carried to one fixed address and port, whatever its
// destination. The address may be a host name: the dialer resolves it.
class TcpHandler final : public OutboundStreamHandler {
public:
    TcpHandler(std::string address, std::uint16_t port) : address_(std::move(address)), port_(port) {}

    std::optional<OutboundConnect> connect_addr() const override {
        return OutboundConnect::proxy(Network::Tcp, address_, port_);
    }
    // The given stream, unchanged; IoError other "invalid input" without one.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

private:
    std::string address_;
    std::uint16_t port_;
};

}  // namespace tarn::proxy::redirect
