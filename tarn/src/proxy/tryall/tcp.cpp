#include "proxy/tryall/tcp.hpp"

#include "proxy/resolver.hpp"
#include "proxy/connect.hpp"
#include "proxy/tryall/race.hpp"

namespace tarn::proxy::tryall {

namespace {

asio::awaitable<AnyStream> attempt(const Session& sess, ResolverPtr dns,
                                   AnyOutboundHandler actor) {
    if (!dns) throw IoError::other("no dns client");
    // One pick of an actor that picks per session serves both the connect and the handling.
    const AnyOutboundHandler a = resolve_stream_handler(std::move(actor), sess);
    AnyStream transport = co_await connect_stream_outbound(sess, std::move(dns), a);
    AnyStream out = co_await a->stream().handle(sess, std::move(transport));
    co_return out;
}

}  // namespace

asio::awaitable<AnyStream> TcpHandler::handle(const Session& sess, AnyStream stream) const {
    auto make = [&](std::size_t i) { return attempt(sess, dns_, actors_[i]); };
    AnyStream out = co_await first_success<AnyStream>(actors_.size(), delay_base_, make);
    stream.reset();
    co_return out;
}

}  // namespace tarn::proxy::tryall
