// The direct, drop and redirect outbounds, alone and through the connect step against loopback peers
// (a TCP acceptor, a socat UDP echo).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "app/dns_client/dns_client.hpp"
#include "common/io_error.hpp"
#include "proxy/connect.hpp"
#include "proxy/direct/tcp.hpp"
#include "proxy/direct/udp.hpp"
#include "proxy/drop/tcp.hpp"
#include "proxy/drop/udp.hpp"
#include "proxy/redirect/tcp.hpp"
#include "proxy/redirect/udp.hpp"
#include "support/memory_stream.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tarn::test::run_coro;

// Runs the coroutine to completion and returns "kind: message" from an IoError, or "(no error)" if
// it finishes normally. Exceptions of any other type propagate and fail the test, and the tests
// compare these exact strings, so a change in an error's kind or wording shows up here.
std::string error_of(asio::io_context& io, asio::awaitable<void> aw) {
    try {
        run_coro(io, std::move(aw));
    } catch (const IoError& e) {
        return std::string(to_string(e.kind())) + ": " + e.message();
    }
    return "(no error)";
}

Session session_to(SocksAddr dest, Network net = Network::Tcp) {
    Session s;
    s.network = net;
    s.source = SocketAddr(asio::ip::make_address("127.0.0.1"), 40000);
    s.destination = std::move(dest);
    return s;
}

// Shorthand for an IP SocksAddr. make_address throws on a malformed literal, so only well-formed
// IP literals are passed in.
SocksAddr ip(const char* addr, std::uint16_t port) {
    return SocketAddr(asio::ip::make_address(addr), port);
}

// A datagram that records what happens to it, for the cases that need no socket.
struct FakeDatagramLog {
    // Each send_to target as its to_string, in call order.
    std::vector<std::string> sent_to;
    bool closed = false;
    // The source Recv reports. Recv dereferences it, so it must be set before any recv_from is
    // awaited.
    std::optional<SocksAddr> reply_from;
};

// split hands both halves the same log, so a test can inspect sends, the reply source and close
// after the datagram itself has been moved away.
class FakeDatagram final : public OutboundDatagram {
public:
    explicit FakeDatagram(std::shared_ptr<FakeDatagramLog> log) : log_(std::move(log)) {}
    OutboundDatagramHalves split() && override {
        struct Recv final : OutboundDatagramRecvHalf {
            std::shared_ptr<FakeDatagramLog> log;
            // Writes a single 'x' and reports a length of 1, so buf must hold at least one byte.
            asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
                buf[0] = 'x';
                co_return DatagramRecv{1, *log->reply_from};
            }
        };
        struct Send final : OutboundDatagramSendHalf {
            std::shared_ptr<FakeDatagramLog> log;
            asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
                log->sent_to.push_back(target.to_string());
                co_return payload.size();
            }
            asio::awaitable<void> close() override {
                log->closed = true;
                co_return;
            }
        };
        auto r = std::make_unique<Recv>();
        r->log = log_;
        auto s = std::make_unique<Send>();
        s->log = log_;
        return {std::move(r), std::move(s)};
    }

private:
    std::shared_ptr<FakeDatagramLog> log_;
};

// The direct handlers ask the connect step for a direct connection and return the transport they
// were handed as the very same object. A missing transport, or a stream where a datagram is
// expected, fails with "other: invalid input".
TEST(DirectOutbound, PassesTheGivenTransportThrough) {
    asio::io_context io;
    direct::TcpHandler tcp;
    direct::UdpHandler udp;
    EXPECT_EQ(tcp.connect_addr(), OutboundConnect::direct());
    EXPECT_EQ(udp.connect_addr(), OutboundConnect::direct());
    EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unreliable);
    const Session sess = session_to(ip("192.0.2.1", 80));

    // The very stream the caller connected, with nothing written to it.
    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    // The raw pointer is captured before the move so identity can be compared once handle returns.
    ProxyStream* given = pair.a.get();
    AnyStream out = run_coro(io, tcp.handle(sess, std::move(pair.a)));
    EXPECT_EQ(out.get(), given);
    EXPECT_EQ(pair.probe_a->bytes_written, 0u);

    auto log = std::make_shared<FakeDatagramLog>();
    // Kept only to compare with what handle returns; ownership passes to AnyOutboundDatagram on
    // the next line.
    auto* datagram = new FakeDatagram(log);
    AnyOutboundDatagram d = run_coro(io, udp.handle(sess, OutboundTransport(AnyOutboundDatagram(datagram))));
    EXPECT_EQ(d.get(), datagram);

    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await tcp.handle(sess, nullptr); }()),
              "other: invalid input");
    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await udp.handle(sess, std::nullopt); }()),
              "other: invalid input");
    // A stream passed to the UDP handler is the wrong kind of transport and must be rejected.
    auto other = tarn::test::memory_stream_pair(io.get_executor());
    auto probe = other.probe_a;
    EXPECT_EQ(
        error_of(
            io, [&]() -> asio::awaitable<void> { co_await udp.handle(sess, OutboundTransport(std::move(other.a))); }()),
        "other: invalid input");
    EXPECT_TRUE(probe->dropped);  // the stream it was handed is released
}

// connect_addr is nullopt, so the connect step opens nothing. Every handle call fails with "other:
// dropped", with or without a transport.
TEST(DropOutbound, RefusesEverySessionAndAsksForNothing) {
    asio::io_context io;
    drop::TcpHandler tcp;
    drop::UdpHandler udp;
    EXPECT_EQ(tcp.connect_addr(), std::nullopt);
    EXPECT_EQ(udp.connect_addr(), std::nullopt);
    EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unreliable);
    const Session sess = session_to(ip("192.0.2.1", 80));

    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    auto probe = pair.probe_a;
    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await tcp.handle(sess, std::move(pair.a)); }()),
              "other: dropped");
    // The stream is released even though the call fails.
    EXPECT_TRUE(probe->dropped);
    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await tcp.handle(sess, nullptr); }()), "other: dropped");
    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await udp.handle(sess, std::nullopt); }()),
              "other: dropped");
    auto log = std::make_shared<FakeDatagramLog>();
    EXPECT_EQ(error_of(io,
                       [&]() -> asio::awaitable<void> {
                           co_await udp.handle(
                               sess, OutboundTransport(AnyOutboundDatagram(std::make_unique<FakeDatagram>(log))));
                       }()),
              "other: dropped");
}

TEST(DropOutbound, OpensNoConnection) {
    asio::io_context io;
    auto acceptor = tarn::test::loopback_acceptor(io);
    // Non-blocking, so accept returns an error at once when no connection is pending instead of
    // hanging the test.
    acceptor.non_blocking(true);
    const auto dns = app::DnsClient::make({});
    const Session sess = session_to(SocketAddr(acceptor.local_endpoint()));
    struct Case {
        const char* name;
        AnyOutboundHandler handler;
        bool connects;
    };
    const Case cases[] = {
        {"drop",
         OutboundHandler::create("x", std::make_unique<drop::TcpHandler>(), std::make_unique<drop::UdpHandler>(),
                                 TermColor::Named::Red),
         false},
        // The same session through a direct outbound does reach the acceptor, so the check can see one.
        {"direct",
         OutboundHandler::create("d", std::make_unique<direct::TcpHandler>(), std::make_unique<direct::UdpHandler>(),
                                 TermColor::Named::Green),
         true},
    };
    // Each case dials through the full connect step, then polls the acceptor once. Drop must yield
    // a null stream and leave nothing pending; direct must yield a stream and a pending
    // connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnyStream s = run_coro(io, connect_stream_outbound(sess, dns, c.handler));
        EXPECT_EQ(s != nullptr, c.connects);
        boost::system::error_code ec;
        tcp::socket accepted(io);
        acceptor.accept(accepted, ec);
        EXPECT_EQ(!ec, c.connects) << ec.message();
    }
    // On the datagram side, connect_datagram_outbound for drop yields an empty optional, so no UDP
    // transport is opened.
    auto drop = OutboundHandler::create("x", std::make_unique<drop::TcpHandler>(), std::make_unique<drop::UdpHandler>(),
                                        TermColor::Named::Red);
    auto t = run_coro(io, [&]() -> asio::awaitable<bool> {
        co_return (co_await connect_datagram_outbound(sess, dns, drop)).has_value();
    }());
    EXPECT_FALSE(t);
}

TEST(RedirectOutbound, StreamGoesToTheFixedAddress) {
    asio::io_context io;
    auto acceptor = tarn::test::loopback_acceptor(io);
    const auto port = acceptor.local_endpoint().port();
    auto h =
        OutboundHandler::create("r", std::make_unique<redirect::TcpHandler>("127.0.0.1", port),
                                std::make_unique<redirect::UdpHandler>("127.0.0.1", port), TermColor::Named::Magenta);
    // Both halves report the fixed redirect address as a proxy-style target, whatever the
    // session's destination.
    EXPECT_EQ(h->stream().connect_addr(), OutboundConnect::proxy(Network::Tcp, "127.0.0.1", port));
    EXPECT_EQ(h->datagram().connect_addr(), OutboundConnect::proxy(Network::Udp, "127.0.0.1", port));

    // Whatever the session asked for (here a name nobody could resolve), the connection goes to the
    // redirect address, and the part hands it on unchanged.
    const Session sess = session_to(SocksAddr::domain("nowhere.invalid", 443));
    const auto dns = app::DnsClient::make({});
    AnyStream connected = run_coro(io, connect_stream_outbound(sess, dns, h));
    ASSERT_NE(connected, nullptr);
    tcp::socket accepted(io);
    // A blocking accept. It returns because the dial went to the acceptor's own port.
    acceptor.accept(accepted);
    ProxyStream* given = connected.get();
    // The stream part adds nothing, so the returned stream is the connected one, compared by
    // pointer.
    AnyStream out = run_coro(io, h->stream().handle(sess, std::move(connected)));
    EXPECT_EQ(out.get(), given);
    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await h->stream().handle(sess, nullptr); }()),
              "other: invalid input");

    // A host name is the dialer's business, not the stream part's.
    redirect::TcpHandler named("redirect.example", 53);
    // The host name is kept as given, with no lookup or validation when the handler is built.
    EXPECT_EQ(named.connect_addr(), OutboundConnect::proxy(Network::Tcp, "redirect.example", 53));
}

// The redirect UDP handler accepts only a bare IP literal. Brackets, a host name, host:port and an
// empty string all fail, and they fail inside handle, not when the handler is constructed.
TEST(RedirectOutbound, DatagramAddressMustBeAnIpLiteral) {
    asio::io_context io;
    const Session sess = session_to(ip("10.1.1.1", 53), Network::Udp);
    struct Case {
        const char* address;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"10.0.0.9", ""},
        {"::1", ""},
        {"[::1]", "other: parse IpAddr failed: invalid IP address syntax"},
        {"redirect.example", "other: parse IpAddr failed: invalid IP address syntax"},
        {"10.0.0.9:53", "other: parse IpAddr failed: invalid IP address syntax"},
        {"", "other: parse IpAddr failed: invalid IP address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Construction succeeds for every case; any parse error surfaces only when handle runs.
        redirect::UdpHandler udp(c.address, 53);
        auto log = std::make_shared<FakeDatagramLog>();
        EXPECT_EQ(error_of(io,
                           [&]() -> asio::awaitable<void> {
                               auto d = co_await udp.handle(
                                   sess, OutboundTransport(AnyOutboundDatagram(std::make_unique<FakeDatagram>(log))));
                               // Reached only for the accepted addresses.
                               EXPECT_NE(d, nullptr);
                           }()),
                  c.error.empty() ? "(no error)" : c.error);
    }
    // A valid address still needs a datagram transport. Nothing, or a stream, is rejected as with
    // the direct handler.
    redirect::UdpHandler udp("10.0.0.9", 53);
    EXPECT_EQ(error_of(io, [&]() -> asio::awaitable<void> { co_await udp.handle(sess, std::nullopt); }()),
              "other: invalid input");
    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    auto probe = pair.probe_a;
    EXPECT_EQ(
        error_of(io,
                 [&]() -> asio::awaitable<void> { co_await udp.handle(sess, OutboundTransport(std::move(pair.a))); }()),
        "other: invalid input");
    EXPECT_TRUE(probe->dropped);
}

// The send half rewrites every target to the redirect address. The recv half reports the session's
// destination instead of the address the reply actually came from.
TEST(RedirectOutbound, DatagramHalvesUseTheirOwnAddresses) {
    asio::io_context io;
    redirect::UdpHandler udp("10.0.0.9", 53);
    auto log = std::make_shared<FakeDatagramLog>();
    // The fake replies from the redirect address; recv_from must replace this with the session
    // destination.
    log->reply_from = ip("10.0.0.9", 53);
    const Session sess = session_to(SocksAddr::domain("dns.example", 53), Network::Udp);
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto d = co_await udp.handle(sess, OutboundTransport(AnyOutboundDatagram(std::make_unique<FakeDatagram>(log))));
        auto halves = tarn::split(std::move(d));
        const std::uint8_t payload[] = {1, 2, 3};
        EXPECT_EQ(co_await halves.send->send_to(payload, SocksAddr::domain("elsewhere.example", 1)), 3u);
        EXPECT_EQ(co_await halves.send->send_to(payload, ip("192.0.2.7", 7)), 3u);
        std::uint8_t buf[16];
        auto got = co_await halves.recv->recv_from(buf);
        EXPECT_EQ(got.len, 1u);
        EXPECT_EQ(got.from, SocksAddr::domain("dns.example", 53));
        co_await halves.send->close();
    }());
    // Both sends, to a name and to an IP, landed on the redirect address, and close reached the
    // underlying datagram.
    EXPECT_EQ(log->sent_to, (std::vector<std::string>{"10.0.0.9:53", "10.0.0.9:53"}));
    EXPECT_TRUE(log->closed);
}

TEST(RedirectOutbound, DatagramRepliesComeFromTheOriginalDestination) {
    // A real UDP echo on loopback; the redirect points both halves at its port.
    tarn::test::SocatUdpEcho echo;
    asio::io_context io;
    const auto dns = app::DnsClient::make({});
    auto h = OutboundHandler::create("r", std::make_unique<redirect::TcpHandler>("127.0.0.1", echo.port()),
                                     std::make_unique<redirect::UdpHandler>("127.0.0.1", echo.port()),
                                     TermColor::Named::Magenta);
    // The client addressed 10.1.1.1:53 (IP) and dns.example:53 (a name): nothing is sent there, and each
    // reply is reported as coming from where the client sent its datagram.
    for (const SocksAddr& dest : {ip("10.1.1.1", 53), SocksAddr::domain("dns.example", 53)}) {
        SCOPED_TRACE(dest.to_string());
        const Session sess = session_to(dest, Network::Udp);
        run_coro(io, [&]() -> asio::awaitable<void> {
            // The connect step opens a datagram transport to the echo port; handle then wraps it
            // so addresses are rewritten.
            auto transport = co_await connect_datagram_outbound(sess, dns, h);
            EXPECT_TRUE(transport.has_value());
            auto d = co_await h->datagram().handle(sess, std::move(transport));
            auto halves = tarn::split(std::move(d));
            // Two payloads of different lengths, each read back before the next send, so every
            // reply is matched to its own datagram.
            for (std::string payload : {"first", "second datagram"}) {
                const auto bytes = ConstBytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
                EXPECT_EQ(co_await halves.send->send_to(bytes, dest), payload.size());
                std::uint8_t buf[2048];
                auto got = co_await halves.recv->recv_from(buf);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.len), payload);
                // The reply is reported from the client's destination, not the echo's loopback
                // address, for an IP and a domain alike.
                EXPECT_EQ(got.from, dest);
            }
            co_await halves.send->close();
        }());
    }
}

}  // namespace
}  // namespace tarn::proxy
