// The inbound datagram loop: datagrams of several clients through one socket into the NAT table and
// their replies back out, lost datagrams, the end of the socket, failed sends.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/inbound/network_listener.hpp"
#include "app/nat_manager/nat_manager.hpp"
#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"
#include "proxy/datagram.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/socks/inbound/udp.hpp"
#include "proxy/socks/inbound/udp_codec.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_until;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of a string view into a byte vector, for building payloads such as the
// queued datagrams and the late NAT packet below.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Answers every datagram with the same bytes.
asio::awaitable<void> echo(udp::socket& s) {
    // 65536 bytes is more than any UDP datagram can carry, so no echoed datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        udp::endpoint from;
        // With as_tuple the error comes back as a value instead of an exception, so the loop can
        // check it and return.
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        // Any receive error ends the echo coroutine quietly rather than throwing into the spawned
        // task.
        if (ec) co_return;
        // The send's error code is dropped, so a reply that fails to go out does not stop the
        // echo.
        co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
}

// Wraps a fresh loopback UDP socket as an outbound datagram; each call opens a new socket.
asio::awaitable<AnyOutboundDatagram> loopback_datagram(asio::io_context* io) {
    co_return std::make_unique<proxy::SimpleOutboundDatagram>(test::loopback_udp_socket(*io), std::nullopt, nullptr);
}

// A NAT table whose sessions go out through plain UDP sockets on loopback.
std::shared_ptr<NatManager> loopback_nat(asio::io_context& io, NatSettings settings = {}) {
    // The factory ignores the Session it is given and calls loopback_datagram, so every session
    // the table opens gets its own loopback socket; the context is captured by pointer so the
    // lambda stays copyable.
    return std::make_shared<NatManager>(
        io.get_executor(), [io = &io](Session) { return loopback_datagram(io); }, std::make_shared<TrafficTotals>(),
        std::move(settings));
}

class InboundDatagramLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log.active());
        // The capture is shared by the whole process, so the mark taken here limits logged() to
        // lines written during the current test.
        mark = log.mark();
    }
    std::string logged() const { return log.text_since(mark); }

    test::LogCapture& log = test::LogCapture::get();
    std::size_t mark = 0;
    asio::io_context io;
};

// Two clients through one SOCKS5 socket: two sessions, and each client gets its own replies, framed
// with the address they came from.
TEST_F(InboundDatagramLoop, TwoClientsThroughOneSocketGetTheirOwnReplies) {
    udp::socket echo_socket = test::loopback_udp_socket(io);
    async::spawn(io.get_executor(), echo(echo_socket));
    // The echo socket's own address is the target every client names, so replies come back from
    // the same address they were sent to.
    const SocksAddr target(from_udp(echo_socket.local_endpoint()));
    udp::socket server = test::loopback_udp_socket(io);
    const auto server_addr = server.local_endpoint();
    auto nat = loopback_nat(io);
    // The SOCKS wrapper parses and writes the UDP request header around the plain socket, so
    // clients must frame their datagrams with write_udp_header.
    async::spawn(io.get_executor(), network_listener::handle_inbound_datagram(
                                        "socks-in",
                                        std::make_unique<proxy::socks::inbound::SocksInboundDatagram>(
                                            std::make_unique<proxy::SimpleInboundDatagram>(std::move(server))),
                                        std::nullopt, nat));

    // The clients live on a context of their own and use blocking calls, so only io drives the
    // server side.
    asio::io_context cio;
    udp::socket c1(cio, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket c2(cio, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (auto* c : {&c1, &c2}) {
        Bytes d;
        // Each payload carries the client's own port, which tells the two replies apart even
        // though both name the same target.
        proxy::socks::inbound::write_udp_header(d, target);
        const std::string payload = "from " + std::to_string(c->local_endpoint().port());
        d.insert(d.end(), payload.begin(), payload.end());
        c->send_to(asio::buffer(d), server_addr);
    }
    // available() peeks at the clients' receive queues without blocking, so io keeps running until
    // both replies have arrived.
    ASSERT_TRUE(run_until(io, [&] { return c1.available() > 0 && c2.available() > 0; }));
    for (auto* c : {&c1, &c2}) {
        Bytes want;
        proxy::socks::inbound::write_udp_header(want, target);
        const std::string payload = "from " + std::to_string(c->local_endpoint().port());
        want.insert(want.end(), payload.begin(), payload.end());
        Bytes got(2048);
        // receive returns the datagram's length, which trims the 2048-byte buffer to what was
        // read.
        got.resize(c->receive(asio::buffer(got)));
        EXPECT_EQ(got, want);
    }
    // One session per client origin: two clients on different ports give two.
    EXPECT_EQ(nat->size(), 2u);
    // The reply pump waits on a channel whose last handle it holds itself: only the tear-down ends it.
    EXPECT_EQ(test::end_tasks(io), 0u);
}

// An inbound socket whose client side the test plays.
struct ClientSide {
    explicit ClientSide(const asio::any_io_executor& ex) : ready(ex) {}

    void datagram(std::string_view payload, const SocksAddr& to, std::string_view from) {
        // parse_socket_addr is dereferenced, so from must be a valid address string; the
        // destination is taken as given.
        incoming.push_back(Incoming{bytes(payload), DatagramOrigin{*parse_socket_addr(from), std::nullopt}, to, {}});
        // Wakes a recv_from that is waiting for the queue to fill.
        ready.notify();
    }
    void fail(proxy::DatagramRecvError e) {
        // An error entry carries no payload or addresses; recv_from throws it in its place in the
        // queue.
        incoming.push_back(Incoming{{}, {}, {}, std::move(e)});
        ready.notify();
    }

    struct Incoming {
        Bytes payload;
        DatagramOrigin origin;
        SocksAddr destination;
        std::optional<proxy::DatagramRecvError> error;
    };
    struct Reply {
        std::string payload;
        SocksAddr source;
        SocketAddr destination;
    };
    std::deque<Incoming> incoming;
    async::Notify ready;
    // The size of the buffer the loop last passed to recv_from, checked against the default buffer
    // size.
    std::size_t buffer_size = 0;
    std::vector<Reply> replies;
    // Scripted outcomes taken one per send; an empty queue or a nullopt entry means the send
    // succeeds.
    std::deque<std::optional<IoError>> send_results;
    bool closed = false;
};

class ScriptedInbound final : public proxy::InboundDatagram {
public:
    explicit ScriptedInbound(std::shared_ptr<ClientSide> c) : c_(std::move(c)) {}

    proxy::InboundDatagramHalves split() && override {
        return {std::make_unique<Recv>(c_), std::make_unique<Send>(c_)};
    }
    // The scripted socket has no descriptor to hand over, so conversion always throws.
    proxy::OwnedFd into_std() && override { throw IoError::other("no socket"); }

private:
    struct Recv final : proxy::InboundDatagramRecvHalf {
        explicit Recv(std::shared_ptr<ClientSide> c) : c(std::move(c)) {}
        // Records the caller's buffer size, then waits until the queue has an entry; the while
        // re-checks the queue after every wake-up.
        asio::awaitable<proxy::InboundDatagramRecv> recv_from(MutableBytes buf) override {
            c->buffer_size = buf.size();
            while (c->incoming.empty()) co_await c->ready.wait();
            auto in = std::move(c->incoming.front());
            c->incoming.pop_front();
            // A queued error reaches the loop as a thrown exception, in the same order as the
            // datagrams around it.
            if (in.error) throw *in.error;
            std::copy(in.payload.begin(), in.payload.end(), buf.begin());
            // The size returned tells the loop how many bytes of buf hold the payload.
            co_return proxy::InboundDatagramRecv{in.payload.size(), in.origin, in.destination};
        }
        std::shared_ptr<ClientSide> c;
    };
    struct Send final : proxy::InboundDatagramSendHalf {
        explicit Send(std::shared_ptr<ClientSide> c) : c(std::move(c)) {}
        asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& source,
                                             const SocketAddr& destination) override {
            // A failing result is thrown before the reply is recorded, so replies lists only the
            // sends that succeeded.
            if (!c->send_results.empty()) {
                auto r = std::move(c->send_results.front());
                c->send_results.pop_front();
                if (r) throw *r;
            }
            c->replies.push_back({std::string(payload.begin(), payload.end()), source, destination});
            co_return payload.size();
        }
        asio::awaitable<void> close() override {
            // Lets the test observe exactly when the loop closes the send half.
            c->closed = true;
            co_return;
        }
        std::shared_ptr<ClientSide> c;
    };
    std::shared_ptr<ClientSide> c_;
};

// Lost datagrams leave the loop running; the end of the socket ends the loop, while the replies of the
// sessions it started still go out until those sessions end; only then is the send half closed.
TEST_F(InboundDatagramLoop, LostDatagramsAndTheEndOfTheSocket) {
    udp::socket echo_socket = test::loopback_udp_socket(io);
    async::spawn(io.get_executor(), echo(echo_socket));
    const SocksAddr target(from_udp(echo_socket.local_endpoint()));
    // The sessions' idle clock is the test's.
    auto now = std::make_shared<NatSettings::Clock::time_point>(NatSettings::Clock::now());
    NatSettings settings;
    settings.now = [now] { return *now; };
    auto nat = loopback_nat(io, settings);
    auto client = std::make_shared<ClientSide>(io.get_executor());
    bool loop_done = false;
    // The completion handler runs when the loop's task ends, whatever the outcome, which is how
    // loop_done tracks the end.
    async::spawn(
        io.get_executor(),
        network_listener::handle_inbound_datagram("in", std::make_unique<ScriptedInbound>(client), std::nullopt, nat),
        [&](std::exception_ptr) { loop_done = true; });

    // Warnings are logged at debug level and the loop keeps receiving.
    client->fail(proxy::DatagramRecvError::warning(IoError::other("Short message")));
    client->fail(proxy::DatagramRecvError::warning(IoError::other("Parse target address failed: insufficient bytes")));
    client->datagram("", target, "127.0.0.1:4000");  // an empty datagram is one like any other
    client->datagram("hello", target, "127.0.0.1:4000");
    // Only the two datagrams produce replies; the two warnings produce none.
    ASSERT_TRUE(run_until(io, [&] { return client->replies.size() == 2; }));
    EXPECT_EQ(client->buffer_size, 2048u);  // DATAGRAM_BUFFER_SIZE's default, 2 KiB
    EXPECT_EQ(client->replies[0].payload, "");
    EXPECT_EQ(client->replies[1].payload, "hello");
    EXPECT_EQ(client->replies[1].source, target);
    EXPECT_EQ(client->replies[1].destination, *parse_socket_addr("127.0.0.1:4000"));
    EXPECT_TRUE(test::contains(logged(), "[DEBUG] Warning when receiving datagram: Short message")) << logged();
    EXPECT_TRUE(test::contains(
        logged(), "[DEBUG] Warning when receiving datagram: Parse target address failed: insufficient bytes"));
    EXPECT_FALSE(loop_done);

    // A reply that cannot be sent is lost alone.
    client->send_results = {IoError(IoErrorKind::HostUnreachable, "No route to host")};
    client->datagram("lost", target, "127.0.0.1:4000");
    client->datagram("kept", target, "127.0.0.1:4000");
    ASSERT_TRUE(run_until(io, [&] { return client->replies.size() == 3; }));
    EXPECT_EQ(client->replies[2].payload, "kept");
    EXPECT_TRUE(test::contains(logged(), "[DEBUG] Send datagram failed: No route to host")) << logged();

    // The socket fails: the loop ends, the session's replies still go out.
    client->fail(proxy::DatagramRecvError::fatal(IoError(IoErrorKind::ConnectionReset, "socket gone")));
    ASSERT_TRUE(run_until(io, [&] { return loop_done; }));
    EXPECT_TRUE(test::contains(logged(), "[DEBUG] Fatal error when receiving datagram: socket gone")) << logged();
    Bytes late = bytes("late");
    // Sent straight into the NAT table for the same origin after the loop ended, to show the
    // session still delivers replies through the send half.
    nat->send(DatagramOrigin{*parse_socket_addr("127.0.0.1:4000"), std::nullopt},
              NatPacket{late, SocksAddr(*parse_socket_addr("127.0.0.1:4000")), target});
    ASSERT_TRUE(run_until(io, [&] { return client->replies.size() == 4; }));
    EXPECT_EQ(client->replies[3].payload, "late");
    EXPECT_FALSE(client->closed);

    // Once the last session is gone, the send half is closed.
    *now += 30s;
    nat->sweep_once();
    EXPECT_TRUE(run_until(io, [&] { return client->closed; }));
    EXPECT_EQ(test::end_tasks(io), 0u);
}

}  // namespace
}  // namespace tarn::app
