#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/handler.hpp"

namespace tarn::proxy::chain {

// Whether a chain's actors may still pick one of their own actors per session (as built), or were
// resolved for one session already (the copy actor_for makes).
enum class Resolution : std::uint8_t { AsBuilt, Resolved };

// The stream part of "chain": the actors stacked on one connection. The caller connects what the
// first hop needs (connect_addr); the first actor handles the session over that stream, each next
// actor over the stream the one before it returned, and the last actor's stream is the result. Each
// actor is told, as the session's destination, the server of the next hop that has one, so every layer
// asks its server for the right next address; the last is told the session's destination.
//
// An actor that dials its own connection (try-all, multiplexing) is only accepted first: after
// another actor it would leave out the hops before it, so the session fails, naming that actor, before
// any hop is handled. Nothing here writes a log line.
class TcpHandler final : public OutboundStreamHandler {
public:
    // `tag` is the chain's own, for its errors.
    TcpHandler(std::string tag, std::vector<AnyOutboundHandler> actors, Resolution resolution = Resolution::AsBuilt)
        : tag_(std::move(tag)), actors_(std::move(actors)), resolution_(resolution) {}

    // What the first hop needs connected (stream_next_connect_addr from position 0).
    std::optional<OutboundConnect> connect_addr() const override;
    // Throws IoError: "no tcp handler" for an actor without a stream part, the misplaced actor's error,
    // any actor's own error unchanged, "chain tcp invalid input" for no actors and no stream. The
    // checks come before the first actor runs.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;
    // A copy of the chain with every actor that picks per session (select, static, nested chains)
    // replaced by its pick; null when there is none, or for a copy.
    AnyOutboundHandler actor_for(const Session& sess) const override;
    // The first actor's answer: the chain hands it what it was given.
    bool dials_own_connection() const override;

    const std::vector<AnyOutboundHandler>& actors() const noexcept { return actors_; }

private:
    std::string tag_;
    std::vector<AnyOutboundHandler> actors_;
    Resolution resolution_;
};

}  // namespace tarn::proxy::chain
