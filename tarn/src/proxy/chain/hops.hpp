#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "proxy/handler.hpp"

// What the two parts of a chain share: the queries over the actors that say what each hop connects
// to, the session each actor is given, and the per-session copy of a chain whose actors choose one of
// their own actors per session (select, static).
namespace tarn::proxy::chain {

using Actors = std::vector<AnyOutboundHandler>;

// What the stream side needs connected from position `start` on: for each actor in turn its stream
// part's answer (its datagram part's when it has no stream part; an actor with neither is passed
// over), skipping Next. The first other answer (Proxy, Direct or none) is the result; none when the
// actors run out.
std::optional<OutboundConnect> stream_next_connect_addr(const Actors& actors, std::size_t start);

// Whether every actor from `start` on carries datagrams over a datagram socket (a datagram part of
// type Unreliable); true for an empty range.
bool is_unreliable_from(const Actors& actors, std::size_t start);

// As stream_next_connect_addr for the datagram side: an actor's datagram part answers when every actor
// after `start` is unreliable (is_unreliable_from(start + 1), computed once), else its stream part.
std::optional<OutboundConnect> datagram_next_connect_addr(const Actors& actors, std::size_t start);

// The session an actor is given: a copy of `sess` whose destination is the next hop's server when
// `next` is Proxy, so that the actor asks its server for the next hop; the session's own destination
// otherwise (Direct, none) or when the server's name cannot be a destination (256 bytes or more).
Session hop_session(const Session& sess, const std::optional<OutboundConnect>& next);

// One hop of a datagram chain: which part of the actor runs and what it is handed (none: nothing).
// A datagram part's result fills the datagram slot, a stream part's the stream slot.
struct DatagramStep {
    bool datagram_part = false;
    std::optional<OutboundTransportKind> input;
};

// The hops of a datagram chain whose caller gave a transport of kind `given` (none: nothing).
// Actors are run on a stream for as long as a later actor needs a stream; from the point where every
// remaining actor carries datagrams over a socket, datagram parts take over. `produces_datagram` says
// whether the datagram slot holds a datagram after the last hop.
struct DatagramPlan {
    std::vector<DatagramStep> steps;
    bool produces_datagram = false;
};
DatagramPlan plan_datagram_hops(const Actors& actors, std::optional<OutboundTransportKind> given);

// The error of an actor after the first that dials its own connection: it would leave out every hop
// before it.
IoError misplaced_actor(std::string_view chain_tag, const OutboundHandler& actor);

// The actors of a chain as one session sees them: each actor that picks one of its own actors per
// session (select, static, a nested chain) replaced by what it picks, through the datagram part for
// the datagram side (the stream part for an actor without one). None when no actor picks anything, so
// the chain serves the session as it is.
std::optional<Actors> resolve_actors(const Actors& actors, const Session& sess, bool datagram_side);

// A chain record over actors resolved for one session; its parts pick nothing any more.
AnyOutboundHandler resolved_chain(const std::string& tag, Actors actors);

}  // namespace tarn::proxy::chain
