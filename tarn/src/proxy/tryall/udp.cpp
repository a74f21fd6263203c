#include "proxy/tryall/udp.hpp"

#include "proxy/resolver.hpp"
#include "proxy/connect.hpp"
#include "proxy/tryall/race.hpp"

namespace tarn::proxy::tryall {

namespace {

asio::awaitable<AnyOutboundDatagram> attempt(const Session& sess, ResolverPtr dns,
                                             AnyOutboundHandler actor) {
    if (!dns) throw IoError::other("no dns client");
    // One pick of an actor that picks per session serves both the connect and the handling.
    const AnyOutboundHandler a = resolve_datagram_handler(std::move(actor), sess);
    std::optional<OutboundTransport> transport = co_await connect_datagram_outbound(sess, std::move(dns), a);
    AnyOutboundDatagram out = co_await a->datagram().handle(sess, std::move(transport));
    co_return out;
}

}  // namespace

asio::awaitable<AnyOutboundDatagram> UdpHandler::handle(const Session& sess,
                                                        std::optional<OutboundTransport> transport) const {
    auto make = [&](std::size_t i) { return attempt(sess, dns_, actors_[i]); };
    AnyOutboundDatagram out = co_await first_success<AnyOutboundDatagram>(actors_.size(), delay_base_, make);
    transport.reset();
    co_return out;
}

}  // namespace tarn::proxy::tryall
