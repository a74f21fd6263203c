/*
 * Tests the SOCKS5 outbound stream handler in two settings: a scripted in-memory server whose
 * replies are fixed bytes, and real microsocks processes relaying to a local echo server. The
 * scripted tests check what the client sends, which error text and kind it raises, the handshake
 * time limit, and that bytes after the reply stay readable. run_scripted writes the server's whole
 * script and its end before the handler starts, then drains what the client wrote. The microsocks
 * tests carry large random payloads through one hop and a chain of two, and check the errors a
 * real server produces; they are skipped when the program is absent.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/io_error.hpp"
#include "proxy/connect.hpp"
#include "proxy/socks/outbound/tcp.hpp"
#include "proxy/socks/outbound/udp.hpp"
#include "socks_peers.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::socks::outbound {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using tarn::test::run_coro;

// The source is a fixed loopback address; only the destination varies between tests.
Session tcp_session(SocksAddr destination) {
    Session s;
    s.network = Network::Tcp;
    s.source = SocketAddr(*parse_ip("127.0.0.1"), 40000);
    s.destination = std::move(destination);
    return s;
}

SocksAddr ip(const char* text, std::uint16_t port) {
    return SocksAddr(SocketAddr(*parse_ip(text), port));
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// kMethodOk picks method 0 (no authentication); kConnectOk is a success reply with an IPv4 bound
// address, 10 bytes in all, whose contents the handler must consume but not use.
const Bytes kMethodOk = {5, 0};
const Bytes kConnectOk = {5, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39};

// What a scripted server saw and what the client got.
struct Exchange {
    Bytes sent_by_client;
    std::string error;
    // Stays Other when no error is raised, so success is recognised by an empty error text.
    IoErrorKind kind = IoErrorKind::Other;
    Bytes after_reply;  // what the returned stream read next
};

// Runs the handler over an in-memory stream whose server end has already written `server_bytes` and
// then ends. `chunk` limits every read of the client (1: byte by byte).
Exchange run_scripted(const SocksAddr& destination, Bytes server_bytes, std::size_t chunk = 0,
                      std::size_t read_after = 0) {
    asio::io_context io;
    return run_coro(io, [&]() -> asio::awaitable<Exchange> {
        tarn::test::MemoryStreamOptions client_end;
        client_end.read_chunk = chunk;
        auto pair = tarn::test::memory_stream_pair(io.get_executor(), client_end, {});
        // The script and its end are in place before the handler reads, so a short script makes
        // the client hit end of stream instead of waiting.
        co_await pair.b->write_all(server_bytes);
        co_await pair.b->shutdown();
        const SocksOutboundStreamHandler handler("127.0.0.1", 1080);
        const auto sess = tcp_session(destination);
        Exchange ex;
        try {
            auto stream = co_await handler.handle(sess, std::move(pair.a));
            // Sized even when zero so the comparison in the test sees an empty vector; read_exact
            // only runs when bytes are wanted.
            ex.after_reply.resize(read_after);
            if (read_after > 0) co_await stream->read_exact(ex.after_reply);
        } catch (const IoError& e) {
            ex.error = e.message();
            ex.kind = e.kind();
        }
        // Everything the client wrote, up to the end (the client's end is gone by now).
        for (std::uint8_t b = 0;;) {
            if (co_await pair.b->read(MutableBytes(&b, 1)) == 0) break;
            ex.sent_by_client.push_back(b);
        }
        co_return ex;
    }());
}

// connect_addr names the proxy server itself, not any session destination, for both the stream and
// the datagram part.
TEST(SocksOutboundStream, ConnectAddrIsTheServer) {
    const SocksOutboundStreamHandler tcp("proxy.test", 1080);
    EXPECT_EQ(tcp.connect_addr(), OutboundConnect::proxy(Network::Tcp, "proxy.test", 1080));
    const SocksOutboundDatagramHandler udp("192.0.2.1", 1081, app::DnsClient::make({}));
    EXPECT_EQ(udp.connect_addr(), OutboundConnect::proxy(Network::Udp, "192.0.2.1", 1081));
    EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unreliable);
}

// A null stream is rejected with kind Other and the text "invalid input"; run_coro lets the
// coroutine's IoError reach the catch.
TEST(SocksOutboundStream, WithoutAStreamFails) {
    asio::io_context io;
    const SocksOutboundStreamHandler handler("127.0.0.1", 1080);
    const auto sess = tcp_session(ip("192.0.2.1", 80));
    try {
        run_coro(io, handler.handle(sess, nullptr));
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::Other);
        EXPECT_EQ(e.message(), "invalid input");
    }
}

// Every request follows the greeting {5, 1, 0}: version 5, one method offered, no authentication.
// The request is version, CONNECT (1), reserved 0, address type (1 IPv4, 4 IPv6, 3 name with a
// length byte, here 8 for "web.test"), then the port big-endian, e.g. 443 as 0x01 0xbb.
TEST(SocksOutboundStream, SendsTheGreetingAndTheDestinationAsItIs) {
    struct Case {
        const char* name;
        SocksAddr destination;
        Bytes request;
    };
    const std::vector<Case> cases = {
        {"ipv4", ip("192.0.2.1", 80), {5, 1, 0, 1, 192, 0, 2, 1, 0, 80}},
        {"ipv6", ip("2001:db8::1", 443), {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                                          0, 0, 0, 0, 0,    0,    0,    0,    1, 1, 0xbb}},
        {"name", SocksAddr::domain("web.test", 80), {5, 1, 0, 3, 8, 'w', 'e', 'b', '.', 't', 'e', 's', 't', 0, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ex = run_scripted(c.destination, cat(kMethodOk, kConnectOk));
        EXPECT_EQ(ex.error, "");
        EXPECT_EQ(ex.sent_by_client, cat({5, 1, 0}, c.request));
    }
}

// name_reply is a domain-type reply of 11 bytes against kConnectOk's 10; the handler must read
// exactly the reply's length, whole or byte by byte, so "HI!" is left for the returned stream.
TEST(SocksOutboundStream, LeavesTheBytesAfterTheReplyToTheSession) {
    const Bytes name_reply = {5, 0, 0, 3, 4, 'b', 'n', 'd', 'x', 0, 1};
    for (std::size_t chunk : {0u, 1u}) {
        for (const auto& reply : {kConnectOk, name_reply}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", reply of " + std::to_string(reply.size()));
            const auto ex = run_scripted(ip("192.0.2.1", 80), cat(cat(kMethodOk, reply), {'H', 'I', '!'}), chunk, 3);
            EXPECT_EQ(ex.error, "");
            EXPECT_EQ(ex.after_reply, (Bytes{'H', 'I', '!'}));
        }
    }
}

// A server that accepts and then stops answering cannot hold the session: the negotiation ends with a
// clear error after the handshake time limit.
TEST(SocksOutboundStream, ASilentServerTimesOut) {
    const std::pair<const char*, Bytes> cases[] = {
        {"silent from the start", {}},
        {"silent after the method reply", kMethodOk},
        {"silent within the connect reply", cat(kMethodOk, {5, 0, 0})},
    };
    for (const auto& [name, server_bytes] : cases) {
        SCOPED_TRACE(name);
        asio::io_context io;
        auto ex = run_coro(io, [&]() -> asio::awaitable<Exchange> {
            auto pair = tarn::test::memory_stream_pair(io.get_executor(), {}, {});
            co_await pair.b->write_all(server_bytes);  // and nothing more, without an end
            // The third argument is the handshake time limit; 20 ms keeps the test short, since
            // the server never writes more nor ends.
            const SocksOutboundStreamHandler handler("127.0.0.1", 1080, std::chrono::milliseconds(20));
            Exchange out;
            try {
                co_await handler.handle(tcp_session(ip("192.0.2.1", 80)), std::move(pair.a));
            } catch (const IoError& e) {
                out.error = e.message();
                out.kind = e.kind();
            }
            co_return out;
        }());
        // Each silent point, before the method reply, after it, and inside the connect reply,
        // yields the same text with kind TimedOut.
        EXPECT_EQ(ex.error, "socks5 handshake timed out");
        EXPECT_EQ(ex.kind, IoErrorKind::TimedOut);
    }
}

TEST(SocksOutboundStream, NegotiationFailures) {
    struct Case {
        Bytes server;
        const char* error;
        std::size_t client_bytes;  // what the client sent before it gave up
    };
    // greeting is the 3-byte method offer; both adds the 10-byte IPv4 CONNECT request, the count
    // sent once the method reply was accepted.
    const std::size_t greeting = 3, both = 3 + 10;
    // Reply code 5 maps to ConnectionRefused and an unknown code such as 0x2a prints as
    // Unassigned(42). The last three cases end the script early: after one byte, inside an IPv4
    // address, and after one of nine announced name bytes.
    const std::vector<Case> cases = {
        {{5, 0xFF}, "No acceptable methods", greeting},
        {{4, 0}, "SOCKS version is 4 when 5 is expected", greeting},
        {{1, 0}, "Invalid SOCKS version: 1", greeting},
        {{5, 2}, "Unexpected authentication method: 2", greeting},
        {cat(kMethodOk, {4, 0, 0, 1}), "SOCKS version is 4 when 5 is expected", both},
        {cat(kMethodOk, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "Unsuccessful reply: ConnectionRefused", both},
        {cat(kMethodOk, {5, 0x2a, 0, 1, 0, 0, 0, 0, 0, 0}), "Unsuccessful reply: Unassigned(42)", both},
        {cat(kMethodOk, {5, 0, 3, 1}), "Invalid reserved bytes: 3", both},
        {cat(kMethodOk, {5, 0, 0, 9}), "Invalid address type: 9", both},
        // The server ends the connection early: the stream's own text, as kind other.
        {{5}, "early eof", greeting},
        {cat(kMethodOk, {5, 0, 0, 1, 10, 0}), "early eof", both},
        {cat(kMethodOk, {5, 0, 0, 3, 9, 'a'}), "early eof", both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto ex = run_scripted(ip("192.0.2.1", 80), c.server);
        EXPECT_EQ(ex.error, c.error);
        EXPECT_EQ(ex.kind, IoErrorKind::Other);
        EXPECT_EQ(ex.sent_by_client.size(), c.client_bytes);
    }
}

// ---- against microsocks ---------------------------------------------------------------------------

// An echo server on 127.0.0.1 (and ::1 on the same port where the machine has IPv6), so that a peer
// that resolves "localhost" reaches it whichever address it takes.
class EchoServer {
public:
    // Binds an ephemeral IPv4 port, then tries ::1 on the same port; only address_in_use causes a
    // retry with a new port, up to 50 times. Any other IPv6 error leaves v6_ empty and the server
    // IPv4 only. v4_ starts unopened and is move-assigned once a port is settled.
    explicit EchoServer(asio::io_context& io) : v4_(io) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            tcp::acceptor v4(io, tcp::endpoint(*parse_ip("127.0.0.1"), 0));
            const auto port = v4.local_endpoint().port();
            tcp::acceptor v6(io);
            boost::system::error_code ec;
            v6.open(tcp::v6(), ec);
            if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
            if (!ec) v6.bind(tcp::endpoint(*parse_ip("::1"), port), ec);
            if (ec == asio::error::address_in_use) continue;
            if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
            v4_ = std::move(v4);
            if (!ec) v6_.emplace(std::move(v6));
            asio::co_spawn(io, serve(v4_), asio::detached);
            if (v6_) asio::co_spawn(io, serve(*v6_), asio::detached);
            return;
        }
        throw std::runtime_error("no port for the echo server");
    }
    // The IPv6 acceptor, when present, shares this port.
    std::uint16_t port() const { return v4_.local_endpoint().port(); }

private:
    // Accepts forever, spawning one detached echo per connection; an accept error ends this loop
    // as an exception of the detached coroutine.
    static asio::awaitable<void> serve(tcp::acceptor& acceptor) {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
        }
    }
    // A read error, end of stream included, breaks out to shut the send side, so the peer sees the
    // end only after everything was echoed; a write error returns without the shutdown.
    static asio::awaitable<void> echo(tcp::socket socket) {
        std::vector<std::uint8_t> buf(16384);
        boost::system::error_code ec;
        for (;;) {
            const auto n =
                co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }

    tcp::acceptor v4_;
    std::optional<tcp::acceptor> v6_;
};

Bytes random_bytes(std::size_t n) {
    // A fixed seed gives the same bytes on every call.
    std::mt19937 rng(12345);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Sends `data` through the stream while reading its echo, as many bytes as were sent (microsocks ends
// both directions once one of them ends, so the write side is shut only afterwards).
asio::awaitable<Bytes> round_trip(ProxyStream& stream, const Bytes& data) {
    auto send = [&]() -> asio::awaitable<void> { co_await stream.write_all(data); };
    auto receive = [&]() -> asio::awaitable<Bytes> {
        Bytes got;
        std::vector<std::uint8_t> buf(32768);
        while (got.size() < data.size()) {
            const auto n = co_await stream.read(buf);
            if (n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
        co_return got;
    };
    auto got = co_await (send() && receive());
    co_await stream.shutdown();
    co_return got;
}

AnyOutboundHandler socks_handler(const SocketAddr& server) {
    // The stream and datagram parts both point at the same server; the DNS client is built with no
    // servers.
    return OutboundHandler::create(
        "socks-out", std::make_unique<SocksOutboundStreamHandler>(server.address().to_string(), server.port()),
        std::make_unique<SocksOutboundDatagramHandler>(server.address().to_string(), server.port(),
                                                       app::DnsClient::make({})),
        TermColor::Named::Magenta);
}

// Connects the outbound's transport as the dispatcher does and runs its stream part.
asio::awaitable<AnyStream> open_through(const AnyOutboundHandler& handler, const Session& sess) {
    // (Temporaries are kept out of co_await expressions: g++ 12 may destroy them twice.)
    const auto dns = app::DnsClient::make({});
    // connect_stream_outbound opens the transport to the handler's connect address, the SOCKS
    // server; handle then negotiates the session's destination over it.
    auto stream = co_await connect_stream_outbound(sess, dns, handler);
    co_return co_await handler->stream().handle(sess, std::move(stream));
}

class SocksOutboundMicrosocks : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture needs the program at that path and is skipped otherwise.
        if (!tarn::test::socks::have_program("/usr/bin/microsocks")) TARN_SKIP_MISSING("microsocks is not installed");
    }
};

TEST_F(SocksOutboundMicrosocks, CarriesAStreamByteExact) {
    tarn::test::socks::Microsocks server;
    asio::io_context io;
    EchoServer echo(io);
    // 1 MiB, far more than the echo server's 16 KiB read buffer or round_trip's 32 KiB one.
    const auto data = random_bytes(1 << 20);
    // The name is resolved by the server, not here (the DNS client has no servers at all).
    for (auto destination : {ip("127.0.0.1", echo.port()), SocksAddr::domain("localhost", echo.port())}) {
        SCOPED_TRACE(destination.to_string());
        const auto sess = tcp_session(destination);
        const auto got = run_coro(io, [&]() -> asio::awaitable<Bytes> {
            auto stream = co_await open_through(socks_handler(server.addr()), sess);
            co_return co_await round_trip(*stream, data);
        }());
        EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    }
}

TEST_F(SocksOutboundMicrosocks, TwoHopsInARow) {
    // The second hop negotiates over the stream the first produced, as an actor of a chain does.
    tarn::test::socks::Microsocks first, second;
    asio::io_context io;
    EchoServer echo(io);
    // The first hop's destination is the second server's address, so the stream it returns is
    // already connected to the second server.
    const auto data = random_bytes(256 * 1024);
    const auto got = run_coro(io, [&]() -> asio::awaitable<Bytes> {
        auto hop1 = socks_handler(first.addr());
        auto stream = co_await open_through(hop1, tcp_session(SocksAddr(second.addr())));
        const SocksOutboundStreamHandler hop2(second.addr().address().to_string(), second.addr().port());
        // "localhost" is resolved by the second server; the echo server listens on both loopback
        // families so either answer reaches it.
        stream = co_await hop2.handle(tcp_session(SocksAddr::domain("localhost", echo.port())), std::move(stream));
        co_return co_await round_trip(*stream, data);
    }());
    EXPECT_TRUE(got == data);
}

TEST_F(SocksOutboundMicrosocks, Failures) {
    tarn::test::socks::Microsocks open_server;
    tarn::test::socks::Microsocks auth_server("user", "secret");
    // Nothing listens on this port, so the open server's connection attempt is refused and it
    // answers with reply code 5.
    const auto closed_port = tarn::test::socks::free_port();
    struct Case {
        const char* name;
        SocketAddr server;
        SocksAddr destination;
        const char* error;
    };
    const Case cases[] = {
        // Only "no authentication" is offered; a server that insists on a password refuses it.
        {"password required", auth_server.addr(), ip("127.0.0.1", 9), "No acceptable methods"},
        {"destination refuses", open_server.addr(), ip("127.0.0.1", closed_port),
         "Unsuccessful reply: ConnectionRefused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        try {
            run_coro(io, [&]() -> asio::awaitable<void> {
                co_await open_through(socks_handler(c.server), tcp_session(c.destination));
            }());
            // ADD_FAILURE keeps the loop going so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::Other);
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

}  // namespace
}  // namespace tarn::proxy::socks::outbound
