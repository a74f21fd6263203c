/*
 * Routes a datagram session to one actor of its own picker: connect_addr and transport_type peek
 * without moving the position, while handle and actor_for take and move it.
 */
#include "proxy/static/udp.hpp"

namespace tarn::proxy::static_ {

std::optional<OutboundConnect> UdpHandler::connect_addr() const {
    const auto& a = picker_.peek();
    if (const auto* p = a->datagram_part()) return p->connect_addr();
    if (const auto* p = a->stream_part()) return p->connect_addr();
    return std::nullopt;
}

DatagramTransportType UdpHandler::transport_type() const {
    // Peeks, so it may name another actor than the next take gets if another session takes first.
    const auto* p = picker_.peek()->datagram_part();
    return p ? p->transport_type() : DatagramTransportType::Unknown;
}

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    AnyOutboundHandler a = picker_.take();
    const OutboundDatagramHandler& part = a->datagram();
    co_return co_await part.handle(sess, std::move(transport));
}

AnyOutboundHandler UdpHandler::actor_for(const Session&) const {
    return picker_.take();
}

}  // namespace tarn::proxy::static_
