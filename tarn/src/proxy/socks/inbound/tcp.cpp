#include "proxy/socks/inbound/tcp.hpp"

#include <array>
#include <cstdint>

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

}  // namespace tarn::proxy::socks::inbound
