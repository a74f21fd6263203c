/*
 * The stream part of select. Each call reads the shared selection cell afresh and forwards to that
 * actor, logging through a logger that is looked up once.
 */
#include "proxy/select/tcp.hpp"

#include "log/log.hpp"

namespace tarn::proxy::select {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::select::tcp");
    return lg;
}

}  // namespace

std::optional<OutboundConnect> TcpHandler::connect_addr() const {
    const auto& a = selected_actor(actors_, *selected_);
    // An actor without a stream part still reports its datagram part's address, so connect_addr
    // answers for datagram-only actors too.
    if (const auto* p = a->stream_part()) return p->connect_addr();
    if (const auto* p = a->datagram_part()) return p->connect_addr();
    return std::nullopt;
}

asio::awaitable<AnyStream> TcpHandler::handle(const Session& sess, AnyStream stream) const {
    AnyOutboundHandler a = pick(actors_, *selected_, logger());
    co_return co_await a->stream().handle(sess, std::move(stream));
}

AnyOutboundHandler TcpHandler::actor_for(const Session&) const {
    return pick(actors_, *selected_, logger());
}

}  // namespace tarn::proxy::select
