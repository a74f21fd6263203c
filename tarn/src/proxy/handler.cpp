/*
 * Builds OutboundHandler records and gives their parts a default of no delegation. It follows
 * delegation from an outbound down to the actor that serves a session, separately for the stream
 * and datagram sides. It also offers part accessors that throw when the outbound lacks a part.
 */
#include "proxy/handler.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy {

std::shared_ptr<const OutboundHandler> OutboundHandler::create(std::string tag,
                                                               std::unique_ptr<OutboundStreamHandler> tcp,
                                                               std::unique_ptr<OutboundDatagramHandler> udp,
                                                               TermColor color) {
    return std::make_shared<const OutboundHandler>(Private{}, std::move(tag), std::move(tcp), std::move(udp), color);
}

std::shared_ptr<const OutboundHandler> OutboundStreamHandler::actor_for(const Session&) const {
    // Null tells resolve that this part serves the session itself, so the walk stops here.
    return nullptr;
}

std::shared_ptr<const OutboundHandler> OutboundDatagramHandler::actor_for(const Session&) const {
    return nullptr;
}

namespace {

// Outbounds are built only from outbounds that exist already, so delegation never loops; the bound
// keeps a faulty part from spinning all the same.
constexpr int kMaxDelegation = 64;

template <typename PartOf>
AnyOutboundHandler resolve(AnyOutboundHandler handler, const Session& sess, PartOf part_of) {
    // The walk stops on a null handler, a missing part of the wanted kind or a null actor, or
    // after 64 steps. For example, a select outbound whose actor_for gives B, where B does not
    // delegate, resolves to B.
    for (int depth = 0; handler && depth < kMaxDelegation; ++depth) {
        const auto* part = part_of(*handler);
        if (!part) break;
        auto actor = part->actor_for(sess);
        if (!actor) break;
        handler = std::move(actor);
    }
    return handler;
}

}  // namespace

AnyOutboundHandler resolve_stream_handler(AnyOutboundHandler handler, const Session& sess) {
    return resolve(std::move(handler), sess, [](const OutboundHandler& h) { return h.stream_part(); });
}

AnyOutboundHandler resolve_datagram_handler(AnyOutboundHandler handler, const Session& sess) {
    return resolve(std::move(handler), sess, [](const OutboundHandler& h) { return h.datagram_part(); });
}

const OutboundStreamHandler& OutboundHandler::stream() const {
    // Throws instead of returning null, so callers that require the part need no check of their
    // own.
    if (!tcp_) throw IoError::other("no tcp handler");
    return *tcp_;
}

const OutboundDatagramHandler& OutboundHandler::datagram() const {
    if (!udp_) throw IoError::other("no udp handler");
    return *udp_;
}

}  // namespace tarn::proxy
