#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "option/option.hpp"
#include "proxy/socks/inbound/tcp.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::socks::inbound {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::run_coro;

struct Handled {
    std::optional<InboundTransport> transport;
    std::optional<IoError> error;
    Bytes replied;  // what the client read before it stopped reading
};

// The client writes `sent` (and keeps its side open); the handler runs with `limit`.
Handled handle(const Bytes& sent, std::chrono::steady_clock::duration limit = kHandshakeTimeout) {
    asio::io_context io;
    auto pair = test::memory_stream_pair(io.get_executor());
    Handled out;
    SocksInboundStreamHandler handler(limit);
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await pair.a->write_all(sent);
        Session sess;
        sess.inbound_tag = "socks";
        try {
            out.transport = co_await handler.handle(std::move(sess), std::move(pair.b));
        } catch (const IoError& e) {
            out.error = e;
        }
        // Whatever the server wrote is in the pipe by now.
        Bytes buf(64);
        if (out.transport) {
            auto& item = std::get<InboundStreamItem>(*out.transport);
            co_await item.stream->shutdown();
        }
        for (;;) {
            std::size_t n = 0;
            try {
                n = co_await pair.a->read(buf);
            } catch (const IoError&) {
                break;
            }
            if (n == 0) break;
            out.replied.insert(out.replied.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }());
    return out;
}

Bytes connect_reply() {
    Bytes r{0x05, 0x00, 0x00};
    SocksAddr(option::UNSPECIFIED_BIND_ADDR()).write_buf(r, SocksAddrWireType::PortLast);
    return r;
}

TEST(SocksInboundStreamHandler, ConnectGivesTheStreamWithItsDestination) {
    const Bytes request{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 3, 'a', 'b', 'c', 0x00, 0x50};
    auto out = handle(request);
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_TRUE(out.transport);
    auto* item = std::get_if<InboundStreamItem>(&*out.transport);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->session.destination, SocksAddr::domain("abc", 80));
    EXPECT_EQ(item->session.inbound_tag, "socks");
    Bytes want{0x05, 0x00};
    const Bytes reply = connect_reply();
    want.insert(want.end(), reply.begin(), reply.end());
    EXPECT_EQ(out.replied, want);
}

// With the default options the reply's bound address is 0.0.0.0:0; a ctest entry runs this with
// UNSPECIFIED_BIND_ADDR=[::]:0 for the IPv6 form.
TEST(SocksInboundStreamHandler, ConnectReplyCarriesTheUnspecifiedBindAddress) {
    const Bytes reply = connect_reply();
    if (option::UNSPECIFIED_BIND_ADDR().address().is_v6()) {
        Bytes want{0x05, 0x00, 0x00, 0x04};
        want.insert(want.end(), 18, 0x00);
        EXPECT_EQ(reply, want);
    } else {
        EXPECT_EQ(reply, (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    }
    auto out = handle({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 8, 8, 8, 8, 0, 53});
    ASSERT_TRUE(out.transport);
    EXPECT_EQ(Bytes(out.replied.begin() + 2, out.replied.end()), reply);
}

TEST(SocksInboundStreamHandler, UdpAssociateIsRefusedForNow) {
    auto out = handle({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "unsupported socks5 cmd 3");
    EXPECT_EQ(out.replied, (Bytes{0x05, 0x00}));
}

TEST(SocksInboundStreamHandler, SilentClientsAreCutAtTheTimeLimit) {
    for (const Bytes& sent : {Bytes{}, Bytes{0x05, 0x01}, Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00}}) {
        SCOPED_TRACE(sent.size());
        auto out = handle(sent, 20ms);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->kind(), IoErrorKind::TimedOut);
        EXPECT_EQ(out.error->message(), "socks5 handshake timed out");
    }
}

}  // namespace
}  // namespace tarn::proxy::socks::inbound
