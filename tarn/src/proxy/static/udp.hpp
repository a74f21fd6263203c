#pragma once

#include <optional>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/static/picker.hpp"

namespace tarn::proxy::static_ {

// The datagram part of "static"; see TcpHandler for how a session's actor is chosen. It has its own
// position, apart from the stream part's.
class UdpHandler final : public OutboundDatagramHandler {
public:
    // `actors` is not empty; `start` is the first session's position.
    UdpHandler(std::vector<AnyOutboundHandler> actors, Method method, std::size_t start, RandomIndex random)
        : picker_(std::move(actors), method, start, std::move(random)) {}

    // The next actor's datagram part's answer, else its stream part's, else none.
    std::optional<OutboundConnect> connect_addr() const override;
    // The next actor's datagram part's transport type; Unknown when it has none.
    DatagramTransportType transport_type() const override;
    // Hands the session to the next actor's datagram part, unchanged both ways; that actor's "no udp
    // handler" without one (the given transport is released).
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;
    AnyOutboundHandler actor_for(const Session& sess) const override;

private:
    Picker picker_;
};

}  // namespace tarn::proxy::static_
