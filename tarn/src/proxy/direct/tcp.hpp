#pragma once

#include <optional>

#include "proxy/handler.hpp"

namespace tarn::proxy::direct {

// The stream part of "direct": the caller connects straight to the session's destination and the
// session's bytes go over that connection as they are.
class TcpHandler final : public OutboundStreamHandler {
public:
    std::optional<OutboundConnect> connect_addr() const override { return OutboundConnect::direct(); }
    // The given stream, unchanged; IoError other "invalid input" without one.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;
};

}  // namespace tarn::proxy::direct
