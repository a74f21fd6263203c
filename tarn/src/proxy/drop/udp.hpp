#pragma once

#include <optional>

#include "proxy/handler.hpp"

namespace tarn::proxy::drop {

// The datagram part of "drop": it asks for no socket and refuses every session.
class UdpHandler final : public OutboundDatagramHandler {
public:
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }
    // Always IoError other "dropped"; a given transport is released.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;
};

}  // namespace tarn::proxy::drop
