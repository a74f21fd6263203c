// The listeners around an inbound handler: the session each connection starts with, handler
// failures, the bind and listen lines, the UDP runner and the carrying of each kind of transport.
#include "app/inbound/network_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher/dispatcher.hpp"
#include "app/dispatcher/dispatcher_test_outbounds.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/dns_resolver.hpp"
#include "app/inbound/accept_loop.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "common/async/tasks.hpp"
#include "common/io_error.hpp"
#include "option/option.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_until;
using tcp = asio::ip::tcp;

// A stream part that records the sessions it is given and answers as told.
class RecordingStreamPart final : public proxy::InboundStreamHandler {
public:
    // Points at the fixture's vector. handle pushes every session before it looks at fail, so a
    // connection whose handler throws is still recorded once.
    std::vector<Session>* seen = nullptr;
    // When set, handle throws IoError::other with this text after recording the session and before
    // the greeting, so the client reads nothing before the close.
    std::optional<std::string> fail;

    asio::awaitable<proxy::InboundTransport> handle(Session sess, AnyStream stream) const override {
        seen->push_back(sess);
        if (fail) throw IoError::other(*fail);
        // A one-byte greeting so the client knows its connection was handled.
        const std::uint8_t hi = '!';
        co_await stream->write_all(ConstBytes(&hi, 1));
        co_return proxy::InboundEmpty{};
    }
};

// Counts each datagram socket handed to it through *handed, then throws when fail is set;
// otherwise it drops the datagram and returns InboundEmpty.
class RecordingDatagramPart final : public proxy::InboundDatagramHandler {
public:
    int* handed = nullptr;
    std::optional<std::string> fail;

    asio::awaitable<proxy::InboundTransport> handle(proxy::AnyInboundDatagram datagram) const override {
        ++*handed;
        if (fail) throw IoError::other(*fail);
        datagram.reset();
        co_return proxy::InboundEmpty{};
    }
};

// A dispatcher with no rules and no outbounds: every stream it gets is refused with "can not find any
// handlers" and shut down, which is enough to see that it got there.
std::shared_ptr<const Dispatcher> refusing_dispatcher() {
    // Every part sits in a Snapshot, and the DNS snapshot is shared by the router's domain
    // resolver, the outbound manager and the dispatcher.
    auto dns = std::make_shared<Snapshot<DnsClient>>(DnsClient::make({.cache_size = 4}));
    auto router = std::make_shared<Snapshot<Router>>(std::make_shared<const Router>(
        std::vector<Rule>{}, false, std::make_shared<const SnapshotDomainResolver>(dns)));
    auto outbounds = std::make_shared<Snapshot<OutboundManager>>(test_outbounds::make({}, dns));
    return std::make_shared<const Dispatcher>(outbounds, router, dns, std::make_shared<StatManager>(), nullptr);
}

const SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Blocking read of at most 16 bytes. Any error, including end of stream on a closed connection,
// gives an empty string, so "" means closed without data and "!" means the greeting arrived.
std::string read_some(tcp::socket& s) {
    char buf[16];
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    return ec ? std::string() : std::string(buf, n);
}

class NetworkListener : public ::testing::Test {
protected:
    // The mark is taken per test, so logged() shows only lines written after this test started,
    // even though the capture is shared.
    void SetUp() override {
        ASSERT_TRUE(log.active());
        mark = log.mark();
    }
    std::string logged() const { return log.text_since(mark); }

    test::LogCapture& log = test::LogCapture::get();
    std::size_t mark = 0;
    asio::io_context io;
    std::vector<Session> seen;
};

TEST_F(NetworkListener, EachConnectionStartsWithItsAddressesAndTheInboundTag) {
    auto part = std::make_shared<RecordingStreamPart>();
    part->seen = &seen;
    auto handler = proxy::InboundHandler::create("in-tag", part, nullptr);
    // bind_tcp on port 0 lets the system pick a free port; the test reads the real address back
    // with local_endpoint and connects to that.
    auto acceptor = network_listener::bind_tcp(io.get_executor(), kLoopback);
    ASSERT_TRUE(acceptor);
    const auto addr = acceptor->local_endpoint();
    // The accept loop runs as a task on io. The client uses its own context cio, so its blocking
    // connect and read need nothing from io.
    async::spawn(io.get_executor(),
                 network_listener::serve_tcp(std::move(*acceptor), handler, refusing_dispatcher(), nullptr));

    asio::io_context cio;
    tcp::socket client(cio);
    client.connect(addr);
    std::string got;
    // run_until drives io until the predicate holds, so the accept and the handler run here and
    // not during connect.
    ASSERT_TRUE(run_until(io, [&] { return !seen.empty(); }));
    EXPECT_EQ(read_some(client), "!");
    const Session& s = seen.front();
    EXPECT_EQ(s.source, client.local_endpoint());
    EXPECT_EQ(s.local_addr, addr);
    EXPECT_EQ(s.inbound_tag, "in-tag");
    EXPECT_EQ(s.network, Network::Tcp);
    // The handler is called before any destination has been chosen, so the session still carries
    // option::UNSPECIFIED_BIND_ADDR().
    EXPECT_EQ(s.destination, SocksAddr(option::UNSPECIFIED_BIND_ADDR()));
    // end_tasks is expected to report 0, so the accept loop and each connection task end when the
    // context is torn down.
    EXPECT_EQ(test::end_tasks(io), 0u);
}

TEST_F(NetworkListener, AHandlerFailureClosesOnlyThatConnection) {
    auto part = std::make_shared<RecordingStreamPart>();
    part->seen = &seen;
    part->fail = "bad greeting";
    auto handler = proxy::InboundHandler::create("in", part, nullptr);
    auto acceptor = network_listener::bind_tcp(io.get_executor(), kLoopback);
    ASSERT_TRUE(acceptor);
    const auto addr = acceptor->local_endpoint();
    async::spawn(io.get_executor(),
                 network_listener::serve_tcp(std::move(*acceptor), handler, refusing_dispatcher(), nullptr));
    asio::io_context cio;
    // Two connections to the same listener. The second is accepted and handled only if the first
    // one's failure left the accept loop running.
    for (int i = 0; i < 2; ++i) {
        tcp::socket client(cio);
        client.connect(addr);
        ASSERT_TRUE(run_until(io, [&] { return seen.size() == static_cast<std::size_t>(i + 1); }));
        run_until(io, [&] { return test::contains(logged(), "[DEBUG] handle inbound tcp failed: bad greeting"); });
        // The handler threw before the one-byte greeting, so the connection closes with zero bytes
        // and read_some gives "".
        EXPECT_EQ(read_some(client), "");  // closed without a byte
    }
    EXPECT_TRUE(test::contains(logged(), "[DEBUG] handle inbound tcp failed: bad greeting")) << logged();
    EXPECT_EQ(test::end_tasks(io), 0u);
}

TEST_F(NetworkListener, ListenLinesAndBindFailures) {
    auto part = std::make_shared<RecordingStreamPart>();
    part->seen = &seen;
    int handed = 0;
    auto dpart = std::make_shared<RecordingDatagramPart>();
    dpart->handed = &handed;
    auto handler = proxy::InboundHandler::create("in", part, dpart);

    // A port held by the test: both binds fail and name the address.
    auto holder = network_listener::bind_tcp(io.get_executor(), kLoopback);
    ASSERT_TRUE(holder);
    const SocketAddr taken = holder->local_endpoint();
    // TCP and UDP ports are separate, so the UDP bind on the same address succeeds. Holding both
    // makes both listen runners below fail.
    auto udp_holder = network_listener::bind_udp(io.get_executor(), taken);
    ASSERT_TRUE(udp_holder);
    bool tcp_done = false, udp_done = false;
    // The completion handler ignores the exception. Reaching it at all shows the runner ends after
    // a failed bind and does not hang.
    async::spawn(io.get_executor(), NetworkInboundListener::listen_tcp(handler, refusing_dispatcher(), nullptr, taken),
                 [&](std::exception_ptr) { tcp_done = true; });
    async::spawn(io.get_executor(), NetworkInboundListener::listen_udp(handler, refusing_dispatcher(), nullptr, taken),
                 [&](std::exception_ptr) { udp_done = true; });
    ASSERT_TRUE(run_until(io, [&] { return tcp_done && udp_done; }));
    const std::string at = tarn::to_string(taken);
    EXPECT_TRUE(test::contains(logged(), "[ERROR] inbound listen tcp " + at + " failed: Address already in use"))
        << logged();
    EXPECT_TRUE(test::contains(logged(), "[ERROR] inbound listen udp " + at + " failed: Address already in use"))
        << logged();

    // Free again: both runners listen; the UDP one hands its socket to the datagram part.
    holder->close();
    udp_holder->close();
    // No completion handler is needed, because this accept loop runs until end_tasks. Only the UDP
    // runner is awaited.
    async::spawn(io.get_executor(), NetworkInboundListener::listen_tcp(handler, refusing_dispatcher(), nullptr, taken));
    udp_done = false;
    async::spawn(io.get_executor(), NetworkInboundListener::listen_udp(handler, refusing_dispatcher(), nullptr, taken),
                 [&](std::exception_ptr) { udp_done = true; });
    ASSERT_TRUE(run_until(io, [&] { return udp_done; }));
    // The UDP runner handed its single bound socket to the datagram part once, and then ended
    // because the part returned InboundEmpty.
    EXPECT_EQ(handed, 1);
    EXPECT_TRUE(test::contains(logged(), "[INFO] inbound listening tcp " + at)) << logged();
    EXPECT_TRUE(test::contains(logged(), "[INFO] inbound listening udp " + at)) << logged();
    asio::io_context cio;
    tcp::socket client(cio);
    // This connection reaches the second listen_tcp runner, which now owns the freed port.
    client.connect(taken);
    EXPECT_TRUE(run_until(io, [&] { return !seen.empty(); }));
    EXPECT_EQ(test::end_tasks(io), 0u);
}

TEST_F(NetworkListener, ADatagramHandlerFailureEndsTheUdpRunner) {
    int handed = 0;
    auto dpart = std::make_shared<RecordingDatagramPart>();
    dpart->handed = &handed;
    dpart->fail = "no socket for you";
    // There is no stream part: serve_udp uses only the datagram part, whose throw ends the runner
    // with a DEBUG line.
    auto handler = proxy::InboundHandler::create("in", nullptr, dpart);
    auto socket = network_listener::bind_udp(io.get_executor(), kLoopback);
    ASSERT_TRUE(socket);
    bool done = false;
    async::spawn(io.get_executor(),
                 network_listener::serve_udp(std::move(*socket), handler, refusing_dispatcher(), nullptr),
                 [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(run_until(io, [&] { return done; }));
    EXPECT_TRUE(test::contains(logged(), "[DEBUG] handle inbound socket failed: no socket for you")) << logged();
    EXPECT_EQ(test::end_tasks(io), 0u);
}

TEST(NetworkInboundListenerAddress, ParsesIpLiteralsOnly) {
    struct Case {
        const char* address;
        const char* want;  // socket address text, or empty for the parse error
    };
    // Only plain IPv4 and IPv6 literals parse. A host name, a bracketed IPv6, a short dotted form,
    // an empty text and a scoped address all fail with the same error.
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0:1080"},
        {"127.0.0.1", "127.0.0.1:1080"},
        {"::1", "[::1]:1080"},
        {"::", "[::]:1080"},
        {"localhost", ""},
        {"[::1]", ""},
        {"1.2.3", ""},
        {"", ""},
        {"fe80::1%lo", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        NetworkInboundListener l{c.address, 1080, nullptr, nullptr, nullptr};
        auto addr = l.socket_addr();
        // An empty want marks a case that must fail to parse.
        if (*c.want) {
            ASSERT_TRUE(addr) << addr.error();
            EXPECT_EQ(tarn::to_string(*addr), c.want);
        } else {
            ASSERT_FALSE(addr);
            EXPECT_EQ(addr.error(), "invalid IP address syntax");
        }
    }
}

// An incoming sequence of two streams, an empty item and the end.
class Sequence final : public proxy::InboundIncoming {
public:
    // next hands the items out front first and returns nullopt once the deque is empty, which ends
    // the incoming sequence.
    std::deque<Item> items;
    asio::awaitable<std::optional<Item>> next() override {
        if (items.empty()) co_return std::nullopt;
        Item it = std::move(items.front());
        items.pop_front();
        co_return it;
    }
};

TEST_F(NetworkListener, TransportsAreCarriedOnByKind) {
    auto dispatcher = refusing_dispatcher();
    auto p1 = test::memory_stream_pair(io.get_executor());
    auto p2 = test::memory_stream_pair(io.get_executor());
    auto seq = std::make_unique<Sequence>();
    Session s;
    s.destination = SocksAddr::domain("one.test", 1);
    seq->items.emplace_back(proxy::InboundStreamItem{std::move(p1.b), s});
    // A monostate item stands between the two streams and must be skipped without ending the
    // sequence.
    seq->items.emplace_back(std::monostate{});
    s.destination = SocksAddr::domain("two.test", 2);
    seq->items.emplace_back(proxy::InboundStreamItem{std::move(p2.b), s});
    bool step_done = false;
    // handle_inbound_transport spawns each stream of an incoming sequence in its own task.
    // step_done can therefore come before the dispatches finish, so the wait covers both shutdowns
    // too.
    async::spawn(
        io.get_executor(),
        network_listener::handle_inbound_transport("in", proxy::InboundTransport(std::move(seq)), dispatcher, nullptr),
        [&](std::exception_ptr) { step_done = true; });
    // Each stream was dispatched in a task of its own: both were refused and shut down.
    ASSERT_TRUE(run_until(io, [&] { return step_done && p1.probe_b->shutdowns == 1 && p2.probe_b->shutdowns == 1; }));

    // A stream transport is dispatched in the calling task; an empty one does nothing.
    auto p3 = test::memory_stream_pair(io.get_executor());
    // A single stream item is dispatched inside this call, so its shutdown is already counted when
    // run_coro returns.
    test::run_coro(io, network_listener::handle_inbound_transport("in", proxy::InboundStreamItem{std::move(p3.b), s},
                                                                  dispatcher, nullptr));
    EXPECT_EQ(p3.probe_b->shutdowns, 1u);
    test::run_coro(io, network_listener::handle_inbound_transport("in", proxy::InboundEmpty{}, dispatcher, nullptr));
    const std::string log = logged();
    std::size_t refusals = 0;
    // Searching again from at + 1 counts each refusal line once. The expected 3 are p1, p2 and p3;
    // the monostate and InboundEmpty add none.
    for (auto at = log.find("[WARN] can not find any handlers"); at != std::string::npos;
         at = log.find("[WARN] can not find any handlers", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 3u) << log;
    EXPECT_EQ(test::end_tasks(io), 0u);
}

}  // namespace
}  // namespace tarn::app
