// The "ws" outbound against a Beast WebSocket server on loopback: the handshake with its Host and path
// rules, pings, empty and text messages, the closing handshake from either side, a refused upgrade and
// a server that never answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/ws/tcp.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::ws {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using tarn::test::run_coro;
using Ws = websocket::stream<tcp::socket>;

// What the server saw of one connection.
struct Seen {
    // The request-target exactly as the client sent it, so a path configured as "ws" shows up here
    // as "/ws".
    std::string target;
    // Value of the Host field; Beast gives an empty view when the field is missing, so this stays
    // empty then.
    std::string host;
    std::string token;
    // Each User-Agent line in the order the loop in serve_one finds them, so a test can tell the
    // environment's line from a configured one.
    std::vector<std::string> user_agents;
    // Filled only by the control callback, which runs while the server is inside a read, so a pong
    // shows up only during read_message.
    std::vector<std::string> pongs;
    std::string messages;  // binary payloads received, joined
    // Stays -1 until read_message sees the client's close frame, then holds the code from that
    // frame.
    int close_code = -1;
};

// Accepts one connection, reads the upgrade request, accepts it and runs `script`.
asio::awaitable<void> serve_one(tcp::acceptor& acceptor, Seen& seen, std::function<asio::awaitable<void>(Ws&)> script) {
    // Takes exactly one connection; each test spawns this once per acceptor.
    tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Reading the upgrade request by hand lets its fields be recorded before the handshake is
    // answered.
    co_await http::async_read(sock, buf, req, asio::use_awaitable);
    seen.target = std::string(req.target());
    seen.host = std::string(req[http::field::host]);
    seen.token = std::string(req["x-token"]);
    // Walks on from the first User-Agent field and stops at the first field with another name,
    // collecting User-Agent lines that stand next to each other in the request.
    for (auto it = req.find(http::field::user_agent); it != req.end() && it->name() == http::field::user_agent; ++it)
        seen.user_agents.emplace_back(it->value());
    Ws ws(std::move(sock));
    // The payload view is copied into a string at once, since it is only valid during the
    // callback.
    ws.control_callback([&seen](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) seen.pongs.emplace_back(payload);
    });
    // Passing the already parsed request makes the stream answer it without reading the upgrade a
    // second time.
    co_await ws.async_accept(req, asio::use_awaitable);
    // Server messages go out binary from here on; a script has to call text(true) to send text, as
    // the first test does.
    ws.binary(true);
    co_await script(ws);
}

// Reads one client message and appends its payload; messages are joined with nothing between them,
// so a test expecting "ok" relies on one write.
asio::awaitable<void> read_message(Ws& ws, Seen& seen) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    // closed means the client's close frame ended the read; reason() then holds the code it sent,
    // and the script returns quietly instead of throwing.
    if (ec == websocket::error::closed) {
        seen.close_code = ws.reason().code;
        co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    seen.messages += beast::buffers_to_string(b.data());
}

// One read of at most 256 bytes; an empty string is the stream's end, which the tests' loops use
// to stop.
asio::awaitable<std::string> read_text(ProxyStream& s) {
    std::vector<std::uint8_t> buf(256);
    const std::size_t n = co_await s.read(buf);
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<void> write_text(ProxyStream& s, std::string_view t) {
    co_await s.write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

class WsServerTest : public ::testing::Test {
protected:
    Session session() const {
        Session sess;
        sess.destination = SocketAddr(acceptor_.local_endpoint().address(), acceptor_.local_endpoint().port());
        return sess;
    }
    // A fresh TCP connection to the acceptor, handed to the handler as the stream it runs the
    // handshake over.
    asio::awaitable<AnyStream> dial() {
        tcp::socket s(io_);
        co_await s.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
        co_return io::make_tcp_stream(std::move(s));
    }
    // Runs f to its end and requires an IoError with exactly this kind and message; a normal
    // return is recorded as a failure.
    void expect_error(const std::function<asio::awaitable<void>()>& f, IoErrorKind kind, const std::string& text) {
        run_coro(io_, [&]() -> asio::awaitable<void> {
            try {
                co_await f();
                ADD_FAILURE() << "no error";
            } catch (const IoError& e) {
                EXPECT_EQ(e.kind(), kind);
                EXPECT_EQ(e.message(), text);
            }
        }());
    }

    // Declared before acceptor_ so the acceptor's initializer sees a constructed io_context, since
    // members are built in declaration order.
    asio::io_context io_;
    tcp::acceptor acceptor_ = tarn::test::loopback_acceptor(io_);
    Seen seen_;
};

TEST_F(WsServerTest, PingsEmptyMessagesAndTextFromTheServer) {
    asio::co_spawn(io_,
                   serve_one(acceptor_, seen_,
                             [&](Ws& ws) -> asio::awaitable<void> {
                                 // The client stream must answer this ping by itself; its pong
                                 // only reaches the callback when the server next reads, in
                                 // read_message below.
                                 co_await ws.async_ping("p1", asio::use_awaitable);
                                 co_await ws.async_write(asio::buffer("abc", 3), asio::use_awaitable);
                                 // An empty message adds no bytes, so the client sees "abc" and
                                 // "def" run together as "abcdef".
                                 co_await ws.async_write(asio::const_buffer(), asio::use_awaitable);
                                 co_await ws.async_write(asio::buffer("def", 3), asio::use_awaitable);
                                 co_await read_message(ws, seen_);  // sees the pong on the way
                                 // The text message sent next must make the client's read fail
                                 // rather than be handed out as bytes.
                                 ws.text(true);
                                 co_await ws.async_write(asio::buffer("t", 1), asio::use_awaitable);
                                 co_await read_message(ws, seen_);
                             }),
                   asio::detached);
    // The path is given without a leading slash, yet the server sees target "/ws"; the configured
    // Host replaces the one the destination would give.
    WsTcpHandler handler("ws", {{"Host", "example.test:8080"}, {"X-Token", "secret-token"}});
    const Session sess = session();
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto s = co_await handler.handle(sess, co_await dial());
        std::string got;
        // The three messages may come out over several reads, so this loops until six bytes; an
        // empty read stops early and the check below reports the shortfall.
        while (got.size() < 6) {
            const std::string more = co_await read_text(*s);
            if (more.empty()) break;
            got += more;
        }
        EXPECT_EQ(got, "abcdef");
        co_await write_text(*s, "ok");
        try {
            co_await read_text(*s);
            ADD_FAILURE() << "text message read as bytes";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "invalid frame");
        }
    }());
    EXPECT_EQ(seen_.target, "/ws");
    EXPECT_EQ(seen_.host, "example.test:8080");
    EXPECT_EQ(seen_.token, "secret-token");
    // Exactly one pong, echoing the ping's payload.
    EXPECT_EQ(seen_.pongs, std::vector<std::string>{"p1"});
    EXPECT_EQ(seen_.messages, "ok");
}

TEST_F(WsServerTest, CloseFromTheServerEndsTheStream) {
    asio::co_spawn(io_,
                   serve_one(acceptor_, seen_,
                             [&](Ws& ws) -> asio::awaitable<void> {
                                 co_await ws.async_write(asio::buffer("bye", 3), asio::use_awaitable);
                                 co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
                             }),
                   asio::detached);
    // With no configured Host, the server sees the destination's address with no port.
    WsTcpHandler handler("/", {});
    const Session sess = session();
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto s = co_await handler.handle(sess, co_await dial());
        EXPECT_EQ(co_await read_text(*s), "bye");
        // The first read after the server's close returns nothing, marking the end of the stream.
        EXPECT_EQ(co_await read_text(*s), "");
        try {
            // Once the close handshake is over, a write has to fail with "broken pipe".
            co_await write_text(*s, "late");
            ADD_FAILURE() << "write after close";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "broken pipe");
        }
    }());
    EXPECT_EQ(seen_.target, "/");
    EXPECT_EQ(seen_.host, "127.0.0.1");
}

TEST_F(WsServerTest, ShutdownLeavesTheServerSending) {
    asio::co_spawn(io_,
                   serve_one(acceptor_, seen_,
                             [&](Ws& ws) -> asio::awaitable<void> {
                                 co_await read_message(ws, seen_);
                                 co_await ws.async_write(asio::buffer("y1", 2), asio::use_awaitable);
                                 co_await ws.async_write(asio::buffer("y2", 2), asio::use_awaitable);
                                 co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
                             }),
                   asio::detached);
    WsTcpHandler handler("/ws", {});
    const Session sess = session();
    std::string got;
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto s = co_await handler.handle(sess, co_await dial());
        co_await write_text(*s, "x");
        // Shutdown ends only the client's sending; the server still sends two messages and closes
        // after it.
        co_await s->shutdown();
        // Read until the empty read that follows the server's close.
        for (;;) {
            const std::string piece = co_await read_text(*s);
            if (piece.empty()) break;
            got += piece;
        }
    }());
    EXPECT_EQ(seen_.messages, "x");
    EXPECT_EQ(got, "y1y2");
}

TEST_F(WsServerTest, Ipv6DestinationGoesIntoTheUrlInBrackets) {
    tcp::acceptor v6(io_);
    boost::system::error_code ec;
    v6.open(tcp::v6(), ec);
    if (!ec) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (!ec) v6.listen(16, ec);
    // Hosts without IPv6 loopback skip the test instead of failing it.
    if (ec) TARN_SKIP_MISSING("no IPv6 loopback: " << ec.message());
    asio::co_spawn(io_,
                   serve_one(v6, seen_, [&](Ws& ws) -> asio::awaitable<void> { co_await read_message(ws, seen_); }),
                   asio::detached);
    WsTcpHandler handler("/ws", {});
    Session sess;
    // An IPv6 destination must go into the Host and URL in brackets: "[::1]".
    sess.destination = SocketAddr(v6.local_endpoint().address(), v6.local_endpoint().port());
    run_coro(io_, [&]() -> asio::awaitable<void> {
        tcp::socket s(io_);
        co_await s.async_connect(v6.local_endpoint(), asio::use_awaitable);
        auto ws = co_await handler.handle(sess, io::make_tcp_stream(std::move(s)));
        co_await write_text(*ws, "six");
    }());
    // run_coro returns once the client has written, which may be before the server has read "six";
    // restart lets io_ run again, one handler at a time, until the message is recorded or no
    // handler runs within ten seconds.
    io_.restart();
    while (seen_.messages.empty() && io_.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    EXPECT_EQ(seen_.host, "[::1]");
    EXPECT_EQ(seen_.messages, "six");
}

// The user-agent line carries HTTP_USER_AGENT, else USER_AGENT, else nothing; a configured User-Agent
// entry goes out as a second line. The entry proxy_ws_user_agent runs this with USER_AGENT set.
TEST_F(WsServerTest, UserAgentFromTheEnvironment) {
    asio::co_spawn(
        io_, serve_one(acceptor_, seen_, [&](Ws& ws) -> asio::awaitable<void> { co_await read_message(ws, seen_); }),
        asio::detached);
    // A configured User-Agent is expected as a second line after the one from the environment.
    WsTcpHandler handler("/ws", {{"User-Agent", "configured"}});
    const Session sess = session();
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto s = co_await handler.handle(sess, co_await dial());
        co_await write_text(*s, "ua");
    }());
    io_.restart();
    while (seen_.messages.empty() && io_.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    const char* http_ua = std::getenv("HTTP_USER_AGENT");
    const char* ua = std::getenv("USER_AGENT");
    // Mirrors the rule in the comment above: HTTP_USER_AGENT first, then USER_AGENT, else an empty
    // value.
    const std::string expected = http_ua ? http_ua : ua ? ua : "";
    EXPECT_EQ(seen_.user_agents, (std::vector<std::string>{expected, "configured"}));
}

// A server that answers the upgrade with `reply` (or, when empty, never answers).
asio::awaitable<void> raw_server(tcp::acceptor& acceptor, std::string reply) {
    tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, asio::use_awaitable);
    // An empty reply writes nothing, so the client keeps waiting for the handshake answer.
    if (!reply.empty()) co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
    std::array<char, 64> sink{};
    boost::system::error_code ec;
    // Keeps the socket open until the client sends or closes, so the client's error comes from the
    // reply or its own time limit, not from a dropped connection; any read error is ignored.
    co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

TEST_F(WsServerTest, RefusedUpgradeFailsTheHandshake) {
    // A 403 answer has to surface as kind Other, giving the URL and the status line in the
    // message.
    asio::co_spawn(io_, raw_server(acceptor_, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), asio::detached);
    WsTcpHandler handler("/ws", {});
    const Session sess = session();
    expect_error([&]() -> asio::awaitable<void> { co_await handler.handle(sess, co_await dial()); }, IoErrorKind::Other,
                 "connect ws ws://127.0.0.1/ws failed: HTTP error: 403 Forbidden");
}

TEST_F(WsServerTest, SilentServerHitsTheHandshakeLimit) {
    asio::co_spawn(io_, raw_server(acceptor_, ""), asio::detached);
    // A 50 ms handshake limit against a silent server must end in kind TimedOut.
    WsTcpHandler handler("/ws", {}, std::chrono::milliseconds(50));
    const Session sess = session();
    expect_error([&]() -> asio::awaitable<void> { co_await handler.handle(sess, co_await dial()); },
                 IoErrorKind::TimedOut, "connect ws ws://127.0.0.1/ws failed: handshake timed out");
}

TEST_F(WsServerTest, NothingIsWrittenWhenNoUrlOrRequestCanBeMade) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        std::string path;
        SocksAddr destination;
        IoErrorKind kind;
        std::string text;
    };
    // Each case is refused before the handshake starts: an empty Host gives no URL, a line feed
    // gives no request, and an http scheme is not accepted.
    const Case cases[] = {
        {"empty Host",
         {{"Host", ""}},
         "/ws",
         SocketAddr(asio::ip::make_address("10.0.0.1"), 80),
         IoErrorKind::InvalidInput,
         "invalid ws url: empty host"},
        {"line feed in a value",
         {{"X-A", "a\nb"}},
         "/ws",
         SocketAddr(asio::ip::make_address("10.0.0.1"), 80),
         IoErrorKind::Other,
         "connect ws ws://10.0.0.1/ws failed: invalid value of header X-A"},
        {"http URL in the path",
         {},
         "http://h/x",
         SocketAddr(asio::ip::make_address("10.0.0.1"), 80),
         IoErrorKind::Other,
         "connect ws http://h/x failed: URL scheme not supported: http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An in-memory pair whose probe counts the bytes the handler writes.
        auto pair = tarn::test::memory_stream_pair(io_.get_executor());
        WsTcpHandler handler(c.path, c.headers);
        Session sess;
        sess.destination = c.destination;
        // The stream is moved out first so that the lambda can move it into handle.
        auto stream = std::move(pair.a);
        expect_error([&]() -> asio::awaitable<void> { co_await handler.handle(sess, std::move(stream)); }, c.kind,
                     c.text);
        // No byte of a half-built request may reach the stream.
        EXPECT_EQ(pair.probe_a->bytes_written, 0u);
    }
    WsTcpHandler handler("/ws", {});
    const Session sess = session();
    // A null stream fails with "invalid input" instead of being used.
    expect_error([&]() -> asio::awaitable<void> { co_await handler.handle(sess, nullptr); }, IoErrorKind::Other,
                 "invalid input");
    EXPECT_EQ(handler.connect_addr(), OutboundConnect::next());
}

}  // namespace
}  // namespace tarn::proxy::ws
