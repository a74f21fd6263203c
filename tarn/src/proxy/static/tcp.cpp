/*
 * Routes a stream session to one actor of the picker: connect_addr peeks without moving the
 * position, while handle and actor_for each take and so advance it.
 */
#include "proxy/static/tcp.hpp"

namespace tarn::proxy::static_ {

std::optional<OutboundConnect> TcpHandler::connect_addr() const {
    const auto& a = picker_.peek();
    if (const auto* p = a->stream_part()) return p->connect_addr();
    // A datagram part's answer covers actors without a stream part.
    if (const auto* p = a->datagram_part()) return p->connect_addr();
    return std::nullopt;
}

asio::awaitable<AnyStream> TcpHandler::handle(const Session& sess, AnyStream stream) const {
    AnyOutboundHandler a = picker_.take();
    const OutboundStreamHandler& part = a->stream();
    co_return co_await part.handle(sess, std::move(stream));
}

AnyOutboundHandler TcpHandler::actor_for(const Session&) const {
    return picker_.take();
}

}  // namespace tarn::proxy::static_
