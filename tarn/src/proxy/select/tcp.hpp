#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/select/cell.hpp"

namespace tarn::proxy::select {

// The stream part of "select": every session goes to the actor selected at its start (the selection is
// changed from outside through the outbound's OutboundSelector).
//
// A session's actor is chosen once, by actor_for: callers resolve the session first
// (resolve_stream_handler) and then connect and handle through that actor, so a selection that changes
// in between cannot send one actor's protocol to another actor's server. connect_addr and handle below
// serve callers that use the part directly; each reads the selection afresh.
class TcpHandler final : public OutboundStreamHandler {
public:
    // `actors` is not empty.
    TcpHandler(std::vector<AnyOutboundHandler> actors, std::shared_ptr<const SelectedCell> selected)
        : actors_(std::move(actors)), selected_(std::move(selected)) {}

    // The selected actor's stream part's answer, else its datagram part's, else none.
    std::optional<OutboundConnect> connect_addr() const override;
    // Hands the session to the selected actor's stream part; that actor's "no tcp handler" without one.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;
    AnyOutboundHandler actor_for(const Session& sess) const override;

private:
    std::vector<AnyOutboundHandler> actors_;
    std::shared_ptr<const SelectedCell> selected_;
};

}  // namespace tarn::proxy::select
