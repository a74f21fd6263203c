#include "proxy/socks/inbound/tcp.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/async/tasks.hpp"
#include "common/async/timeout.hpp"
#include "log/log.hpp"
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

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::socks::inbound::tcp");
    return lg;
}

struct Handshake {
    Request request;
    UdpAssociations::Lease lease;  // UDP ASSOCIATE: the association, open before the reply goes out
};

// Everything of the handshake that the client's pace decides, under one time limit.
asio::awaitable<Handshake> handshake(ProxyStream& stream, const Session& sess, UdpAssociations* associations) {
    Handshake h;
    h.request = co_await read_request(stream);
    if (h.request.command == Command::Connect) {
        co_await write_connect_reply(stream, option::UNSPECIFIED_BIND_ADDR());
    } else {
        // The client may send its first datagram as soon as it has the reply.
        if (associations) h.lease = associations->open(sess.source.address());
        co_await stream.write_all(success_reply(sess.local_addr));
    }
    co_return h;
}

}  // namespace

asio::awaitable<void> udp_association(AnyStream stream, UdpAssociations::Lease lease) {
    std::array<std::uint8_t, 1> byte{};
    std::optional<std::string> err;
    try {
        co_await stream->read_exact(MutableBytes(byte.data(), byte.size()));
    } catch (const std::exception& e) {
        err = e.what();
    }
    stream.reset();
    // The association is over before the log says so: whoever reads the line may act on it at once
    // (send a datagram and expect it dropped).
    { const UdpAssociations::Lease ended = std::move(lease); }
    if (err) logger().debug("udp association end: {}", *err);
}

asio::awaitable<InboundTransport> SocksInboundStreamHandler::handle(Session sess, AnyStream stream) const {
    auto h =
        co_await async::handshake_within(handshake(*stream, sess, associations_.get()), "socks5", handshake_timeout_);
    if (h.request.command == Command::UdpAssociate) {
        auto ex = co_await asio::this_coro::executor;
        async::spawn(ex, udp_association(std::move(stream), std::move(h.lease)),
                     async::log_failure(logger(), "udp association task"));
        co_return InboundEmpty{};
    }
    sess.destination = std::move(h.request.destination);
    co_return InboundStreamItem{std::move(stream), std::move(sess)};
}

}  // namespace tarn::proxy::socks::inbound
