/*
 * Tests the TLS client transport against two servers: TlsServer, which runs the library's server
 * on a loopback port, and RawTlsServer, which works on memory BIOs and whose raw records each test
 * writes by hand into an in-memory stream. Most tests build a TlsTcpHandler from files made by the
 * fixture's TestPki, dial the server and run `handle` to get a TLS stream inside `run_coro`. They
 * then exchange data and check both the client's results and the server's `seen()` record once the
 * connection is over. The lower-level tests call `make_client_config` and `connect` directly.
 * These cover handshake timeouts and where a server's stream ends.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/tls/client.hpp"
#include "proxy/tls/tcp.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/recording_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"
#include "tls_server.hpp"

namespace tarn::proxy::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tarn::test::run_coro;
using tarn::test::tls::ServerMode;
using tarn::test::tls::TlsServer;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// Deterministic for a given seed: each byte is the low 8 bits of one Mersenne Twister output, so a
// failing run sends the same bytes again.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Only the destination is set; every other Session field keeps its default.
Session session_to(SocksAddr destination) {
    Session s;
    s.destination = std::move(destination);
    return s;
}

// With no configured server name the SNI comes from this destination, so the server's certificate
// must cover "localhost", as the SNI checks expect.
Session localhost_session() {
    return session_to(SocksAddr::domain("localhost", 443));
}

// A TCP connection to the server as a stream.
asio::awaitable<AnyStream> dial(std::uint16_t port) {
    // A refused connection surfaces as an exception from the awaited connect and ends the test's
    // coroutine.
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    co_return io::make_tcp_stream(std::move(s));
}

// `create` returns a value-or-error; throwing here makes a bad test setup fail loudly with the
// error text instead of running on.
std::unique_ptr<TlsTcpHandler> handler(std::string server_name, std::optional<std::string> file,
                                       std::vector<std::string> alpn = {}) {
    auto h = TlsTcpHandler::create(std::move(server_name), alpn, file);
    if (!h) throw std::runtime_error("create failed: " + h.error().message());
    return std::move(*h);
}

// Writes `data` and reads as many bytes back at the same time; then shuts the write side and reads the
// end.
asio::awaitable<Bytes> echo_through(ProxyStream& s, const Bytes& data) {
    // `back` has exactly the size of `data`, so read_exact returns once every echoed byte is in.
    Bytes back(data.size());
    auto writer = [&]() -> asio::awaitable<void> {
        std::size_t off = 0;
        while (off < data.size()) {
            // Chunks vary so writes cross record boundaries at many points: at offset 0 the chunk
            // is 5000, at 5000 it is 10000, at 15000 it is 6000; the last is clamped to what
            // remains.
            const std::size_t chunk = std::min<std::size_t>(data.size() - off, 5000 + off % 7000);
            co_await s.write_all(ConstBytes(data.data() + off, chunk));
            off += chunk;
        }
    };
    auto reader = [&]() -> asio::awaitable<void> { co_await s.read_exact(back); };
    // The writer and reader run at once because the echo server sends back while we write; writing
    // everything first could stall once socket buffers fill with unread echo.
    co_await (writer() && reader());
    // After our close_notify the echo server answers with its own and closes, so the next read
    // must be a clean end of 0 bytes.
    co_await s.shutdown();
    std::uint8_t extra = 0;
    const std::size_t n = co_await s.read(MutableBytes(&extra, 1));
    EXPECT_EQ(n, 0u);
    co_return back;
}

// Each test gets its own io_context and a fresh TestPki whose files `file()` names; tests are
// skipped when openssl is absent.
class TlsTransport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarn::test::have_openssl()) GTEST_SKIP() << "openssl is not installed";
        pki_ = std::make_unique<tarn::test::TestPki>();
    }
    std::string file(const std::string& n) const { return pki_->file(n); }

    asio::io_context io_;
    std::unique_ptr<tarn::test::TestPki> pki_;
};

// ---- data both ways, over a socket and over a stream that moves one byte at a time --------------------

TEST_F(TlsTransport, CarriesDataBothWaysAndEndsWithCloseNotify) {
    // Each case runs the whole exchange once, the second time through a stream that moves a single
    // byte per call.
    struct Case {
        const char* name;
        bool byte_by_byte;
    };
    for (const Case& c : {Case{"tcp", false}, Case{"memory stream, 1-byte reads and writes", true}}) {
        SCOPED_TRACE(c.name);
        TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo);
        auto h = handler("", file("ca.pem"));
        const Bytes data = random_bytes(300 * 1024 + 17, 1);
        const Session sess = localhost_session();
        AnyStream bridge;  // outlives the relay that uses it
        asio::cancellation_signal stop_bridge;
        // Set before the relay is spawned and cleared only by its completion handler, so it tells
        // the cleanup below whether the relay's frames still exist.
        bool bridge_running = false;
        auto back = run_coro(io_, [&]() -> asio::awaitable<Bytes> {
            auto tcp_stream = co_await dial(server.port());
            AnyStream under = std::move(tcp_stream);
            if (c.byte_by_byte) {
                // The client's stream is one end of a memory pair that hands out single bytes; the other
                // end is relayed to the server's socket.
                test::MemoryStreamOptions one;
                one.read_chunk = 1;
                one.write_chunk = 1;
                auto ex0 = co_await asio::this_coro::executor;
                auto pair = test::memory_stream_pair(ex0, one);
                // Ended below, once the test is over: a relay left suspended when its context goes would
                // keep its frames.
                auto ex = co_await asio::this_coro::executor;
                // The relay reaches the memory end through a raw pointer, which is why `bridge` is
                // declared outside the coroutine. It owns the socket to the server and copies both
                // ways in 4096-byte chunks with 5-second limits.
                auto relayed = [](ProxyStream* b, AnyStream t) -> asio::awaitable<void> {
                    co_await io::copy_bidirectional(*b, *t, 4096, std::chrono::seconds(5), std::chrono::seconds(5));
                };
                bridge = std::move(pair.b);
                bridge_running = true;
                // The cancellation slot is bound so `stop_bridge` can end the relay after the
                // test's own coroutine has finished.
                asio::co_spawn(ex, relayed(bridge.get(), std::move(under)),
                               asio::bind_cancellation_slot(stop_bridge.slot(),
                                                            [&](std::exception_ptr) { bridge_running = false; }));
                // From here the client talks to its end of the memory pair, and every byte it
                // sends or reads passes through the 1-byte relay.
                under = std::move(pair.a);
            }
            auto tls = co_await h->handle(sess, std::move(under));
            auto back = co_await echo_through(*tls, data);
            co_return back;
        }());
        // run_coro has returned while the relay may still be suspended. Emit terminal cancellation
        // and restart the stopped context, then run handlers one by one until the completion
        // handler clears the flag or no work is left.
        if (bridge_running) stop_bridge.emit(asio::cancellation_type::terminal);
        io_.restart();
        while (bridge_running && io_.run_one() > 0) {
        }
        EXPECT_EQ(back, data);
        // The server's record is read only now, after the connection has ended, which is when
        // `seen()` is valid.
        EXPECT_TRUE(server.seen().handshake_done);
        EXPECT_EQ(server.seen().sni, "localhost");
        EXPECT_TRUE(server.seen().clean_close) << "no close_notify reached the server";
        EXPECT_EQ(server.seen().echoed, data.size());
    }
}

// The handshake's last flight (TLS 1.3: the client's Finished) leaves in one write with the first
// records, not in a segment of its own ahead of them.
TEST_F(TlsTransport, TheLastHandshakeFlightLeavesWithTheFirstRecords) {
    TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo);
    auto h = handler("", file("ca.pem"));
    const Session sess = localhost_session();
    // Shared with the recording stream; the expectations below treat each entry as one write the
    // client made on the underlying socket.
    auto calls = std::make_shared<std::vector<std::string>>();
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto tcp_stream = co_await dial(server.port());
        auto tls = co_await h->handle(sess, test::recording_stream(std::move(tcp_stream), calls));
        // After the handshake only the ClientHello has been written: the client's final flight is
        // held back rather than sent on its own.
        EXPECT_EQ(calls->size(), 1u) << "more than the ClientHello before the first write";
        const Bytes hello{'h', 'e', 'l', 'l', 'o'};
        co_await tls->write_all(hello);
        // Exactly one more write carries both the held flight and the first application record.
        EXPECT_EQ(calls->size(), 2u);
        Bytes back(hello.size());
        co_await tls->read_exact(back);
        EXPECT_EQ(back, hello);
        // The loop above reads nothing after the echo, so `seen()` is checked only for the
        // handshake.
        co_await tls->shutdown();
    }());
    EXPECT_TRUE(server.seen().handshake_done);
}

// A client that reads first (a server that speaks first) still finishes the handshake: the read sends
// the last flight before it waits.
TEST_F(TlsTransport, AReadFirstSendsTheLastHandshakeFlight) {
    // In SendAndClose mode the server speaks first, so the client's first action is a read, which
    // must itself flush the pending handshake flight.
    const std::string payload(100, 'b');
    TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::SendAndClose, payload);
    auto h = handler("", file("ca.pem"));
    const Session sess = localhost_session();
    auto got = run_coro(io_, [&]() -> asio::awaitable<std::string> {
        auto tcp_stream = co_await dial(server.port());
        auto tls = co_await h->handle(sess, std::move(tcp_stream));
        std::string all;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            const std::size_t n = co_await tls->read(buf);
            // A read of 0 ends the loop: the server closes without close_notify, but after whole
            // records, which the client reports as a clean end.
            if (n == 0) break;
            all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        co_return all;
    }());
    EXPECT_EQ(got, payload);
}

// Later connections to a server resume a session it gave (no certificate chain to parse and verify, the
// bulk of a connection's cost), with TLS 1.3 tickets (each used once; the server gives new ones) and
// TLS 1.2 sessions alike; never with another address's session; and a server that does not know the
// session offered runs the full handshake.
TEST_F(TlsTransport, LaterConnectionsResumeTheServersSessions) {
    // The same sequence runs against a server capped at TLS 1.2 and one left at TLS 1.3.
    for (const bool tls12 : {false, true}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
        TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo, {}, {}, tls12);
        // The configured name "localhost" matches the certificate whatever the destination, so the
        // destinations below only decide which cached session is offered.
        auto h = handler("localhost", file("ca.pem"));
        // One full connection that echoes a single byte and closes both ways; it returns whether
        // the server saw a resumed handshake.
        auto one = [&](TlsServer& to, const SocksAddr& destination) {
            run_coro(io_, [&]() -> asio::awaitable<void> {
                auto tls = co_await h->handle(session_to(destination), co_await dial(to.port()));
                const Bytes x{'x'};
                co_await tls->write_all(x);
                Bytes back(1);
                co_await tls->read_exact(back);
                co_await tls->shutdown();
                std::uint8_t end = 0;
                EXPECT_EQ(co_await tls->read(MutableBytes(&end, 1)), 0u);
            }());
            EXPECT_TRUE(to.seen().handshake_done);
            return to.seen().resumed;
        };
        const SocksAddr here = SocksAddr::domain("proxy.test", 443);
        // The first connection has no session yet, so it runs the full handshake.
        EXPECT_FALSE(one(server, here));
        // Four resumptions in a row; under TLS 1.3 each ticket is single-use, so this passes only
        // if the client keeps the fresh ticket from each connection.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(one(server, here)) << "connection " << i + 2;
        // Same server and same name but another destination: no session may be offered, so
        // sessions are keyed by destination.
        EXPECT_FALSE(one(server, SocksAddr::domain("other.test", 443))) << "another address's session offered";
        TlsServer other(io_, file("chain.pem"), file("server.key"), ServerMode::Echo, {}, {}, tls12);
        // A new server instance cannot resume a session from the first, so this is a full
        // handshake; the next connection then resumes the session the new server gave.
        EXPECT_FALSE(one(other, here));
        EXPECT_TRUE(one(other, here));
    }
}

// Over a socket the stream can wait for readable bytes, so a relay holds no buffer while it is idle:
// the wait ends at once while the library holds received bytes, and only when the server sends
// otherwise.
TEST_F(TlsTransport, WaitReadableEndsAtOnceWhileBytesAreHeld) {
    TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo);
    auto h = handler("localhost", file("ca.pem"));
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto tls = co_await h->handle(localhost_session(), co_await dial(server.port()));
        // Over a TCP stream the TLS stream reports that it can wait for readability.
        EXPECT_TRUE(tls->waits_readable());
        // Races wait_readable against a 50 ms timer; index 0 means the wait finished first, i.e.
        // bytes were ready.
        auto ready = [&]() -> asio::awaitable<bool> {
            asio::steady_timer timer(io_, std::chrono::milliseconds(50));
            auto r = co_await (tls->wait_readable() || timer.async_wait(asio::use_awaitable));
            // Asked without waiting, the stream tells the same.
            EXPECT_EQ(tls->read_ready(), r.index() == 0);
            co_return r.index() == 0;
        };
        auto read1 = [&]() -> asio::awaitable<char> {
            std::uint8_t c = 0;
            co_await tls->read_exact(MutableBytes(&c, 1));
            co_return static_cast<char>(c);
        };
        const Bytes xy{'x', 'y'};
        const Bytes z{'z'};
        co_await tls->write_all(xy);
        EXPECT_EQ(co_await read1(), 'x');
        // "xy" came back as one record; after one byte is read the other sits decrypted in the
        // library, so the wait must end without new socket data.
        EXPECT_TRUE(co_await ready()) << "the rest of the record is held";
        EXPECT_EQ(co_await read1(), 'y');
        // Nothing is held and the server sends nothing unasked, so the timer wins.
        EXPECT_FALSE(co_await ready()) << "nothing held, nothing sent";
        co_await tls->write_all(z);
        EXPECT_TRUE(co_await ready());
        EXPECT_EQ(co_await read1(), 'z');
    }());
}

TEST_F(TlsTransport, ServerClosingWithoutCloseNotifyEndsTheStream) {
    // 70000 bytes span several full 16 KiB records and a partial one; the server closes without
    // close_notify after the last whole record.
    const std::string payload(70000, 'z');
    TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::SendAndClose, payload);
    auto h = handler("localhost", file("ca.pem"));
    // The destination is an IP address, but the configured name "localhost" supplies the SNI and
    // the checked name; the port is never dialled, since `dial` uses the server's port.
    const Session sess = session_to(*SocksAddr::try_from("127.0.0.1", 1));
    auto got = run_coro(io_, [&]() -> asio::awaitable<std::string> {
        auto s = co_await dial(server.port());
        auto tls = co_await h->handle(sess, std::move(s));
        std::string all;
        std::array<std::uint8_t, 8192> buf{};
        for (;;) {
            const std::size_t n = co_await tls->read(buf);
            if (n == 0) break;
            all.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        co_return all;
    }());
    EXPECT_EQ(got, payload);
}

// ---- trust and names ---------------------------------------------------------------------------------

TEST_F(TlsTransport, AcceptsServersTheTrustFileAnchors) {
    // Each case pairs a trust file with what the server presents; all must handshake and echo.
    struct Case {
        const char* name;
        std::string trust;  // file given to the outbound
        std::string chain;  // what the server presents
        std::string key;
    };
    const Case cases[] = {
        {"the CA", file("ca.pem"), file("chain.pem"), file("server.key")},
        {"only the server's own certificate", file("server.pem"), file("server.pem"), file("server.key")},
        {"certificate and private key in one file", file("server-and-key.pem"), file("server.pem"), file("server.key")},
    };
    // Built before the loop because the case array holds only paths; the key comes first, so
    // loading the trust file must skip a private key that precedes the certificate.
    tarn::test::write_file(file("server-and-key.pem"),
                           tarn::test::read_file(file("server.key")) + tarn::test::read_file(file("server.pem")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(io_, c.chain, c.key, ServerMode::Echo);
        auto h = handler("", c.trust);
        const Session sess = localhost_session();
        auto back = run_coro(io_, [&]() -> asio::awaitable<Bytes> {
            auto s = co_await dial(server.port());
            auto tls = co_await h->handle(sess, std::move(s));
            const Bytes msg{1, 2, 3};
            auto b = co_await echo_through(*tls, msg);
            co_return b;
        }());
        EXPECT_EQ(back, (Bytes{1, 2, 3}));
    }
}

TEST_F(TlsTransport, RefusesUntrustedOrMisnamedServers) {
    // A PEM file that holds only a private key, used as a trust file with no certificates in it.
    tarn::test::write_file(file("key-only.pem"), tarn::test::read_file(file("server.key")));
    struct Case {
        const char* name;
        std::string trust;
        std::string chain;
        std::string key;
        std::string server_name;
        std::string text;
    };
    // Every refusal is expected as InvalidData carrying the verifier's own text.
    const Case cases[] = {
        {"issued by another CA", file("ca.pem"), file("other.pem"), file("other.key"), "",
         "certificate verify failed: unable to get local issuer certificate"},
        {"issued for another name", file("ca.pem"), file("wrong_name.pem"), file("wrong_name.key"), "",
         "certificate verify failed: hostname mismatch"},
        {"configured name the certificate lacks", file("ca.pem"), file("chain.pem"), file("server.key"),
         "www.localhost", "certificate verify failed: hostname mismatch"},
        {"a trust file without certificates", file("key-only.pem"), file("chain.pem"), file("server.key"), "",
         "certificate verify failed: self-signed certificate in certificate chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(io_, c.chain, c.key, ServerMode::Echo);
        auto h = handler(c.server_name, c.trust);
        const Session sess = localhost_session();
        try {
            run_coro(io_, [&]() -> asio::awaitable<void> {
                auto s = co_await dial(server.port());
                // Only the handshake is attempted; reaching the line after run_coro means the
                // certificate was wrongly accepted.
                auto tls = co_await h->handle(sess, std::move(s));
            }());
            ADD_FAILURE() << "handshake succeeded";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
            EXPECT_EQ(e.message(), c.text);
        }
        // The client aborts before the handshake completes, so the server must never record it as
        // done.
        EXPECT_FALSE(server.seen().handshake_done);
    }
}

TEST_F(TlsTransport, ChoosesAndChecksTheName) {
    struct Case {
        const char* name;
        std::string server_name;
        SocksAddr destination;
        bool with_stream;
        // Read with `text`: an empty text marks a case that must succeed and send `sni`.
        IoErrorKind kind;  // Other with an empty text: success
        std::string text;
        std::string sni;
    };
    const SocksAddr ip = *SocksAddr::try_from("127.0.0.1", 443);
    const SocksAddr ip6 = *SocksAddr::try_from("::1", 443);
    const Case cases[] = {
        {"IPv4 destination, no name", "", ip, true, IoErrorKind::InvalidInput, "invalid dnsname", ""},
        {"IPv6 destination, no name", "", ip6, true, IoErrorKind::InvalidInput, "invalid dnsname", ""},
        {"IP address as the configured name", "127.0.0.1", SocksAddr::domain("localhost", 1), true,
         IoErrorKind::InvalidInput, "invalid dnsname", ""},
        {"no stream, invalid name", "", ip, false, IoErrorKind::Other, "invalid tls input", ""},
        {"configured name in mixed case with a trailing dot", "LocalHost.", ip, true, IoErrorKind::Other, "",
         "localhost"},
        {"destination name", "", SocksAddr::domain("LOCALHOST", 8443), true, IoErrorKind::Other, "", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo);
        auto h = handler(c.server_name, file("ca.pem"));
        const Session sess = session_to(c.destination);
        bool wrote_nothing = false;
        try {
            run_coro(io_, [&]() -> asio::awaitable<void> {
                AnyStream s;
                std::shared_ptr<const test::MemoryStreamProbe> probe;
                if (c.with_stream) {
                    auto tcp_stream = co_await dial(server.port());
                    s = std::move(tcp_stream);
                }
                // For name failures the dialled socket is replaced by a memory pair, so the test
                // can see whether anything was sent before the refusal.
                if (c.text == "invalid dnsname") {
                    auto ex0 = co_await asio::this_coro::executor;
                    auto pair = test::memory_stream_pair(ex0);
                    s = std::move(pair.a);
                    probe = pair.probe_b;
                    auto keep = std::move(pair.b);
                    try {
                        auto tls = co_await h->handle(sess, std::move(s));
                    } catch (...) {
                        // The probe of the far end must show zero bytes and the far end must still
                        // exist; rethrowing hands the error to the outer catch for its kind and
                        // text.
                        wrote_nothing = probe->bytes_read == 0 && keep != nullptr;
                        throw;
                    }
                    co_return;
                }
                auto tls = co_await h->handle(sess, std::move(s));
                const Bytes msg{9};
                auto b = co_await echo_through(*tls, msg);
                EXPECT_EQ(b, Bytes{9});
            }());
            // Reached only when `handle` succeeded, which is right only for cases with an empty
            // text.
            EXPECT_TRUE(c.text.empty()) << "handle succeeded";
            EXPECT_EQ(server.seen().sni, c.sni);
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.text);
            if (c.text == "invalid dnsname") {
                EXPECT_TRUE(wrote_nothing);
            }
        }
    }
}

TEST_F(TlsTransport, OffersTheAlpnListInOrder) {
    struct Case {
        std::vector<std::string> alpn;
        std::string chosen;
    };
    // The server chooses the given protocol when offered: nothing for an empty list, the first
    // entry, and then a middle entry to show the client accepts any offered choice.
    const Case cases[] = {{{}, ""}, {{"h2", "http/1.1"}, "h2"}, {{"x-one", "http/1.1", "x-three"}, "http/1.1"}};
    for (const auto& c : cases) {
        // The list size labels each case, since the three sizes differ.
        SCOPED_TRACE(c.alpn.size());
        TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo, "", c.chosen);
        auto h = handler("localhost", file("ca.pem"), c.alpn);
        const Session sess = localhost_session();
        std::string negotiated;
        run_coro(io_, [&]() -> asio::awaitable<void> {
            auto s = co_await dial(server.port());
            auto tls = co_await h->handle(sess, std::move(s));
            // Read straight after the handshake, before any data moves.
            negotiated = negotiated_alpn(*tls);
            const Bytes msg{7};
            auto b = co_await echo_through(*tls, msg);
        }());
        // The server records the offer exactly as sent, so this checks both the contents and the
        // order.
        EXPECT_EQ(server.seen().alpn_offered, c.alpn);
        EXPECT_EQ(negotiated, c.chosen);
    }
}

TEST_F(TlsTransport, UsesTheSystemBundleNamedByTheEnvironment) {
    // Without a trust file the bundle of SSL_CERT_FILE is the store; it is read when the outbound is
    // built.
    struct Case {
        std::string bundle;
        bool trusted;
    };
    for (const Case& c : {Case{file("ca.pem"), true}, Case{file("other_ca.pem"), false}}) {
        SCOPED_TRACE(c.bundle);
        ::setenv("SSL_CERT_FILE", c.bundle.c_str(), 1);
        ::setenv("SSL_CERT_DIR", pki_->dir().c_str(), 1);
        // The variables are set only around building the handler and cleared right after, so a
        // bundle read at connect time instead would find neither and fail the trusted case.
        auto h = handler("", std::nullopt);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        TlsServer server(io_, file("chain.pem"), file("server.key"), ServerMode::Echo);
        const Session sess = localhost_session();
        bool ok = true;
        try {
            run_coro(io_, [&]() -> asio::awaitable<void> {
                auto s = co_await dial(server.port());
                auto tls = co_await h->handle(sess, std::move(s));
                const Bytes msg{5};
                auto b = co_await echo_through(*tls, msg);
            }());
        } catch (const IoError& e) {
            ok = false;
            EXPECT_EQ(e.message(), "certificate verify failed: self-signed certificate in certificate chain");
        }
        // The bundle holding the test CA must be trusted and the one holding another CA refused.
        EXPECT_EQ(ok, c.trusted);
    }
}

// ---- handshake limits and ends ---------------------------------------------------------------------

TEST_F(TlsTransport, SilentServerHitsTheHandshakeLimit) {
    // Used with `connect` directly, below the handler, to give an explicit handshake time limit.
    auto config = make_client_config({}, file("ca.pem"));
    ASSERT_TRUE(config);
    auto [client, server] = test::connected_tcp_pair(io_);  // the server side never answers
    try {
        run_coro(io_, [&]() -> asio::awaitable<void> {
            // The 50 ms limit ends a handshake that gets no reply and reports TimedOut with its
            // own text.
            auto tls = co_await connect(*config, "localhost", io::make_tcp_stream(std::move(client)), {},
                                        std::chrono::milliseconds(50));
        }());
        ADD_FAILURE() << "handshake succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::TimedOut);
        EXPECT_EQ(e.message(), "tls handshake timed out");
    }
}

TEST_F(TlsTransport, ServerEndDuringTheHandshake) {
    auto config = make_client_config({}, file("ca.pem"));
    ASSERT_TRUE(config);
    auto pair = test::memory_stream_pair(io_.get_executor());
    // The peer is destroyed before the first byte moves.
    pair.b.reset();  // the peer is gone before the first byte
    try {
        run_coro(io_, [&]() -> asio::awaitable<void> {
            auto tls = co_await connect(*config, "localhost", std::move(pair.a));
        }());
        ADD_FAILURE() << "handshake succeeded";
    } catch (const IoError& e) {
        // The first flight cannot even be written, or the end is read: either ends the handshake.
        EXPECT_TRUE(e.kind() == IoErrorKind::BrokenPipe || e.kind() == IoErrorKind::UnexpectedEof) << e.message();
    }
}

// ---- where the server's stream ends ------------------------------------------------------------------

// A TLS server on memory BIOs, driven by the test over the far end of an in-memory stream: it seals with
// the library's own server and hands the raw records to the test, which writes as much of them as it
// wants and then ends the stream, to cut a record wherever a case needs.
class RawTlsServer {
public:
    // Any of context creation, chain loading or key loading failing throws, so a broken PKI aborts
    // the case instead of hanging the handshake.
    RawTlsServer(const std::string& chain, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, chain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("server context");
        }
        // `in` receives what the test feeds from the client and `out` collects what the server
        // seals. SSL_set_bio hands both BIOs to `ssl_`, so SSL_free releases them.
        ssl_ = SSL_new(ctx_);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in, out);
        // Puts the connection in the server role, so SSL_do_handshake waits for a ClientHello.
        SSL_set_accept_state(ssl_);
    }
    // The connection is freed before the context it was made from.
    ~RawTlsServer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }

    // Feeds what the client sent and moves the handshake on; true once it is done.
    bool handshake(const Bytes& from_client) {
        // An empty input only retries the handshake; on memory BIOs a handshake that needs more
        // bytes returns without blocking and reports not done.
        if (!from_client.empty())
            BIO_write(SSL_get_rbio(ssl_), from_client.data(), static_cast<int>(from_client.size()));
        return SSL_do_handshake(ssl_) == 1;
    }
    // Seals `data` as application records (at most 16 KiB each).
    void seal(const Bytes& data) {
        std::size_t written = 0;
        // These ASSERTs abort only this void method, not the test; any later mismatch shows up in
        // the client's outcome.
        ASSERT_EQ(SSL_write_ex(ssl_, data.data(), data.size(), &written), 1);
        ASSERT_EQ(written, data.size());
    }
    // Queues a close_notify alert into the out BIO; `take` fetches it.
    void close_notify() { SSL_shutdown(ssl_); }
    // The records sealed since the last call, as they go on the wire.
    Bytes take() {
        // Drains every pending byte of the out BIO, so consecutive calls return disjoint pieces of
        // the wire.
        Bytes out(static_cast<std::size_t>(BIO_pending(SSL_get_wbio(ssl_))));
        if (!out.empty()) BIO_read(SSL_get_wbio(ssl_), out.data(), static_cast<int>(out.size()));
        return out;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// The offsets in `wire` at which a record ends.
std::vector<std::size_t> record_ends(const Bytes& wire) {
    std::vector<std::size_t> ends;
    // A record header is 5 bytes: type, two version bytes, then a big-endian body length. For
    // length bytes 0x40 0x11 the body is 16401 bytes and the record ends 16406 bytes later.
    for (std::size_t at = 0; at + 5 <= wire.size();) {
        at += 5 + (std::size_t{wire[at + 3]} << 8 | wire[at + 4]);
        // A cut record still gets an end past `wire.size()`; the loop stops once fewer than 5
        // bytes remain.
        ends.push_back(at);
    }
    return ends;
}

// What the client read before the end, and how the end looked.
struct Outcome {
    std::size_t received = 0;
    std::optional<IoError> error;  // none: a clean end
};

// A read of 0 returns a clean outcome; an IoError is kept with the byte count so far, and any
// other exception propagates.
asio::awaitable<Outcome> read_to_end(ProxyStream& s) {
    Outcome o;
    std::array<std::uint8_t, 4096> buf{};
    try {
        for (;;) {
            const std::size_t n = co_await s.read(buf);
            if (n == 0) co_return o;
            o.received += n;
        }
    } catch (const IoError& e) {
        o.error = e;
    }
    co_return o;
}

// Runs the server side of a handshake over `end` until it is done, writing all it seals.
asio::awaitable<void> serve_handshake(RawTlsServer& server, ProxyStream& end) {
    // `in` starts empty, so the first pass only lets the server check for input; after that every
    // reply is written out before the next read.
    Bytes in;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        const bool done = server.handshake(in);
        const Bytes out = server.take();
        if (!out.empty()) co_await end.write_all(out);
        if (done) co_return;
        const std::size_t n = co_await end.read(buf);
        // The client closing mid-handshake leaves nothing to serve, so the server side gives up
        // instead of looping.
        if (n == 0) throw std::runtime_error("client ended the handshake");
        in.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// The client sees a clean end only where the server's stream ends between whole records: a download cut
// inside a record (a server that dies, a FIN injected on the path) fails, it is never a short success.
TEST_F(TlsTransport, AnEndInsideARecordIsACutNotACleanClose) {
    auto config = make_client_config({}, file("ca.pem"));
    ASSERT_TRUE(config);
    // 3 × 16384 = 49152, leaving 848 for the fourth record.
    const Bytes payload = random_bytes(50000, 7);  // four records: 3 x 16384 and 848
    enum class Cut { AtBoundary, AfterCloseNotify, InsideLastBody, AfterOneHeaderByte, InsideNextHeader };
    struct Case {
        const char* name;
        Cut cut;
        bool clean;
    } cases[] = {
        {"after the last whole record, without close_notify", Cut::AtBoundary, true},
        {"after close_notify", Cut::AfterCloseNotify, true},
        {"inside the last record's body", Cut::InsideLastBody, false},
        {"after one byte of a further record's header", Cut::AfterOneHeaderByte, false},
        {"inside a further record's header", Cut::InsideNextHeader, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer server(file("chain.pem"), file("server.key"));
        auto pair = test::memory_stream_pair(io_.get_executor());
        auto outcome = run_coro(io_, [&]() -> asio::awaitable<Outcome> {
            auto server_side = [&]() -> asio::awaitable<void> {
                co_await serve_handshake(server, *pair.b);
                server.seal(payload);
                Bytes wire = server.take();
                // The records of the payload (and the session tickets a server may send with them).
                const auto ends = record_ends(wire);
                // At least the four payload records; session tickets sealed with them may add
                // more.
                EXPECT_GE(ends.size(), 4u);
                // Before any cut the wire ends exactly on a record boundary.
                EXPECT_EQ(ends.back(), wire.size());
                switch (c.cut) {
                    case Cut::AtBoundary: break;
                    case Cut::AfterCloseNotify: {
                        server.close_notify();
                        const Bytes alert = server.take();
                        wire.insert(wire.end(), alert.begin(), alert.end());
                        break;
                    }
                    // Removing 100 bytes cuts inside the last record, whose body exceeds 848
                    // bytes.
                    case Cut::InsideLastBody: wire.resize(wire.size() - 100); break;
                    case Cut::AfterOneHeaderByte:
                    case Cut::InsideNextHeader: {
                        server.seal(Bytes{1, 2, 3});
                        const Bytes more = server.take();
                        // Keeps 1 or 4 bytes of the next record's 5-byte header, so that header
                        // never completes.
                        const std::size_t keep = c.cut == Cut::AfterOneHeaderByte ? 1 : 4;
                        wire.insert(wire.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(keep));
                        break;
                    }
                }
                co_await pair.b->write_all(wire);
                // Ending the stream after the bytes is what the client must classify as a clean
                // end or a cut.
                co_await pair.b->shutdown();
            };
            auto client_side = [&]() -> asio::awaitable<Outcome> {
                auto tls = co_await connect(*config, "localhost", std::move(pair.a));
                co_return co_await read_to_end(*tls);
            };
            // Both sides run at once over the memory pair; the group's value is the client's
            // outcome, since the server side yields nothing.
            auto o = co_await (client_side() && server_side());
            co_return o;
        }());
        if (c.clean) {
            EXPECT_FALSE(outcome.error) << outcome.error->message();
            EXPECT_EQ(outcome.received, payload.size());
        } else {
            ASSERT_TRUE(outcome.error) << "a cut stream read as a clean end after " << outcome.received << " bytes";
            EXPECT_EQ(outcome.error->kind(), IoErrorKind::UnexpectedEof);
            EXPECT_EQ(outcome.error->message(), "tls: unexpected eof");
            // A cut may still deliver some payload first, but never more than was sealed.
            EXPECT_LE(outcome.received, payload.size());
        }
    }
}

// A server that ends the stream before the handshake is done, whether between its records or inside
// one: the handshake fails with its own end, not with a library code.
TEST_F(TlsTransport, AnEndDuringTheHandshakeIsAHandshakeEof) {
    auto config = make_client_config({}, file("ca.pem"));
    ASSERT_TRUE(config);
    enum class Keep { Nothing, ThreeBytes, FirstRecord, AllButOneByte };
    for (const Keep keep : {Keep::Nothing, Keep::ThreeBytes, Keep::FirstRecord, Keep::AllButOneByte}) {
        // Cases are labelled by their enum value.
        SCOPED_TRACE(static_cast<int>(keep));
        RawTlsServer server(file("chain.pem"), file("server.key"));
        auto pair = test::memory_stream_pair(io_.get_executor());
        std::optional<IoError> failure;
        run_coro(io_, [&]() -> asio::awaitable<void> {
            auto server_side = [&]() -> asio::awaitable<void> {
                // The server's first flight, after the client's hello, cut as the case says.
                std::array<std::uint8_t, 4096> buf{};
                // Takes the ClientHello from a single read of up to 4096 bytes.
                const std::size_t n = co_await pair.b->read(buf);
                server.handshake(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
                Bytes wire = server.take();
                const auto ends = record_ends(wire);
                // At least two records are needed so that cutting after the first differs from
                // cutting inside the last.
                EXPECT_GE(ends.size(), 2u);
                switch (keep) {
                    // Nothing: the stream ends before any server byte. ThreeBytes: inside the
                    // first header. FirstRecord: between records. AllButOneByte: inside the last
                    // record.
                    case Keep::Nothing: wire.clear(); break;
                    case Keep::ThreeBytes: wire.resize(3); break;
                    case Keep::FirstRecord: wire.resize(ends.front()); break;
                    case Keep::AllButOneByte: wire.pop_back(); break;
                }
                co_await pair.b->write_all(wire);
                co_await pair.b->shutdown();
            };
            auto client_side = [&]() -> asio::awaitable<void> {
                try {
                    auto tls = co_await connect(*config, "localhost", std::move(pair.a));
                } catch (const IoError& e) {
                    // Caught inside the parallel group so the server side finishes its writes and
                    // the failure is checked after run_coro.
                    failure = e;
                }
            };
            co_await (client_side() && server_side());
        }());
        ASSERT_TRUE(failure) << "the handshake succeeded";
        EXPECT_EQ(failure->kind(), IoErrorKind::UnexpectedEof);
        // Every cut point, between records or inside one, must be reported with this
        // handshake-specific end.
        EXPECT_EQ(failure->message(), "tls handshake eof");
    }
}

// ---- building ----------------------------------------------------------------------------------------

TEST_F(TlsTransport, BadTrustFilesFailTheBuild) {
    // A certificate section whose END line is missing.
    tarn::test::write_file(file("no-end.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
    // A complete PEM section whose body does not decode to a certificate.
    tarn::test::write_file(file("junk-cert.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    struct Case {
        std::string path;
        IoErrorKind kind;
        std::string text_part;
    };
    const Case cases[] = {
        {file("missing.pem"), IoErrorKind::NotFound, "No such file or directory"},
        {file("no-end.pem"), IoErrorKind::InvalidData, "section CERTIFICATE has no END line"},
        {file("junk-cert.pem"), IoErrorKind::InvalidData, "certificate 1 is not a valid certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto h = TlsTcpHandler::create("", {}, c.path);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind(), c.kind);
        // Only part of the text is matched, since the full message carries more, such as the path
        // or the system's wording.
        EXPECT_NE(h.error().message().find(c.text_part), std::string::npos) << h.error().message();
    }
    // An empty protocol name in the ALPN list fails `create` itself.
    auto bad_alpn = TlsTcpHandler::create("", {""}, std::nullopt);
    EXPECT_FALSE(bad_alpn);
}

TEST(TlsHandler, ConnectsNothingItself) {
    auto h = TlsTcpHandler::create("", {}, std::nullopt);
    ASSERT_TRUE(h);
    // The handler dials nothing itself: it asks for the next step's connection and then works on
    // the stream it is given.
    EXPECT_EQ((*h)->connect_addr(), OutboundConnect::next());
}

}  // namespace
}  // namespace tarn::proxy::tls
