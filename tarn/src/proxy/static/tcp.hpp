#pragma once

#include <optional>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/static/picker.hpp"

namespace tarn::proxy::static_ {

// The stream part of "static": each session goes to one actor, chosen by the part's method.
//
// A session's actor is chosen once, by actor_for: callers resolve the session first
// (resolve_stream_handler) and then connect and handle through that actor, so the transport opened
// for one actor is never handed to another. connect_addr and handle below serve callers that use the
// part directly: connect_addr answers for the actor the next session gets, and handle takes that actor.
class TcpHandler final : public OutboundStreamHandler {
public:
    // `actors` is not empty; `start` is the first session's position.
    TcpHandler(std::vector<AnyOutboundHandler> actors, Method method, std::size_t start, RandomIndex random)
        : picker_(std::move(actors), method, start, std::move(random)) {}

    // The next actor's stream part's answer, else its datagram part's, else none.
    std::optional<OutboundConnect> connect_addr() const override;
    // Hands the session to the next actor's stream part, unchanged both ways; that actor's "no tcp
    // handler" without one (the given stream is released).
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;
    AnyOutboundHandler actor_for(const Session& sess) const override;

private:
    Picker picker_;
};

}  // namespace tarn::proxy::static_
