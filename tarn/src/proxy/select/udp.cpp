/*
 * The datagram part of select. Each call reads the shared cell afresh, so connect_addr,
 * transport_type and handle made in turn may see different actors if the selection changes between
 * them. A caller that needs one actor throughout takes it from actor_for.
 */
#include "proxy/select/udp.hpp"

#include "log/log.hpp"

namespace tarn::proxy::select {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::select::udp");
    return lg;
}

}  // namespace

std::optional<OutboundConnect> UdpHandler::connect_addr() const {
    const auto& a = selected_actor(actors_, *selected_);
    // The datagram part is asked first and the stream part only as a fallback, the reverse of the
    // stream part's order.
    if (const auto* p = a->datagram_part()) return p->connect_addr();
    if (const auto* p = a->stream_part()) return p->connect_addr();
    return std::nullopt;
}

DatagramTransportType UdpHandler::transport_type() const {
    const auto* p = selected_actor(actors_, *selected_)->datagram_part();
    return p ? p->transport_type() : DatagramTransportType::Unknown;
}

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    AnyOutboundHandler a = pick(actors_, *selected_, logger());
    co_return co_await a->datagram().handle(sess, std::move(transport));
}

AnyOutboundHandler UdpHandler::actor_for(const Session&) const {
    return pick(actors_, *selected_, logger());
}

}  // namespace tarn::proxy::select
