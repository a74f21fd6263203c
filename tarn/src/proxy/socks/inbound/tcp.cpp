#include "proxy/socks/inbound/tcp.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "common/async/timeout.hpp"
#include "option/option.hpp"

namespace tarn::proxy::socks::inbound {

asio::awaitable<Request> read_request(ProxyStream& stream) {
    // One buffer for both messages, large enough for the longest of either.
    std::array<std::uint8_t, kMaxRequestSize> buf{};
    static_assert(kMaxRequestSize >= kMaxGreetingSize);

    std::size_t have = 0;
    for (;;) {
        auto g = parse_greeting(ConstBytes(buf.data(), have));
        if (g.status == ParseStatus::Invalid) throw std::move(*g.error);
        if (g.status == ParseStatus::Complete) {
            const auto reply = method_reply(g.no_auth_offered);
            co_await stream.write_all(reply);
            if (!g.no_auth_offered) throw IoError::other("unsupported socks5 authentication methods");
            break;
        }
        co_await stream.read_exact(MutableBytes(buf.data() + have, g.need - have));
        have = g.need;
    }

    have = 0;
    for (;;) {
        auto r = parse_request(ConstBytes(buf.data(), have));
        if (r.status == ParseStatus::Invalid) throw std::move(*r.error);
        if (r.status == ParseStatus::Complete) co_return Request{r.command, std::move(*r.destination)};
        co_await stream.read_exact(MutableBytes(buf.data() + have, r.need - have));
        have = r.need;
    }
}

asio::awaitable<void> write_connect_reply(ProxyStream& stream, const SocketAddr& bound) {
    const auto reply = success_reply(bound);
    co_await stream.write_all(reply);
}

namespace {

// Everything of the handshake that the client's pace decides, under one time limit.
asio::awaitable<Request> handshake(ProxyStream& stream) {
    Request req = co_await read_request(stream);
    if (req.command == Command::Connect) co_await write_connect_reply(stream, option::UNSPECIFIED_BIND_ADDR());
    co_return req;
}

}  // namespace

asio::awaitable<InboundTransport> SocksInboundStreamHandler::handle(Session sess, AnyStream stream) const {
    auto req = co_await async::with_timeout(handshake(*stream), handshake_timeout_);
    if (!req) throw IoError(IoErrorKind::TimedOut, "socks5 handshake timed out");
    if (req->command != Command::Connect) {
        // UDP ASSOCIATE is served together with the SOCKS5 datagram side; until then it is refused
        // like any other command the server does not carry.
        throw IoError::other("unsupported socks5 cmd 3");
    }
    sess.destination = std::move(req->destination);
    co_return InboundStreamItem{std::move(stream), std::move(sess)};
}

}  // namespace tarn::proxy::socks::inbound
