/*
 * Answers, over a chain's actors, what each hop must connect to, which session each actor sees and
 * which part of it runs, for the chain's stream and datagram handlers. The two next-connect
 * queries share first_hop, which walks forward from a position and stops at the first answer that
 * is not Next. The datagram side chooses between an actor's parts with is_unreliable_from.
 * plan_datagram_hops walks the actors while tracking which slot, stream or datagram, holds a
 * transport. resolve_actors and resolved_chain build a chain whose actors are already fixed for
 * one session.
 */
#include "proxy/chain/hops.hpp"

#include <fmt/format.h>

#include "common/term_color.hpp"
#include "proxy/chain/tcp.hpp"
#include "proxy/chain/udp.hpp"

namespace tarn::proxy::chain {

namespace {

// The first answer from `start` on that is not Next; `answer` gives an actor's answer, or nothing to
// pass the actor over.
template <typename Answer>
std::optional<OutboundConnect> first_hop(const Actors& actors, std::size_t start, Answer answer) {
    for (std::size_t i = start; i < actors.size(); ++i) {
        const OutboundHandler& a = *actors[i];
        // An empty outer optional passes the actor over; an empty inner optional is a final answer
        // and ends the walk just as Proxy or Direct does.
        std::optional<std::optional<OutboundConnect>> got = answer(a);
        if (!got) continue;
        if (*got && (*got)->is_next()) continue;
        return std::move(*got);
    }
    return std::nullopt;
}

}  // namespace

std::optional<OutboundConnect> stream_next_connect_addr(const Actors& actors, std::size_t start) {
    return first_hop(actors, start, [](const OutboundHandler& a) -> std::optional<std::optional<OutboundConnect>> {
        if (const auto* p = a.stream_part()) return p->connect_addr();
        if (const auto* p = a.datagram_part()) return p->connect_addr();
        return std::nullopt;
    });
}

bool is_unreliable_from(const Actors& actors, std::size_t start) {
    for (std::size_t i = start; i < actors.size(); ++i) {
        const auto* p = actors[i]->datagram_part();
        if (!p || p->transport_type() != DatagramTransportType::Unreliable) return false;
    }
    return true;
}

std::optional<OutboundConnect> datagram_next_connect_addr(const Actors& actors, std::size_t start) {
    // Fixed once for `start`: every actor the walk reaches is judged by this same range, not by
    // the actors after its own position.
    const bool unreliable = is_unreliable_from(actors, start + 1);
    return first_hop(actors, start,
                     [unreliable](const OutboundHandler& a) -> std::optional<std::optional<OutboundConnect>> {
                         const auto* d = a.datagram_part();
                         // A datagram part that is not followed only by unreliable actors gives
                         // way to the stream part; an actor with nothing but such a datagram part
                         // is passed over.
                         if (d && unreliable) return d->connect_addr();
                         if (const auto* s = a.stream_part()) return s->connect_addr();
                         return std::nullopt;
                     });
}

Session hop_session(const Session& sess, const std::optional<OutboundConnect>& next) {
    Session copy = sess.clone();
    if (next && next->is_proxy()) {
        const auto& p = next->as_proxy();
        if (auto dest = SocksAddr::try_from_ref(p.address, p.port)) copy.destination = std::move(*dest);
    }
    return copy;
}

DatagramPlan plan_datagram_hops(const Actors& actors, std::optional<OutboundTransportKind> given) {
    using Kind = OutboundTransportKind;
    DatagramPlan plan;
    plan.steps.reserve(actors.size());
    bool stream = given == Kind::Stream;
    bool datagram = given == Kind::Datagram;
    // Example with given none, actors [A stream only, B unreliable datagram]: A gives {false,
    // none} and fills the stream slot; B gives {true, Stream}, so produces_datagram ends true.
    for (std::size_t i = 0; i < actors.size(); ++i) {
        DatagramStep step;
        if (actors[i]->datagram_part()) {
            if (datagram) {
                step = {true, Kind::Datagram};
            } else {
                const std::optional<Kind> input = stream ? std::optional(Kind::Stream) : std::nullopt;
                // The actor takes the stream as its input, so the slot empties; if its followers
                // are not all unreliable, its stream part runs instead and refills that slot.
                stream = false;
                step = {is_unreliable_from(actors, i + 1), input};
                if (!step.datagram_part) stream = true;
            }
            if (step.datagram_part) datagram = true;
        } else {
            step = {false, stream ? std::optional(Kind::Stream) : std::nullopt};
            stream = true;
        }
        plan.steps.push_back(step);
    }
    plan.produces_datagram = datagram;
    return plan;
}

IoError misplaced_actor(std::string_view chain_tag, const OutboundHandler& actor) {
    return IoError::other(fmt::format(
        "actor [{}] dials its own connection and can only be the first actor of chain [{}]", actor.tag(), chain_tag));
}

std::optional<Actors> resolve_actors(const Actors& actors, const Session& sess, bool datagram_side) {
    // Most chains hold no actor that picks: their sessions allocate nothing here.
    std::optional<Actors> out;
    for (std::size_t i = 0; i < actors.size(); ++i) {
        const auto& a = actors[i];
        auto r =
            datagram_side && a->datagram_part() ? resolve_datagram_handler(a, sess) : resolve_stream_handler(a, sess);
        // The copy is made only at the first actor whose resolved handler differs, with the
        // earlier actors copied in first; every actor after that is appended.
        if (out) {
            out->push_back(std::move(r));
        } else if (r != a) {
            out.emplace();
            out->reserve(actors.size());
            out->insert(out->end(), actors.begin(), actors.begin() + static_cast<std::ptrdiff_t>(i));
            out->push_back(std::move(r));
        }
    }
    return out;
}

AnyOutboundHandler resolved_chain(const std::string& tag, Actors actors) {
    // The stream part must take its copy before the datagram part takes `actors` by move, or it
    // would be built over an emptied list.
    auto tcp = std::make_unique<TcpHandler>(tag, actors, Resolution::Resolved);
    auto udp = std::make_unique<UdpHandler>(tag, std::move(actors), Resolution::Resolved);
    return OutboundHandler::create(tag, std::move(tcp), std::move(udp), TermColor::Named::Magenta);
}

}  // namespace tarn::proxy::chain
