#pragma once

#include <optional>

#include "proxy/handler.hpp"

namespace tarn::proxy::direct {

// The datagram part of "direct": the caller opens a plain UDP socket that sends to any address, and
// the session's packets go through it as they are.
class UdpHandler final : public OutboundDatagramHandler {
public:
    std::optional<OutboundConnect> connect_addr() const override { return OutboundConnect::direct(); }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }
    // The given datagram socket, unchanged; IoError other "invalid input" for a stream or nothing.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;
};

}  // namespace tarn::proxy::direct
