/*
 * Runs a chain's actors one after another over a single stream, each actor wrapping the stream the
 * one before it returned. Every hop's session is pointed at what the next actor needs connected.
 * Resolution is applied to a copy that actor_for builds once per session.
 */
#include "proxy/chain/tcp.hpp"

#include "common/io_error.hpp"
#include "proxy/chain/hops.hpp"

namespace tarn::proxy::chain {

std::optional<OutboundConnect> TcpHandler::connect_addr() const {
    return stream_next_connect_addr(actors_, 0);
}

asio::awaitable<AnyStream> TcpHandler::handle(const Session& sess, AnyStream stream) const {
    // With no actors the caller's stream is passed through unchanged, so a null stream leaves
    // nothing to return.
    if (actors_.empty()) {
        if (!stream) throw IoError::other("chain tcp invalid input");
        co_return stream;
    }
    // Every hop is checked before the first one runs, so a chain that cannot be carried out sends
    // nothing to any of its servers.
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        const OutboundStreamHandler& part = actors_[i]->stream();
        // The first actor may dial on its own, because it is handed what the caller connected for
        // it.
        if (i > 0 && part.dials_own_connection()) throw misplaced_actor(tag_, *actors_[i]);
    }
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        // For the last actor, i + 1 is past the end, and hop_session is given what
        // stream_next_connect_addr returns there.
        const Session hop = hop_session(sess, stream_next_connect_addr(actors_, i + 1));
        AnyStream out = co_await actors_[i]->stream_part()->handle(hop, std::move(stream));
        // The stream moved into the actor is replaced by the one it returned, which the next actor
        // then wraps.
        stream = std::move(out);
    }
    co_return stream;
}

AnyOutboundHandler TcpHandler::actor_for(const Session& sess) const {
    // A copy that was already resolved returns null, so one session is resolved only once.
    if (resolution_ == Resolution::Resolved) return nullptr;
    auto resolved = resolve_actors(actors_, sess, false);
    if (!resolved) return nullptr;
    return resolved_chain(tag_, std::move(*resolved));
}

bool TcpHandler::dials_own_connection() const {
    const auto* first = actors_.empty() ? nullptr : actors_.front()->stream_part();
    return first && first->dials_own_connection();
}

}  // namespace tarn::proxy::chain
