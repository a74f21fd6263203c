/*
 * Builds a session's datagram transport from a chain of actors, using two slots, a stream and a
 * datagram. plan_datagram_hops decides, from the caller's transport kind, which slot each actor
 * reads and whether it runs its datagram or its stream part. Every step is checked first: a
 * misplaced dialing actor or a plan that yields no datagram throws before any actor runs. Then
 * each actor consumes its slot and refills the slot its part produces, and the datagram slot after
 * the last actor is returned.
 */
#include "proxy/chain/udp.hpp"

#include "common/io_error.hpp"
#include "proxy/chain/hops.hpp"

namespace tarn::proxy::chain {

std::optional<OutboundConnect> UdpHandler::connect_addr() const {
    return datagram_next_connect_addr(actors_, 0);
}

DatagramTransportType UdpHandler::transport_type() const {
    // Without actors, or when the first actor has no datagram part, the type is Unknown.
    const auto* first = actors_.empty() ? nullptr : actors_.front()->datagram_part();
    return first ? first->transport_type() : DatagramTransportType::Unknown;
}

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    using Kind = OutboundTransportKind;
    AnyStream stream;
    AnyOutboundDatagram datagram;
    std::optional<Kind> given;
    if (transport) {
        // The variant's index is read as its kind, matching the emplaces below: index 0 is a
        // stream and index 1 a datagram.
        given = static_cast<Kind>(transport->index());
        if (auto* s = std::get_if<AnyStream>(&*transport)) {
            stream = std::move(*s);
        } else {
            datagram = std::move(std::get<AnyOutboundDatagram>(*transport));
        }
        transport.reset();
    }

    // Every hop is checked before the first one runs, so a chain that cannot be carried out sends
    // nothing to any of its servers.
    const DatagramPlan plan = plan_datagram_hops(actors_, given);
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        const DatagramStep& step = plan.steps[i];
        const OutboundHandler& a = *actors_[i];
        // A datagram step with no input counts as not dialing. Otherwise the part is asked, given
        // the kind of input the plan hands it; a stream step asks the actor's stream part.
        const bool dials = step.datagram_part ? step.input && a.datagram_part()->dials_own_connection(*step.input)
                                              : a.stream().dials_own_connection();
        if (i > 0 && dials) throw misplaced_actor(tag_, a);
    }
    // This check also runs before any actor runs, so a chain ending on a stream fails without
    // contacting a server.
    if (!plan.produces_datagram) throw IoError::other("no datagram");

    for (std::size_t i = 0; i < actors_.size(); ++i) {
        const DatagramStep& step = plan.steps[i];
        const Session hop = hop_session(sess, datagram_next_connect_addr(actors_, i + 1));
        if (step.datagram_part) {
            std::optional<OutboundTransport> in;
            // When the plan gives this step no input, `in` stays empty and the actor's datagram
            // part gets no transport.
            if (step.input == Kind::Datagram) {
                in.emplace(std::in_place_index<1>, std::move(datagram));
            } else if (step.input == Kind::Stream) {
                in.emplace(std::in_place_index<0>, std::move(stream));
            }
            AnyOutboundDatagram out = co_await actors_[i]->datagram_part()->handle(hop, std::move(in));
            // Each datagram actor's result refills the datagram slot, which the next datagram step
            // with Datagram input takes.
            datagram = std::move(out);
        } else {
            AnyStream out = co_await actors_[i]->stream_part()->handle(hop, std::move(stream));
            // Stream steps take and refill only the stream slot; a later datagram step with Stream
            // input consumes what they built.
            stream = std::move(out);
        }
    }
    co_return datagram;
}

AnyOutboundHandler UdpHandler::actor_for(const Session& sess) const {
    if (resolution_ == Resolution::Resolved) return nullptr;
    // true asks resolve_actors to resolve through the datagram part; the stream part passes false
    // here.
    auto resolved = resolve_actors(actors_, sess, true);
    if (!resolved) return nullptr;
    return resolved_chain(tag_, std::move(*resolved));
}

bool UdpHandler::dials_own_connection(OutboundTransportKind given) const {
    // An empty chain never dials, and the guard keeps steps.front() off an empty plan.
    if (actors_.empty()) return false;
    // Only the first step matters, because the first actor is the only one handed the caller's
    // transport.
    const DatagramStep step = plan_datagram_hops(actors_, given).steps.front();
    const OutboundHandler& first = *actors_.front();
    if (step.datagram_part) return step.input && first.datagram_part()->dials_own_connection(*step.input);
    return first.stream_part() && first.stream_part()->dials_own_connection();
}

}  // namespace tarn::proxy::chain
