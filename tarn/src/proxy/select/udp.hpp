#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/select/cell.hpp"

namespace tarn::proxy::select {

// The datagram part of "select"; see TcpHandler for how a session's actor is chosen.
class UdpHandler final : public OutboundDatagramHandler {
public:
    // `actors` is not empty.
    UdpHandler(std::vector<AnyOutboundHandler> actors, std::shared_ptr<const SelectedCell> selected)
        : actors_(std::move(actors)), selected_(std::move(selected)) {}

    // The selected actor's datagram part's answer, else its stream part's, else none.
    std::optional<OutboundConnect> connect_addr() const override;
    // The selected actor's datagram part's transport type; Unknown when it has none.
    DatagramTransportType transport_type() const override;
    // Hands the session to the selected actor's datagram part; that actor's "no udp handler" without one.
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> transport) const override;
    AnyOutboundHandler actor_for(const Session& sess) const override;

private:
    std::vector<AnyOutboundHandler> actors_;
    std::shared_ptr<const SelectedCell> selected_;
};

}  // namespace tarn::proxy::select
