/*
 * Tests the SOCKS5 outbound's UDP side in two settings. One uses real danted and dnsmasq programs
 * and is skipped when they are missing. The other uses ScriptedServer, an in-process SOCKS5 server
 * whose control replies and relay datagrams the test writes. Each test builds a handler with
 * socks_handler, then opens an association with associate. associate connects the control
 * transport, runs the datagram handler and splits the result into send and recv halves. The tests
 * then exchange datagrams with the relay and check byte counts, decoded sources, payloads and drop
 * warnings. Most tests run on one io_context through run_coro; one runs both halves on two
 * threads. resolve_relay is also tested on its own.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/io_error.hpp"
#include "proxy/connect.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/socks/outbound/tcp.hpp"
#include "proxy/socks/outbound/udp.hpp"
#include "socks_peers.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::socks::outbound {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using tarn::test::run_coro;
using namespace asio::experimental::awaitable_operators;

// A UDP session from a fixed local source; only the destination varies between tests.
Session udp_session(SocksAddr destination) {
    Session s;
    s.network = Network::Udp;
    s.source = SocketAddr(*parse_ip("127.0.0.1"), 40000);
    s.destination = std::move(destination);
    return s;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Stream and datagram handlers point at the same server address and port. Each gets a DnsClient
// made with default options.
AnyOutboundHandler socks_handler(const std::string& address, std::uint16_t port) {
    auto dns = app::DnsClient::make({});
    return OutboundHandler::create("socks-out", std::make_unique<SocksOutboundStreamHandler>(address, port),
                                   std::make_unique<SocksOutboundDatagramHandler>(address, port, dns),
                                   TermColor::Named::Magenta);
}

// Connects the outbound's transport as the datagram dispatch does and runs its datagram part.
asio::awaitable<OutboundDatagramHalves> associate(const AnyOutboundHandler& handler, const Session& sess) {
    // (Temporaries are kept out of co_await expressions: g++ 12 may destroy them twice.)
    const auto dns = app::DnsClient::make({});
    // Makes the control connection. With no server listening, this call's error is what
    // ControlConnectionFailureIsTheDialError checks.
    auto transport = co_await connect_datagram_outbound(sess, dns, handler);
    auto datagram = co_await handler->datagram().handle(sess, std::move(transport));
    // The two halves share one association. TheAssociationLivesAsLongAsEitherHalf shows the
    // control connection stays open until both are gone.
    co_return split(std::move(datagram));
}

// ---- against danted and dnsmasq ---------------------------------------------------------------------

class SocksOutboundDanted : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the fixture's tests when either program is absent, rather than failing them.
        for (const char* p : {"/usr/sbin/danted", "/usr/sbin/dnsmasq"}) {
            if (!tarn::test::socks::have_program(p)) TARN_SKIP_MISSING(p << " is not installed");
        }
    }
};

TEST_F(SocksOutboundDanted, AsksDnsmasqThroughTheRelay) {
    tarn::test::socks::Dnsmasq dnsmasq({"/relayed.test/192.0.2.53"});
    tarn::test::socks::Danted danted;
    asio::io_context io;
    const auto handler = socks_handler("127.0.0.1", danted.addr().port());
    const auto sess = udp_session(SocksAddr(dnsmasq.addr()));
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto halves = co_await associate(handler, sess);
        auto& recv = halves.recv;
        auto& send = halves.send;
        std::vector<std::uint8_t> buf(2048);
        // Two queries with distinct ids show the association serves more than one exchange. Each
        // round also checks that a refused name target leaves the next round working.
        for (std::uint16_t id : {0x1234, 0x2345}) {
            const auto query = tarn::test::socks::dns_query(id, "relayed.test");
            // The count is the datagram's: the 10-byte header of an IPv4 target and the payload.
            EXPECT_EQ(co_await send->send_to(query, SocksAddr(dnsmasq.addr())), 10 + query.size());
            auto r = co_await recv->recv_from(buf);
            EXPECT_EQ(r.from, SocksAddr(dnsmasq.addr()));
            EXPECT_EQ(tarn::test::socks::dns_a_records(std::span(buf).first(r.len), id),
                      std::vector<std::string>{"192.0.2.53"});
            // A name target is refused, and the association goes on for IP targets.
            try {
                co_await send->send_to(query, SocksAddr::domain("dns.test", 53));
                ADD_FAILURE() << "a name target was sent";
            } catch (const IoError& e) {
                EXPECT_EQ(e.kind(), IoErrorKind::Other);
                EXPECT_EQ(e.message(), "socks outbound does not support sending UDP packets to domain address");
            }
        }
        co_await send->close();
    }());
}

TEST_F(SocksOutboundDanted, HalvesWorkFromTwoThreads) {
    tarn::test::socks::Dnsmasq dnsmasq({"/relayed.test/192.0.2.54"});
    tarn::test::socks::Danted danted;
    asio::io_context io;
    const auto handler = socks_handler("127.0.0.1", danted.addr().port());
    const auto sess = udp_session(SocksAddr(dnsmasq.addr()));
    constexpr int kQueries = 32;
    // The association is opened on the calling thread first, so the two-thread part only exercises
    // sending and receiving.
    auto halves = run_coro(io, associate(handler, sess));

    // The receiving task and the sending task run on two threads of one context.
    // Named: a coroutine lambda's captures live in the lambda object, which must outlive the task.
    auto receive_all = [&]() -> asio::awaitable<int> {
        std::vector<std::uint8_t> buf(2048);
        int answered = 0;
        while (answered < kQueries) {
            auto r = co_await halves.recv->recv_from(buf);
            // Replies may come back in any order, so the id is read from the reply's first two
            // bytes, big-endian, instead of being matched to a send.
            const auto id = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
            if (tarn::test::socks::dns_a_records(std::span(buf).first(r.len), id) ==
                std::vector<std::string>{"192.0.2.54"}) {
                ++answered;
            }
        }
        co_return answered;
    };
    auto send_all = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kQueries; ++i) {
            const auto query = tarn::test::socks::dns_query(static_cast<std::uint16_t>(i), "relayed.test");
            co_await halves.send->send_to(query, SocksAddr(dnsmasq.addr()));
        }
    };
    // Both tasks are spawned before any thread runs; their futures carry the result or any
    // exception out of the context.
    auto receiving = asio::co_spawn(io, receive_all(), asio::use_future);
    auto sending = asio::co_spawn(io, send_all(), asio::use_future);
    // Keeps run() from returning on either thread while both tasks are only waiting on sockets.
    auto guard = asio::make_work_guard(io);
    // run_coro has already run this context to completion, so it must be restarted before run() is
    // called again.
    io.restart();
    std::thread second([&] { io.run(); });
    std::thread first([&] { io.run(); });
    // A 60-second bound turns lost replies into a failure instead of a hang; sending.get()
    // rethrows any error from a send.
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    sending.get();
    // The guard is released and the context stopped before joining, or the threads would keep
    // running forever.
    guard.reset();
    io.stop();
    first.join();
    second.join();
    EXPECT_EQ(receiving.get(), kQueries);
}

TEST(SocksOutboundDatagram, ControlConnectionFailureIsTheDialError) {
    asio::io_context io;
    // A port nothing listens on, so the control connection is refused and that refusal is the
    // reported error.
    const auto port = tarn::test::socks::free_port();
    try {
        run_coro(io, associate(socks_handler("127.0.0.1", port), udp_session(SocksAddr::domain("dns.test", 53))));
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "all attempts failed, last error: Connection refused");
    }
}

// ---- against a scripted server ---------------------------------------------------------------------

// A SOCKS5 server played by the test: it takes one control connection, answers the greeting and the
// UDP ASSOCIATE with a chosen relay address, and serves as the relay on its own address with the port it
// names (and on ::1 with the same port, when asked for and the machine has IPv6). It stands on 127.0.0.2
// by default: a datagram sent to the unspecified address reaches 127.0.0.1 on Linux, not this server.
class ScriptedServer {
public:
    // Binds the TCP acceptor and a UDP relay socket on v4_address with OS-chosen ports. With
    // with_v6, it also binds ::1 on the same UDP port as the IPv4 socket, because a reply names
    // only one port for both families.
    explicit ScriptedServer(asio::io_context& io, const char* v4_address = "127.0.0.2", bool with_v6 = false)
        : acceptor_(io, tcp::endpoint(*parse_ip(v4_address), 0)), relay_(io) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            udp::socket v4(io, udp::endpoint(*parse_ip(v4_address), 0));
            if (!with_v6) {
                relay_ = std::move(v4);
                return;
            }
            udp::socket v6(io);
            boost::system::error_code ec;
            v6.open(udp::v6(), ec);
            // v6_only keeps the ::1 socket from also taking IPv4 traffic meant for the IPv4 relay
            // socket.
            if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
            if (!ec) v6.bind(udp::endpoint(*parse_ip("::1"), v4.local_endpoint().port()), ec);
            // Only a port clash on ::1 is retried with a new IPv4 port. Any other error, such as
            // no IPv6 on the machine, keeps the IPv4 relay and leaves relay_v6_ empty.
            if (ec == asio::error::address_in_use) continue;
            relay_ = std::move(v4);
            if (!ec) relay_v6_.emplace(std::move(v6));
            return;
        }
        // Reached only after 50 clashes in a row.
        throw std::runtime_error("no port for the relay");
    }

    SocketAddr addr() const { return acceptor_.local_endpoint(); }
    std::uint16_t relay_port() const { return relay_.local_endpoint().port(); }

    // Serves one control connection; the reply names `relay` (address type, address and port bytes).
    asio::awaitable<void> serve(Bytes relay) {
        control_ = co_await acceptor_.async_accept(asio::use_awaitable);
        Bytes greeting(3), request(10);
        co_await asio::async_read(*control_, asio::buffer(greeting), asio::use_awaitable);
        // (Braced lists are kept out of co_await expressions: g++ 12 cannot compile them there.)
        const Bytes method = {5, 0};
        co_await asio::async_write(*control_, asio::buffer(method), asio::use_awaitable);
        co_await asio::async_read(*control_, asio::buffer(request), asio::use_awaitable);
        received_requests = cat(greeting, request);
        // 5, 0, 0 is version, success and reserved; relay supplies address type, address and port.
        const Bytes reply = cat({5, 0, 0}, relay);
        co_await asio::async_write(*control_, asio::buffer(reply), asio::use_awaitable);
    }

    // The next datagram at the relay (either family).
    asio::awaitable<std::pair<Bytes, udp::endpoint>> relay_receive() {
        // 65536 bytes holds any UDP datagram, so none is cut here.
        Bytes buf(65536);
        udp::endpoint from;
        if (relay_v6_) {
            // Wait on both; take whichever holds a datagram.
            for (;;) {
                // Non-blocking receives try each socket in turn. If neither holds a datagram, the
                // || operator waits until either is readable and cancels the other wait, then the
                // loop tries again.
                for (auto* s : {&relay_, &*relay_v6_}) {
                    s->non_blocking(true);
                    boost::system::error_code ec;
                    const auto n = s->receive_from(asio::buffer(buf), from, 0, ec);
                    if (!ec) {
                        buf.resize(n);
                        co_return std::make_pair(buf, from);
                    }
                }
                co_await (relay_.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                          relay_v6_->async_wait(udp::socket::wait_read, asio::use_awaitable));
            }
        }
        const auto n = co_await relay_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        buf.resize(n);
        co_return std::make_pair(buf, from);
    }

    asio::awaitable<void> relay_send(const Bytes& datagram, const udp::endpoint& to) {
        // An IPv6 destination uses relay_v6_, so it needs a server made with with_v6 on a machine
        // with IPv6.
        auto& s = to.address().is_v6() ? *relay_v6_ : relay_;
        co_await s.async_send_to(asio::buffer(datagram), to, asio::use_awaitable);
    }

    // Whether the client has closed the control connection: a read sees the end, or nothing is there.
    bool control_closed() {
        std::uint8_t b = 0;
        // Returns true only when the peek reports end of stream. A waiting byte or an empty socket
        // (-1, would block) gives false.
        const auto n = ::recv(control_->native_handle(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0;
    }

    Bytes received_requests;

private:
    tcp::acceptor acceptor_;
    std::optional<tcp::socket> control_;
    udp::socket relay_;
    std::optional<udp::socket> relay_v6_;
};

// Big-endian, e.g. 5353 gives 0x14, 0xe9.
Bytes port_bytes(std::uint16_t port) {
    return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
}

// The length byte then the characters; names must be at most 255 bytes.
Bytes name_bytes(const std::string& name) {
    Bytes out(1 + name.size());
    out[0] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), out.begin() + 1);
    return out;
}

// The relay addresses a server may name for a relay on its own address.
TEST(SocksOutboundDatagram, RelayAddressForms) {
    struct Case {
        const char* name;
        // Builds the reply's address part from the relay port, known only once the server exists.
        Bytes (*relay)(std::uint16_t port);
        const char* server_address = "127.0.0.2";
        bool with_v6 = false;
    };
    const Case cases[] = {
        {"its address",
         [](std::uint16_t p) {
             return cat({1, 127, 0, 0, 2}, port_bytes(p));
         }},
        // The unspecified address means "where you reached me".
        {"0.0.0.0",
         [](std::uint16_t p) {
             return cat({1, 0, 0, 0, 0}, port_bytes(p));
         }},
        {"::",
         [](std::uint16_t p) {
             return cat({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, port_bytes(p));
         }},
        // A name is resolved without blocking (Asio's resolver; only localhost is ever asked).
        {"localhost", [](std::uint16_t p) { return cat(cat({3}, name_bytes("localhost")), port_bytes(p)); },
         "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedServer server(io, c.server_address, c.with_v6);
        const auto handler = socks_handler(c.server_address, server.addr().port());
        const auto target = SocketAddr(*parse_ip("192.0.2.9"), 5353);
        const auto got = run_coro(
            io,
            [&]() -> asio::awaitable<Bytes> {
                // Runs detached on the same context, so the server's steps interleave with the
                // client's on this one thread.
                asio::co_spawn(io, server.serve(c.relay(server.relay_port())), asio::detached);
                auto halves = co_await associate(handler, udp_session(SocksAddr(target)));
                const Bytes ping = {'p', 'i', 'n', 'g'};
                EXPECT_EQ(co_await halves.send->send_to(ping, SocksAddr(target)), 14u);
                auto received = co_await server.relay_receive();
                co_return received.first;
            }(),
            std::chrono::seconds(10));
        // The association asks for datagrams from anywhere: 0.0.0.0 port 0.
        EXPECT_EQ(server.received_requests, (Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
        // 0x14, 0xe9 is port 5353; the payload follows the header unchanged.
        EXPECT_EQ(got, (Bytes{0, 0, 0, 1, 192, 0, 2, 9, 0x14, 0xe9, 'p', 'i', 'n', 'g'}));
    }
}

// send_to counts what went to the relay: the request header in front of the payload and the payload.
TEST(SocksOutboundDatagram, SendCountsTheHeaderAndThePayload) {
    // IPv6 targets take a 22-byte header, so 100 + 22 = 122; an empty payload still sends the
    // 10-byte IPv4 header.
    const struct {
        const char* target;
        std::size_t payload;
        std::size_t sent;
    } rows[] = {
        {"192.0.2.9:5353", 100, 110},
        {"[2001:db8::9]:5353", 100, 122},
        {"192.0.2.9:5353", 0, 10},
    };
    asio::io_context io;
    ScriptedServer server(io);
    const auto handler = socks_handler("127.0.0.2", server.addr().port());
    run_coro(
        io,
        [&]() -> asio::awaitable<void> {
            const Bytes relay = cat({1, 127, 0, 0, 2}, port_bytes(server.relay_port()));
            asio::co_spawn(io, server.serve(relay), asio::detached);
            // The session names the first row's target; the other rows go to other targets,
            // including an IPv6 one, over the same association.
            const auto first = SocksAddr(*parse_socket_addr(rows[0].target));
            auto halves = co_await associate(handler, udp_session(first));
            for (const auto& r : rows) {
                SCOPED_TRACE(r.target);
                const Bytes payload(r.payload, 'x');
                const auto target = SocksAddr(*parse_socket_addr(r.target));
                EXPECT_EQ(co_await halves.send->send_to(payload, target), r.sent);
                auto received = co_await server.relay_receive();
                // The relay gets exactly the counted bytes, so send_to's result is the datagram's
                // size on the wire.
                EXPECT_EQ(received.first.size(), r.sent);
            }
        }(),
        std::chrono::seconds(10));
}

TEST(SocksOutboundDatagram, ReceivedDatagramsAreCheckedOneByOne) {
    // What the relay sends and what the client makes of it, in order, over one association.
    struct Case {
        const char* name;
        Bytes datagram;
        std::string warning;  // empty: delivered
        SocksAddr from{};
        Bytes payload{};
    };
    const Bytes v4_head = {0, 0, 0, 1, 198, 51, 100, 1, 0, 53};
    const SocksAddr v4_from(SocketAddr(*parse_ip("198.51.100.1"), 53));
    // A small receive buffer makes the oversize cases cheap; 16 payload bytes fit exactly, 17 do
    // not.
    constexpr std::size_t kBuffer = 16;
    const std::vector<Case> cases = {
        {"ipv4 source", cat(v4_head, {'a', 'b'}), "", v4_from, {'a', 'b'}},
        {"fragment", cat({0, 0, 1, 1, 198, 51, 100, 1, 0, 53}, {'x'}), "Invalid fragment id: 1"},
        {"after a dropped one", cat(v4_head, {'c'}), "", v4_from, {'c'}},
        {"reserved", cat({0, 7, 0, 1, 198, 51, 100, 1, 0, 53}, {'x'}), "Invalid reserved bytes: 7"},
        {"address type", cat({0, 0, 0, 6, 198, 51, 100, 1, 0, 53}, {'x'}), "Invalid address type: 6"},
        {"cut header", {0, 0, 0, 4, 1, 2, 3}, "Invalid UDP header: datagram of 7 bytes ends inside its header"},
        {"name source",
         cat(cat({0, 0, 0, 3}, name_bytes("dns.test")), {0, 53, 'n'}),
         "",
         SocksAddr::domain("dns.test", 53),
         {'n'}},
        {"ipv6 source",
         cat({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, {'6'}),
         "",
         SocksAddr(SocketAddr(*parse_ip("2001:db8::1"), 53)),
         {'6'}},
        {"empty payload", v4_head, "", v4_from, {}},
        {"payload fills the buffer", cat(v4_head, Bytes(kBuffer, 'f')), "", v4_from, Bytes(kBuffer, 'f')},
        // Longer than the buffer: dropped, never reported cut short.
        {"payload one byte too long", cat(v4_head, Bytes(kBuffer + 1, 'L')),
         "dropped a datagram whose payload of at least 17 bytes is larger than the receive buffer of 16 bytes"},
        {"datagram longer than buffer and header", cat(v4_head, Bytes(4000, 'L')),
         "dropped a datagram whose payload of at least 3748 bytes is larger than the receive buffer of 16 bytes"},
        {"still usable", cat(v4_head, {'z'}), "", v4_from, {'z'}},
    };

    asio::io_context io;
    ScriptedServer server(io);
    const auto handler = socks_handler("127.0.0.2", server.addr().port());
    const auto target = SocketAddr(*parse_ip("198.51.100.1"), 53);
    auto halves = run_coro(io, [&]() -> asio::awaitable<OutboundDatagramHalves> {
        asio::co_spawn(io, server.serve(cat({1, 127, 0, 0, 2}, port_bytes(server.relay_port()))), asio::detached);
        co_return co_await associate(handler, udp_session(SocksAddr(target)));
    }());
    // The client's address, as the relay sees it.
    const auto client = run_coro(io, [&]() -> asio::awaitable<udp::endpoint> {
        const Bytes hello = {'h'};
        co_await halves.send->send_to(hello, SocksAddr(target));
        auto received = co_await server.relay_receive();
        co_return received.second;
    }());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            std::string warning;
            DatagramRecv recv{};
            Bytes payload{};
        };
        const auto out = run_coro(io, [&]() -> asio::awaitable<Outcome> {
            co_await server.relay_send(c.datagram, client);
            // Filled with 0xEE so only the first len bytes are compared, whatever the rest holds.
            Bytes buf(kBuffer, 0xEE);
            Outcome o;
            try {
                o.recv = co_await halves.recv->recv_from(buf);
                o.payload.assign(buf.begin(), buf.begin() + static_cast<long>(o.recv.len));
            } catch (const DatagramRecvError& e) {
                // Every refused datagram surfaces as a warning-level DatagramRecvError, after
                // which recv_from can be called again.
                EXPECT_TRUE(e.is_warning());
                o.warning = e.message();
            }
            co_return o;
        }());
        EXPECT_EQ(out.warning, c.warning);
        if (c.warning.empty()) {
            EXPECT_EQ(out.recv.from, c.from);
            EXPECT_EQ(out.payload, c.payload);
        }
    }
}

TEST(SocksOutboundDatagram, TheAssociationLivesAsLongAsEitherHalf) {
    asio::io_context io;
    ScriptedServer server(io);
    const auto handler = socks_handler("127.0.0.2", server.addr().port());
    const auto target = SocketAddr(*parse_ip("198.51.100.1"), 53);
    auto halves = run_coro(io, [&]() -> asio::awaitable<OutboundDatagramHalves> {
        asio::co_spawn(io, server.serve(cat({1, 127, 0, 0, 2}, port_bytes(server.relay_port()))), asio::detached);
        co_return co_await associate(handler, udp_session(SocksAddr(target)));
    }());
    const auto client = run_coro(io, [&]() -> asio::awaitable<udp::endpoint> {
        const Bytes hello = {'h'};
        co_await halves.send->send_to(hello, SocksAddr(target));
        auto received = co_await server.relay_receive();
        co_return received.second;
    }());

    // With only the send half dropped, the control connection must still be open.
    halves.send.reset();
    EXPECT_FALSE(server.control_closed());
    // The receiving half still gets the relay's datagrams.
    const auto len = run_coro(io, [&]() -> asio::awaitable<std::size_t> {
        const Bytes reply = {0, 0, 0, 1, 198, 51, 100, 1, 0, 53, 'r'};
        co_await server.relay_send(reply, client);
        Bytes buf(64);
        co_return (co_await halves.recv->recv_from(buf)).len;
    }());
    // The 11-byte datagram has a 10-byte header, leaving a 1-byte payload.
    EXPECT_EQ(len, 1u);

    halves.recv.reset();
    // Checked without running the context again, so the control connection must close when the
    // last half is destroyed.
    EXPECT_TRUE(server.control_closed());
}

TEST(SocksOutboundDatagram, ResolveRelay) {
    asio::io_context io;
    // The server's own address stands in for an unspecified relay address, keeping the relay's
    // port.
    const auto server = *parse_ip("192.0.2.200");
    struct Case {
        const char* name;
        SocksAddr relay;
        std::vector<SocketAddr> targets;
    };
    const std::vector<Case> cases = {
        {"ipv4", SocksAddr(SocketAddr(*parse_ip("198.51.100.2"), 7000)), {SocketAddr(*parse_ip("198.51.100.2"), 7000)}},
        {"ipv6", SocksAddr(SocketAddr(*parse_ip("2001:db8::2"), 7000)), {SocketAddr(*parse_ip("2001:db8::2"), 7000)}},
        {"0.0.0.0", SocksAddr(SocketAddr(*parse_ip("0.0.0.0"), 7001)), {SocketAddr(server, 7001)}},
        {"::", SocksAddr(SocketAddr(*parse_ip("::"), 7002)), {SocketAddr(server, 7002)}},
        {"address as a name", SocksAddr::domain("198.51.100.3", 7003), {SocketAddr(*parse_ip("198.51.100.3"), 7003)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_coro(io, resolve_relay(c.relay, server)), c.targets);
    }
    const auto local = run_coro(io, resolve_relay(SocksAddr::domain("localhost", 7004), server));
    EXPECT_NE(std::find(local.begin(), local.end(), SocketAddr(*parse_ip("127.0.0.1"), 7004)), local.end());
    try {
        // The explicit length 16 keeps the NUL and the characters after it; building from the
        // plain char pointer would stop at the NUL and give just "localhost".
        run_coro(io, resolve_relay(SocksAddr::domain(std::string("localhost\0x.test", 16), 7005), server));
        FAIL() << "a name with a NUL was resolved";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "invalid relay name");
    }
}

}  // namespace
}  // namespace tarn::proxy::socks::outbound
