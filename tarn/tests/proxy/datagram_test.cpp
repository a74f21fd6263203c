/*
 * Tests the UDP transports and the connect step against real loopback sockets, with one io_context
 * per test. SimpleOutboundDatagram is reached through connect_datagram_outbound, using a test
 * handler whose parts report a chosen OutboundConnect, and is then split into a receive half and a
 * send half. Names are resolved by a DnsClient whose static hosts map echo.test and two.test to
 * loopback addresses. SimpleInboundDatagram is driven by a plain client socket, unmap_v4 is
 * checked against a table, and connect_stream_outbound and connect_datagram_outbound are checked
 * for what each connect address makes them dial. Coroutines run to completion through run_coro,
 * and the peer side is read with receive_now, which never waits.
 */
#include "proxy/datagram.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/async/notify.hpp"
#include "config.pb.h"
#include "proxy/bind.hpp"
#include "proxy/connect.hpp"
#include "support/test_support.hpp"
#include "test_handlers.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tarn::test::run_coro;

// Runs a coroutine that makes a socket (a socket is no default value, which run_coro needs).
udp::socket socket_of(asio::io_context& io, asio::awaitable<udp::socket> make) {
    // The awaitable is moved into the lambda's parameter, so it lives in the coroutine frame until
    // it is awaited. The socket is moved back out of its box once run_coro returns.
    auto boxed = run_coro(io, [](asio::awaitable<udp::socket> m) -> asio::awaitable<std::unique_ptr<udp::socket>> {
        co_return std::make_unique<udp::socket>(co_await std::move(m));
    }(std::move(make)));
    return std::move(*boxed);
}

// Returns a view over the string's own bytes without copying, so the string must outlive the call
// that reads it.
ConstBytes bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A datagram already queued at the socket (loopback delivery happens within the send), or none.
std::optional<std::pair<std::string, udp::endpoint>> receive_now(udp::socket& s) {
    // A 65536-byte buffer is larger than any UDP payload, so a queued datagram is never cut short
    // here.
    std::string buf(65536, '\0');
    udp::endpoint from;
    // The socket is non-blocking for this one call, so an empty queue returns would_block instead
    // of hanging the test. Blocking is restored for later calls on the same socket.
    s.non_blocking(true);
    boost::system::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    s.non_blocking(false);
    // Any error, would_block included, is read as no datagram.
    if (ec) return std::nullopt;
    buf.resize(n);
    return std::make_pair(buf, from);
}

// The resolver of the configuration: the names the tests use are static hosts; the one server is a
// loopback address that is never asked.
std::shared_ptr<const app::DnsClient> conf_dns() {
    config::Dns dns;
    dns.add_servers("127.0.0.1");
    (*dns.mutable_hosts())["echo.test"].add_values("127.0.0.1");
    // two.test gets two addresses in this order, for the test that expects every send to reach the
    // first.
    auto& two = (*dns.mutable_hosts())["two.test"];
    two.add_values("127.0.0.1");
    two.add_values("127.0.0.2");
    auto client = app::DnsClient::create(&dns);
    // A bad configuration throws with the client's reason, so the test fails at setup rather than
    // later.
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// The parts report the given connect addresses. Setting has_stream or has_datagram to false leaves
// that part null, which reaches the "no tcp handler" and "no udp handler" paths.
AnyOutboundHandler handler_with(std::optional<OutboundConnect> stream, std::optional<OutboundConnect> datagram,
                                bool has_stream = true, bool has_datagram = true) {
    return OutboundHandler::create("test", has_stream ? std::make_unique<test::StreamPart>(std::move(stream)) : nullptr,
                                   has_datagram ? std::make_unique<test::DatagramPart>(std::move(datagram)) : nullptr,
                                   TermColor::Named::Magenta);
}

// The source is a fixed loopback address and port that no socket in these tests binds.
Session udp_session(SocksAddr destination) {
    Session s;
    s.network = Network::Udp;
    s.source = SocketAddr(asio::ip::make_address("127.0.0.1"), 40000);
    s.destination = std::move(destination);
    return s;
}

// These tests can only use the datagram alternative, so a stream or no transport at all throws.
// split returns the receive half first and the send half second, matching the bindings [r, s]
// below.
OutboundDatagramHalves connect_udp(asio::io_context& io, const Session& sess, AnyOutboundHandler h,
                                   std::shared_ptr<const app::DnsClient> dns) {
    auto transport = run_coro(io, connect_datagram_outbound(sess, std::move(dns), std::move(h)));
    if (!transport || !std::holds_alternative<AnyOutboundDatagram>(*transport)) {
        throw std::runtime_error("no datagram transport");
    }
    return split(std::move(std::get<AnyOutboundDatagram>(*transport)));
}

// Anything recv_from throws passes through. Only the first got.len bytes of the buffer are text,
// and from is filled only when a pointer is given.
std::string recv_text(asio::io_context& io, OutboundDatagramRecvHalf& r, SocksAddr* from, std::size_t cap = 2048) {
    std::vector<std::uint8_t> buf(cap);
    auto got = run_coro(io, r.recv_from(MutableBytes(buf)));
    if (from) *from = got.from;
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len));
}

// ---- outbound --------------------------------------------------------------------------------------

TEST(SimpleOutboundDatagram, DirectToANameResolvesItAndReportsRepliesFromIt) {
    asio::io_context io;
    auto dns = conf_dns();
    udp::socket peer = tarn::test::loopback_udp_socket(io);
    const auto port = peer.local_endpoint().port();
    const Session sess = udp_session(SocksAddr::domain("echo.test", port));
    auto [r, s] = connect_udp(io, sess, handler_with(std::nullopt, OutboundConnect::direct()), dns);

    EXPECT_EQ(run_coro(io, s->send_to(bytes_of("ping"), SocksAddr::domain("echo.test", port))), 4u);
    auto got = receive_now(peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping");

    peer.send_to(asio::buffer("pong", 4), got->second);
    SocksAddr from;
    EXPECT_EQ(recv_text(io, *r, &from), "pong");
    // The reply's sender is reported as the name and port the datagram was sent to, not as the
    // resolved 127.0.0.1.
    EXPECT_EQ(from, SocksAddr::domain("echo.test", port));

    // A name with two addresses: every datagram goes to the first.
    for (int i = 0; i < 3; ++i) {
        run_coro(io, s->send_to(bytes_of("again"), SocksAddr::domain("two.test", port)));
        auto again = receive_now(peer);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->first, "again");
    }
    run_coro(io, s->close());
}

TEST(SimpleOutboundDatagram, ReportsTheSenderWithoutAName) {
    asio::io_context io;
    auto dns = conf_dns();
    udp::socket peer = tarn::test::loopback_udp_socket(io);
    const SocketAddr peer_addr = from_udp(peer.local_endpoint());
    // A direct session to an address, and a proxy over UDP: both report where replies came from.
    for (auto connect : {OutboundConnect::direct(), OutboundConnect::proxy(Network::Udp, "192.0.2.1", 1)}) {
        // The same peer serves both connect kinds. Each round sends one datagram, answers it once
        // and checks that the reply's sender equals the peer's address.
        auto [r, s] = connect_udp(io, udp_session(SocksAddr(peer_addr)), handler_with(std::nullopt, connect), dns);
        run_coro(io, s->send_to(bytes_of("x"), SocksAddr(peer_addr)));
        auto got = receive_now(peer);
        ASSERT_TRUE(got);
        peer.send_to(asio::buffer("y", 1), got->second);
        SocksAddr from;
        EXPECT_EQ(recv_text(io, *r, &from), "y");
        EXPECT_EQ(from, SocksAddr(peer_addr));
    }
}

TEST(SimpleOutboundDatagram, SendErrors) {
    asio::io_context io;
    // With empty settings the client has no servers, so any name not in the static hosts fails to
    // resolve.
    app::DnsClient::Settings settings;  // nobody to ask
    auto dns = app::DnsClient::make(std::move(settings));
    // Connecting succeeds; the lookup failure appears only at send_to, with kind Other and the
    // name in the message.
    auto [r, s] = connect_udp(io, udp_session(SocksAddr::domain("x.test", 9)),
                              handler_with(std::nullopt, OutboundConnect::direct()), dns);
    try {
        run_coro(io, s->send_to(bytes_of("x"), SocksAddr::domain("nowhere.test", 53)));
        ADD_FAILURE() << "sent to a name that does not resolve";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "lookup nowhere.test failed: no dns servers");
        EXPECT_EQ(e.kind(), IoErrorKind::Other);
    }
}

TEST(SimpleOutboundDatagram, ADatagramLargerThanTheBufferIsDroppedWhole) {
    asio::io_context io;
    udp::socket peer = tarn::test::loopback_udp_socket(io);
    auto [r, s] = connect_udp(io, udp_session(SocksAddr(from_udp(peer.local_endpoint()))),
                              handler_with(std::nullopt, OutboundConnect::direct()), conf_dns());
    run_coro(io, s->send_to(bytes_of("hello"), SocksAddr(from_udp(peer.local_endpoint()))));
    auto first = receive_now(peer);
    ASSERT_TRUE(first);

    // The datagrams are sent in this order, so the first receive meets the 100-byte one.
    peer.send_to(asio::buffer(std::string(100, 'a')), first->second);
    peer.send_to(asio::buffer(std::string("small")), first->second);
    try {
        // With a 10-byte buffer the oversize datagram is dropped and reported as a warning with
        // kind InvalidData.
        recv_text(io, *r, nullptr, 10);
        ADD_FAILURE() << "a datagram of 100 bytes was handed out in a buffer of 10";
    } catch (const DatagramRecvError& e) {
        EXPECT_TRUE(e.is_warning());
        EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    }
    // The half is still usable and the next datagram arrives whole.
    EXPECT_EQ(recv_text(io, *r, nullptr, 10), "small");
}

TEST(SimpleOutboundDatagram, AnIPv6SocketReportsIPv4PeersAsIPv4) {
    asio::io_context io;
    boost::system::error_code ec;
    udp::socket probe(io);
    // A throwaway socket probes for IPv6, and the test is skipped where the host cannot open it.
    probe.open(udp::v6(), ec);
    if (ec) TARN_SKIP_MISSING("no IPv6 here");
    udp::socket peer = tarn::test::loopback_udp_socket(io);
    const SocketAddr peer_addr = from_udp(peer.local_endpoint());
    // A client on the IPv6 loopback gets an IPv6 socket; IPv4 targets are reached through it.
    auto socket = socket_of(io, new_udp_socket(SocketAddr(asio::ip::address_v6::loopback(), 1)));
    // The datagram is built directly from the socket rather than through the connect step, and
    // resolves through conf_dns.
    auto [r, s] = split(std::make_unique<SimpleOutboundDatagram>(std::move(socket), std::nullopt, conf_dns()));
    run_coro(io, s->send_to(bytes_of("v4?"), SocksAddr(peer_addr)));
    auto got = receive_now(peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "v4?");
    peer.send_to(asio::buffer("v4!", 3), got->second);
    SocksAddr from;
    EXPECT_EQ(recv_text(io, *r, &from), "v4!");
    // The reply arrives on the IPv6 socket, yet its sender compares equal to the plain IPv4 peer
    // address.
    EXPECT_EQ(from, SocksAddr(peer_addr));
}

TEST(SimpleOutboundDatagram, HalvesWorkFromTwoThreadsAtOnce) {
    // 500 datagrams are exchanged in total, with at most kWindow of them sent but not yet
    // received.
    constexpr int kCount = 500;
    constexpr int kWindow = 16;  // datagrams in flight, well within the sockets' buffers
    asio::io_context io;
    udp::socket peer = tarn::test::loopback_udp_socket(io);
    const SocketAddr peer_addr = from_udp(peer.local_endpoint());
    auto [r, s] = connect_udp(io, udp_session(SocksAddr(peer_addr)),
                              handler_with(std::nullopt, OutboundConnect::direct()), conf_dns());

    std::vector<std::string> sent;
    for (int i = 0; i < kCount; ++i) sent.push_back("datagram " + std::to_string(i));
    std::set<std::string> received;
    std::atomic<int> received_count{0};
    // The receiver notifies room after each datagram it gets, which wakes a sender waiting on a
    // full window.
    async::Notify room(io.get_executor());
    std::mutex mu;
    std::exception_ptr failure;
    int done = 0;
    // Called as each of the three coroutines ends. The first exception is kept, and the third
    // completion stops the context so both run_for calls return.
    auto note = [&](std::exception_ptr e) {
        std::lock_guard lock(mu);
        if (e && !failure) failure = e;
        if (++done == 3) io.stop();
    };

    // The peer echoes every datagram; the send half and the receive half run on their own strands, so
    // with two threads running the context they are used at the same time.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            std::vector<char> buf(2048);
            for (int i = 0; i < kCount; ++i) {
                udp::endpoint from;
                // Each datagram is echoed to the endpoint it came from, which is the send half's
                // socket.
                const std::size_t n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
                co_await peer.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
            }
        },
        note);
    asio::co_spawn(
        asio::make_strand(io),
        [&, send = s.get()]() -> asio::awaitable<void> {
            // With kWindow 16, at i = 16 and nothing received yet the sender waits. Each notify
            // lets it check again, so at most 16 datagrams are ever unanswered.
            for (int i = 0; i < kCount; ++i) {
                while (i - received_count.load() >= kWindow) co_await room.wait();
                co_await send->send_to(bytes_of(sent[static_cast<std::size_t>(i)]), SocksAddr(peer_addr));
            }
        },
        note);
    asio::co_spawn(
        asio::make_strand(io),
        [&, recv = r.get()]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(2048);
            for (int i = 0; i < kCount; ++i) {
                auto got = co_await recv->recv_from(MutableBytes(buf));
                // Only the set of texts is compared, so the order of arrival does not matter.
                received.emplace(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len));
                ++received_count;
                room.notify();
            }
        },
        note);
    io.restart();  // the connect above stopped the context when it was done
    // Two threads run one context. Each strand runs on whichever thread is free, so the two halves
    // can be in use at the same time.
    std::thread second([&] { io.run_for(std::chrono::seconds(60)); });
    io.run_for(std::chrono::seconds(60));
    second.join();
    // A coroutine's exception is rethrown before the count is checked, so its own cause is what
    // gets reported.
    if (failure) std::rethrow_exception(failure);
    // done below 3 means the 60-second limit ran out before every coroutine finished.
    ASSERT_EQ(done, 3) << "the exchange did not finish";
    EXPECT_EQ(received, std::set<std::string>(sent.begin(), sent.end()));
}

TEST(UnmapV4, IPv6AddressesThatCarryIPv4) {
    struct Case {
        std::string in, out;
    };
    // IPv4 written after ::ffff: or after :: becomes plain IPv4. :: and ::1 stay IPv6, while ::2
    // becomes 0.0.0.2. An address that only resembles a mapped one stays IPv6, and plain IPv4 is
    // unchanged. The port stays 53 in every case.
    const std::vector<Case> cases = {
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::192.0.2.1", "192.0.2.1"},
        {"::1", "::1"},  // the loopback, not 0.0.0.1
        {"::", "::"},
        {"::2", "0.0.0.2"},
        {"2001:db8::1", "2001:db8::1"},
        {"::ffff:0:192.0.2.1", "::ffff:0:c000:201"},
        {"192.0.2.1", "192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = unmap_v4(SocketAddr(asio::ip::make_address(c.in), 53));
        EXPECT_EQ(got.address(), asio::ip::make_address(c.out));
        EXPECT_EQ(got.port(), 53);
    }
}

// ---- inbound ---------------------------------------------------------------------------------------

TEST(SimpleInboundDatagram, ReceivesFromClientsAndRepliesToThem) {
    asio::io_context io;
    udp::socket listener = tarn::test::loopback_udp_socket(io);
    const auto listen_ep = listener.local_endpoint();
    udp::socket client = tarn::test::loopback_udp_socket(io);
    auto [r, s] = split(std::make_unique<SimpleInboundDatagram>(std::move(listener)));

    client.send_to(asio::buffer("hello", 5), listen_ep);
    std::vector<std::uint8_t> buf(64);
    auto got = run_coro(io, r->recv_from(MutableBytes(buf)));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
    EXPECT_EQ(got.len, 5u);
    EXPECT_EQ(got.origin, (DatagramOrigin{from_udp(client.local_endpoint()), std::nullopt}));
    EXPECT_EQ(got.destination, SocksAddr(SocketAddr(asio::ip::address_v4::any(), 0)));

    // The reply does not use the destination argument. It goes to the origin address passed third,
    // and its sender is the listener's endpoint.
    EXPECT_EQ(run_coro(io, s->send_to(bytes_of("back"), SocksAddr::domain("ignored.test", 1), got.origin.address)), 4u);
    auto reply = receive_now(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "back");
    EXPECT_EQ(reply->second, listen_ep);

    // Too large for the buffer: one datagram lost, the socket goes on.
    client.send_to(asio::buffer(std::string(65, 'z')), listen_ep);
    client.send_to(asio::buffer("ok", 2), listen_ep);
    // A 65-byte datagram against the 64-byte buffer is reported as a warning, and the 2-byte
    // datagram after it is still received.
    try {
        run_coro(io, r->recv_from(MutableBytes(buf)));
        ADD_FAILURE() << "a datagram of 65 bytes was handed out in a buffer of 64";
    } catch (const DatagramRecvError& e) {
        EXPECT_TRUE(e.is_warning());
    }
    EXPECT_EQ(run_coro(io, r->recv_from(MutableBytes(buf))).len, 2u);
    run_coro(io, s->close());
}

TEST(SimpleInboundDatagram, GivesUpItsSocket) {
    asio::io_context io;
    udp::socket listener = tarn::test::loopback_udp_socket(io);
    const auto listen_ep = listener.local_endpoint();
    // into_std consumes the datagram object and returns its descriptor, which stays bound, so a
    // plain recv on it reads what the client sends to the old endpoint.
    OwnedFd fd = std::move(*std::make_unique<SimpleInboundDatagram>(std::move(listener))).into_std();
    ASSERT_GE(fd.get(), 0);
    udp::socket client = tarn::test::loopback_udp_socket(io);
    client.send_to(asio::buffer("raw", 3), listen_ep);
    char buf[8];
    EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, 0), 3);
}

// ---- connect ---------------------------------------------------------------------------------------

TEST(ConnectStreamOutbound, DialsByConnectAddr) {
    asio::io_context io;
    auto dns = conf_dns();
    tcp::acceptor acceptor = tarn::test::loopback_acceptor(io);
    const auto port = acceptor.local_endpoint().port();
    Session to_acceptor;
    to_acceptor.destination = SocksAddr(SocketAddr(asio::ip::make_address("127.0.0.1"), port));
    Session elsewhere;
    elsewhere.destination = SocksAddr::domain("nowhere.test", 1);

    // sess null selects the session to echo.test built below the table. connects says whether a
    // stream is expected.
    struct Case {
        std::string name;
        std::optional<OutboundConnect> connect;
        const Session* sess;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"direct to an address", OutboundConnect::direct(), &to_acceptor, true},
        {"direct to a static host", OutboundConnect::direct(), nullptr, true},
        {"proxy: the server, not the destination", OutboundConnect::proxy(Network::Tcp, "echo.test", port), &elsewhere,
         true},
        {"proxy over udp dials all the same", OutboundConnect::proxy(Network::Udp, "127.0.0.1", port), &elsewhere,
         true},
        {"next", OutboundConnect::next(), &to_acceptor, false},
        {"none", std::nullopt, &to_acceptor, false},
    };
    // This is the session that the table's null entry selects.
    Session to_name;
    to_name.destination = SocksAddr::domain("echo.test", port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session& sess = c.sess ? *c.sess : to_name;
        // The handler offers only a stream connect address. The result is null for next and for no
        // address.
        AnyStream stream = run_coro(io, connect_stream_outbound(sess, dns, handler_with(c.connect, std::nullopt)));
        EXPECT_EQ(stream != nullptr, c.connects);
        if (c.connects) {
            // For each connecting row one connection is accepted and "hi" is read from it. This
            // proves the stream reached the acceptor; in the proxy rows it reached the server, not
            // nowhere.test.
            tcp::socket accepted = acceptor.accept();
            run_coro(io, stream->write_all(bytes_of("hi")));
            char buf[2];
            asio::read(accepted, asio::buffer(buf));
            EXPECT_EQ(std::string(buf, 2), "hi");
        }
    }
    try {
        // This handler has only a datagram part, so connecting a stream throws.
        run_coro(io, connect_stream_outbound(to_acceptor, dns, handler_with(std::nullopt, std::nullopt, false, true)));
        ADD_FAILURE() << "connected without a stream part";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "no tcp handler");
    }
}

TEST(ConnectDatagramOutbound, MakesTheTransportConnectAddrAsksFor) {
    asio::io_context io;
    auto dns = conf_dns();
    tcp::acceptor acceptor = tarn::test::loopback_acceptor(io);
    const auto port = acceptor.local_endpoint().port();
    const Session sess = udp_session(SocksAddr::domain("echo.test", 53));

    // Proxy over TCP: a stream to the server (the datagrams travel inside it).
    auto t = run_coro(
        io, connect_datagram_outbound(
                sess, dns, handler_with(std::nullopt, OutboundConnect::proxy(Network::Tcp, "echo.test", port))));
    // A proxy over TCP yields the stream alternative, and the acceptor gets the connection.
    ASSERT_TRUE(t);
    ASSERT_TRUE(std::holds_alternative<AnyStream>(*t));
    tcp::socket accepted = acceptor.accept();
    EXPECT_TRUE(accepted.is_open());

    // next and no address both yield no transport, without an error.
    for (auto connect : {std::optional<OutboundConnect>(OutboundConnect::next()), std::optional<OutboundConnect>()}) {
        EXPECT_FALSE(run_coro(io, connect_datagram_outbound(sess, dns, handler_with(std::nullopt, connect))));
    }
    try {
        // Without a datagram part the call throws "no udp handler".
        run_coro(io, connect_datagram_outbound(sess, dns, handler_with(std::nullopt, std::nullopt, true, false)));
        ADD_FAILURE() << "connected without a datagram part";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "no udp handler");
    }
}

}  // namespace
}  // namespace tarn::proxy
