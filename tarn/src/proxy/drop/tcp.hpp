#pragma once

#include <optional>

#include "proxy/handler.hpp"

namespace tarn::proxy::drop {

// The stream part of "drop": it asks for no connection and refuses every session.
class TcpHandler final : public OutboundStreamHandler {
public:
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    // Always IoError other "dropped"; a given stream is released.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;
};

}  // namespace tarn::proxy::drop
