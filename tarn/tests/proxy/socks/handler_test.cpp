#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/socks/inbound/tcp.hpp"
#include "support/log_capture.hpp"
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

// While it lives, every message the logger of `target` writes is also handed to `seen`, in the thread
// and at the moment it is written.
class LogProbe {
public:
    LogProbe(std::string_view target, std::function<void(std::string_view)> seen)
        : logger_(log::get(target)), sink_(std::make_shared<Sink>(std::move(seen))) {
        logger_.sinks().push_back(sink_);
    }
    ~LogProbe() { std::erase(logger_.sinks(), sink_); }
    LogProbe(const LogProbe&) = delete;
    LogProbe& operator=(const LogProbe&) = delete;

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(std::function<void(std::string_view)> seen) : seen_(std::move(seen)) {}

    private:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            seen_(std::string_view(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
        std::function<void(std::string_view)> seen_;
    };

    spdlog::logger& logger_;
    spdlog::sink_ptr sink_;
};

// A UDP ASSOCIATE on an inbound reached at 127.0.0.1:1080: the reply names that address, the client's
// address has an association for as long as its control connection lasts, and the connection is the
// association task's, not the dispatcher's. The client ends it by closing or by sending a byte; the
// line that tells the end is written once the association is closed (a client that reads it and sends
// a datagram must find it dropped).
void check_udp_associate(bool client_sends_a_byte) {
    asio::io_context io;
    auto pair = test::memory_stream_pair(io.get_executor());
    auto associations = std::make_shared<UdpAssociations>();
    SocksInboundStreamHandler handler(associations);
    Session sess;
    sess.source = *parse_socket_addr("127.0.0.5:4000");
    sess.local_addr = *parse_socket_addr("127.0.0.1:1080");
    const auto client = asio::ip::make_address("127.0.0.5");
    const auto mark = test::LogCapture::get().mark();
    const Bytes request{0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const Bytes one_byte{0x00};
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await pair.a->write_all(request);
        auto t = co_await handler.handle(sess, std::move(pair.b));
        EXPECT_TRUE(std::holds_alternative<InboundEmpty>(t));
        Bytes replied(12);
        co_await pair.a->read_exact(replied);
        EXPECT_EQ(replied, (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x04, 0x38}));
    }());
    EXPECT_TRUE(associations->allows(client));
    EXPECT_TRUE(associations->allows(asio::ip::make_address("::ffff:127.0.0.5")));
    EXPECT_FALSE(associations->allows(asio::ip::make_address("127.0.0.6")));

    std::optional<bool> open_when_told;
    const LogProbe probe("tarn::proxy::socks::inbound::tcp", [&](std::string_view line) {
        if (test::contains(line, "udp association end: ")) open_when_told = associations->allows(client);
    });
    run_coro(io, [&]() -> asio::awaitable<void> {
        if (client_sends_a_byte) {
            co_await pair.a->write_all(one_byte);
            // The server closes its side once the association is over.
            Bytes rest(1);
            const std::size_t n = co_await pair.a->read(rest);
            EXPECT_EQ(n, 0u);
        } else {
            pair.a.reset();
        }
    }());
    io.restart();
    io.poll();
    EXPECT_FALSE(associations->allows(client));
    EXPECT_EQ(test::contains(test::LogCapture::get().text_since(mark), "udp association end: early eof"),
              !client_sends_a_byte);
    // Told once, with the association already closed (a byte ends it with no line).
    const std::optional<bool> want_told = client_sends_a_byte ? std::nullopt : std::optional<bool>(false);
    EXPECT_EQ(open_when_told, want_told) << "the end was told while the association was open";
}

TEST(SocksInboundStreamHandler, UdpAssociateOpensAnAssociationForAsLongAsTheConnectionLasts) {
    ASSERT_TRUE(test::LogCapture::get().active());
    {
        SCOPED_TRACE("client closes");
        check_udp_associate(false);
    }
    {
        SCOPED_TRACE("client sends a byte");
        check_udp_associate(true);
    }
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
