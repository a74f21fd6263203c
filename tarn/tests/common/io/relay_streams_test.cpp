// The relay's ends on every kind of outbound stream a link meets: a plain TCP socket, a framed stream
// over a socket (WebSocket), TLS, and a memory pair (no socket at all). The inbound side is a plain TCP
// socket (both sides are memory streams for the memory kind), or on the TUN road a flow of the packet
// stack whose client is a kernel socket through a TUN device (with a plain TCP socket out). The tests
// run in a network namespace of their own where they may (as root), and the TUN road only there.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/notify.hpp"
#include "common/async/timeout.hpp"
#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "peer_ends.hpp"
#include "support/memory_stream.hpp"
#include "support/query_probe.hpp"
#include "support/relayed_link.hpp"
#include "support/shut_watch.hpp"
#include "support/sockets.hpp"
#include "support/steady_reader.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::bytes_of;
using test::read_to_end;
using test::run_coro;
using test::StreamKind;

// What a test waits for at most before it calls the relay hung (the relay's own limits are far shorter
// wherever it is meant to end by itself).
constexpr auto kHung = 30s;

// A proxied connection: client <-> lhs | relay | rhs <-> server, rhs of the kind under test.
struct Link {
    AnyStream client, lhs, rhs, server;
    asio::ip::tcp::socket* server_socket = nullptr;  // under the server's end; null for memory
};

class RelayStreams : public ::testing::TestWithParam<StreamKind> {
protected:
    static void SetUpTestSuite() {
        if (test::have_openssl()) pki_ = new test::TestPki();
        private_network_ = test::enter_private_network();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        if (GetParam() == StreamKind::Tls && pki_ == nullptr) TARN_SKIP_MISSING("openssl is not installed");
        if (GetParam() == StreamKind::TunFlow && !private_network_) {
            TARN_SKIP_MISSING("a TUN device needs a network namespace of the test's own (root)");
        }
    }
    void TearDown() override {
        // The TUN road's runner and the stack's timer are tasks on io_: they end before it goes.
        if (road_) test::end_tasks(io_);
        road_.reset();
    }

    // `inbound`: the buffers of the client's connection, the relay's side sending (the send buffer is
    // lhs's, the receive buffer the client's; a flow of the packet stack sends from its own buffer of
    // 1 MiB); for memory pairs options.memory_capacity bounds both.
    Link link(test::PeerOptions options = {}, test::SocketBuffers inbound = {}) {
        Link l;
        if (pki_ != nullptr) {
            options.ca = pki_->file("ca.pem");
            options.chain = pki_->file("chain.pem");
            options.key = pki_->file("server.key");
        }
        if (GetParam() == StreamKind::Memory) {
            test::MemoryStreamOptions client_end;
            client_end.capacity = options.memory_capacity;
            auto in = test::memory_stream_pair(io_.get_executor(), client_end, client_end);
            l.client = std::move(in.a);
            l.lhs = std::move(in.b);
        } else if (GetParam() == StreamKind::TunFlow) {
            if (!road_) road_ = std::make_unique<test::TunRoad>(io_);
            auto in = run_coro(io_, road_->connect(inbound));
            l.client = std::move(in.far);
            l.lhs = std::move(in.near);
        } else {
            auto [near, far] = test::connected_tcp_pair(io_, inbound);
            l.lhs = make_tcp_stream(std::move(near));
            l.client = make_tcp_stream(std::move(far));
        }
        auto out = run_coro(io_, test::peer_pair(GetParam(), io_, options));
        l.rhs = std::move(out.near);
        l.server = std::move(out.far);
        l.server_socket = out.far_socket;
        return l;
    }

    // The relay as the dispatcher runs it (relay_link: both streams end abortively when the relay
    // failed, in a task being cancelled too), guarded against a hang; then the proxy drops its streams,
    // however the relay ended.
    static asio::awaitable<RelayResult> relayed(Link& l, RelayLimits limits, std::size_t size = 2048) {
        co_return co_await test::relayed_link(l.lhs, l.rhs, size, limits, kHung);
    }

    asio::io_context io_;
    SigpipeBlock sigpipe_;
    std::unique_ptr<test::TunRoad> road_;
    static test::TestPki* pki_;
    static bool private_network_;
};

test::TestPki* RelayStreams::pki_ = nullptr;
bool RelayStreams::private_network_ = false;

// A direction left idle after the other one finished is cut at its limit: the link ends as a finished
// one, with its counts, whatever the kind of stream. Either the server answers and ends while the
// client keeps its side open (the uplink is cut), or the client ends while the server stays silent (the
// downlink is cut). The client gets every byte and the end either way.
TEST_P(RelayStreams, AnIdleCutEndsTheLinkWithItsCounts) {
    struct Case {
        const char* name;
        bool server_ends;  // else the client ends and the server stays open and silent
    };
    const Case cases[] = {
        {"the server answers and ends, the client stays open", true},
        {"the client ends, the server stays silent", false},
    };
    const auto request = bytes_of("GET");
    const auto answer = bytes_of("hello world\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l = link();
        auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            co_await l.client->write_all(request);
            if (!c.server_ends) co_await l.client->shutdown();
            co_return co_await read_to_end(*l.client);  // the end comes from the relay
        };
        auto server = [&]() -> asio::awaitable<int> {
            std::vector<std::uint8_t> got(request.size());
            co_await l.server->read_exact(got);
            if (c.server_ends) {
                co_await l.server->write_all(answer);
                co_await l.server->shutdown();
            }
            co_return 0;  // then stays open
        };
        auto [result, at_client, unused] =
            run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, std::vector<std::uint8_t>, int>> {
                co_return co_await (relayed(l, RelayLimits{50ms, 50ms}) && client() && server());
            }());
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, (RelayTotals{request.size(), c.server_ends ? answer.size() : 0}));
        EXPECT_EQ(at_client, c.server_ends ? answer : std::vector<std::uint8_t>{});
    }
}

// Both directions have ended before the relay starts (each peer sent its bytes and its end, or the
// server its bytes and a reset): the relay ends at once, not when an idle limit passes.
TEST_P(RelayStreams, BothEndsBeforeTheStartEndTheRelayAtOnce) {
    struct Case {
        const char* name;
        bool server_resets;  // else it ends normally
    };
    const Case cases[] = {
        {"both peers sent their bytes and their ends", false},
        {"the client ended, the server sent its bytes and a reset", true},
    };
    const auto request = bytes_of("request");
    const auto answer = bytes_of("answer");
    constexpr RelayLimits kLong{1h, 1h};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.server_resets && GetParam() == StreamKind::Memory) continue;  // a memory pair has no reset
        Link l = link();
        auto result = run_coro(io_, [&]() -> asio::awaitable<RelayResult> {
            co_await l.client->write_all(request);
            co_await l.client->shutdown();
            co_await l.server->write_all(answer);
            if (c.server_resets) {
                test::set_linger_zero(*l.server_socket);
                l.server_socket->close();  // a destructor's close would not reset
                l.server.reset();
            } else {
                co_await l.server->shutdown();
            }
            co_return co_await relayed(l, kLong);
        }());
        if (c.server_resets) {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().message(), "the relay did not end");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, (RelayTotals{request.size(), answer.size()}));
            auto [at_client, at_server] = run_coro(
                io_, [&]() -> asio::awaitable<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
                    co_return co_await (read_to_end(*l.client) && read_to_end(*l.server));
                }());
            EXPECT_EQ(at_client, answer);
            EXPECT_EQ(at_server, request);
        }
    }
}

// A server that sends its last bytes and its end together and keeps the connection open (over TLS: the
// last record and close_notify in one segment): the end reaches the client, every time, whether it
// came before the relay started or while it waited.
TEST_P(RelayStreams, AnEndThatCameWithTheLastBytesReachesTheClient) {
    const std::vector<std::uint8_t> last(1200, 'x');
    for (int i = 0; i < 20; ++i) {
        const bool before_start = i % 2 == 0;
        SCOPED_TRACE(std::string(before_start ? "before" : "after") + " the relay started, round " + std::to_string(i));
        Link l = link();
        auto server = [&]() -> asio::awaitable<void> {
            if (auto* tls = dynamic_cast<test::TlsServerEnd*>(l.server.get())) {
                co_await tls->send_last_and_close_notify(last);
            } else {
                co_await l.server->write_all(last);
                co_await l.server->shutdown();
            }
        };
        auto client = [&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
            if (!before_start) co_await server();
            co_return co_await async::with_timeout(read_to_end(*l.client), kHung);
        };
        // The client keeps its side open: the relay goes on until the client has read the end.
        auto got = run_coro(io_, [&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
            if (before_start) co_await server();
            auto r = co_await (client() || relay(*l.lhs, *l.rhs, 2048, RelayLimits{1h, 1h}));
            if (r.index() != 0) co_return std::nullopt;
            co_return std::move(std::get<0>(r));
        }());
        ASSERT_TRUE(got.has_value()) << "the end did not reach the client";
        EXPECT_EQ(*got, last);
    }
}

// A server that closes the whole connection right after its last bytes (and its end): the client gets
// everything and the end. Over a socket the peer's system answers what reaches it afterwards (TLS's
// close_notify, the client's end) with a reset, so the relay's shutdown toward it may fail; that peer's
// end was read and it took every byte the link carried to it, so the link ends as a finished one with
// its counts. Bytes the client sends once it has the end go to a peer that has gone: they are lost, and
// the link fails, whatever the kind of stream (a socket's system takes them and the peer answers with a
// reset; a WebSocket or a memory pair refuses the write).
TEST_P(RelayStreams, APeerThatClosesRightAfterItsLastBytesEndsTheLinkWithItsCounts) {
    struct Case {
        const char* name;
        bool bytes_after;  // the client sends more once it has the end
    };
    const Case cases[] = {
        {"nothing after the end: every byte reached its peer", false},
        {"bytes after the end: lost", true},
    };
    const auto request = bytes_of("GET");
    const std::vector<std::uint8_t> answer(1200, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto after = c.bytes_after ? bytes_of("bye") : std::vector<std::uint8_t>{};
        Link l = link();
        auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            co_await l.client->write_all(request);
            auto got = co_await read_to_end(*l.client);
            try {
                co_await l.client->write_all(after);
                co_await l.client->shutdown();
            } catch (const IoError&) {
                // the relay failed and its side went
            }
            co_return got;
        };
        auto server = [&]() -> asio::awaitable<int> {
            std::vector<std::uint8_t> got(request.size());
            co_await l.server->read_exact(got);
            co_await l.server->write_all(answer);
            if (GetParam() != StreamKind::Plain && GetParam() != StreamKind::Memory) co_await l.server->shutdown();
            l.server.reset();  // closes the connection
            co_return 0;
        };
        const RelayLimits limits{10s, 10s};
        auto [result, at_client, unused] =
            run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, std::vector<std::uint8_t>, int>> {
                co_return co_await (relayed(l, limits) && client() && server());
            }());
        EXPECT_EQ(at_client, answer);
        if (c.bytes_after) {
            ASSERT_FALSE(result.has_value()) << "the link ended well with " << result->uplink << " bytes up";
            EXPECT_NE(result.error().message(), "the relay did not end");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, (RelayTotals{request.size(), answer.size()}));
        }
    }
}

// Normal ends, with either side first, and an empty answer (a server that closes an idle keep-alive
// connection, a preconnected socket never used): each link ends well at once, with its counts, whatever
// the kind of stream; none waits for an idle limit (they are an hour here) except where the client keeps
// its side open after the end, which the uplink's limit then ends. A direction that wrote nothing has
// delivered everything. (A WebSocket has no half-close: its server never reads the client's end, and
// it refuses the client's bytes once it has ended.)
TEST_P(RelayStreams, NormalEndsAndEmptyAnswersEndTheLinkWellAtOnce) {
    struct Case {
        const char* name;
        bool client_first;  // the client ends its side before the server answers; else the server ends first
        bool answer;        // the server answers (else it ends without a byte)
        bool client_stays;  // the client keeps its side open once it has the end
    };
    const Case cases[] = {
        {"the client ends first, then the server answers and ends", true, true, false},
        {"the server answers and ends first, then the client ends", false, true, false},
        {"an empty answer after the client's end", true, false, false},
        {"an empty answer before the client's end", false, false, false},
        {"an empty answer, the client keeps its side open", false, false, true},
    };
    const auto request = bytes_of("GET / HTTP/1.1\r\n\r\n");
    const std::vector<std::uint8_t> answer(64 * 1024, 'a');
    const bool websocket = GetParam() == StreamKind::WebSocket;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (websocket && !c.client_first && !c.client_stays) continue;
        const auto sent = c.answer ? answer : std::vector<std::uint8_t>{};
        Link l = link();
        auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            co_await l.client->write_all(request);
            if (c.client_first) co_await l.client->shutdown();
            auto got = co_await read_to_end(*l.client);
            if (!c.client_first && !c.client_stays) co_await l.client->shutdown();
            co_return got;
        };
        auto server = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> got(request.size());
            co_await l.server->read_exact(got);
            if (c.client_first && !websocket) (void)co_await read_to_end(*l.server);
            co_await l.server->write_all(sent);
            co_await l.server->shutdown();
            if (!c.client_first && !c.client_stays && !websocket) (void)co_await read_to_end(*l.server);
            co_return got;
        };
        const RelayLimits limits{c.client_stays ? 50ms : 1h, 1h};
        auto [result, at_client, at_server] = run_coro(
            io_,
            [&]() -> asio::awaitable<std::tuple<RelayResult, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
                co_return co_await (relayed(l, limits) && client() && server());
            }());
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, (RelayTotals{request.size(), sent.size()}));
        EXPECT_EQ(at_client, sent);
        EXPECT_EQ(at_server, request);
    }
}

// ---- bytes a peer did not take ----------------------------------------------------------------------

// Large buffers on the relay's sending side, small ones at the receiving peer: bytes the peer does not
// read stay in the relay's socket, unacknowledged. Memory pairs hold 64 KiB in flight.
constexpr int kRelaySends = 256 * 1024;   // the system doubles it
constexpr int kPeerReceives = 16 * 1024;  // likewise
constexpr std::size_t kUnread = 256 * 1024;

test::PeerOptions peer_reads_little() {
    test::PeerOptions o;
    o.buffers.send = kRelaySends;
    o.buffers.receive = kPeerReceives;
    o.memory_capacity = 64 * 1024;
    return o;
}

constexpr test::SocketBuffers kClientReadsLittle{kRelaySends, kPeerReceives};

// Resets the TCP connection under a test's end of the link (a close with SO_LINGER 0).
void reset(AnyStream& end, asio::ip::tcp::socket& socket) {
    test::set_linger_zero(socket);
    socket.close();  // a destructor's close would not reset
    end.reset();
}

// A peer that ends its side, stops reading and resets the connection once the relay has written
// everything toward it and shut its side down: the bytes it never read were lost, and the link fails
// with the reset. Either the server, while the client uploads (the relay's write side toward the server
// is done with no failure, and only the peer's acknowledgement tells), or the client, while the server
// downloads. A memory pair has no reset.
TEST_P(RelayStreams, APeerThatResetsAfterItsEndWithBytesUnreadFailsTheLink) {
    if (GetParam() == StreamKind::Memory) return;  // a memory pair has no reset
    struct Case {
        const char* name;
        bool upload;  // else the download is lost
    };
    const Case cases[] = {
        {"the server resets with the upload unread", true},
        {"the client resets with the download unread", false},
    };
    const std::vector<std::uint8_t> bulk(kUnread, 'b');
    const auto small = bytes_of("small");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l = c.upload ? link(peer_reads_little()) : link({}, kClientReadsLittle);
        async::Notify shut(io_.get_executor());
        AnyStream& watched = c.upload ? l.rhs : l.lhs;
        watched = std::make_unique<test::ShutWatch>(std::move(watched), shut);
        auto* client_socket = &l.client->plain_tcp()->socket();
        // The side that takes the bulk: ends its own side, then resets once the relay's side is shut.
        auto taker = [&](AnyStream& end, asio::ip::tcp::socket& socket) -> asio::awaitable<void> {
            co_await end->write_all(small);
            co_await end->shutdown();
            co_await shut.wait();
            reset(end, socket);
        };
        auto sender = [&](AnyStream& end) -> asio::awaitable<void> {
            try {
                co_await end->write_all(bulk);
                co_await end->shutdown();
                (void)co_await read_to_end(*end);
            } catch (const IoError&) {
                // the relay failed and its side went
            }
        };
        const RelayLimits limits{10s, 10s};
        auto run = [&]() -> asio::awaitable<RelayResult> {
            auto r = co_await relayed(l, limits);
            shut.notify();  // a relay that ended before it shut the side down wakes the taker
            co_return r;
        };
        // (what the three give is the relay's result: the other two give nothing)
        auto result = run_coro(io_, [&]() -> asio::awaitable<RelayResult> {
            if (c.upload) co_return co_await (run() && sender(l.client) && taker(l.server, *l.server_socket));
            co_return co_await (run() && sender(l.server) && taker(l.client, *client_socket));
        }());
        ASSERT_FALSE(result.has_value()) << "the link ended well: " << result->uplink << " bytes up, "
                                         << result->downlink << " down";
        // (A WebSocket has no half-close: once it has read the server's close it refuses further writes,
        // which may fail the link first.)
        if (GetParam() != StreamKind::WebSocket) {
            EXPECT_EQ(result.error().kind(), IoErrorKind::ConnectionReset) << result.error().message();
        }
    }
}

// A direction cut at its idle limit while it holds bytes its peer has not taken (in the relay's buffer,
// in a write that waits, or unacknowledged in its socket, before or after the relay shut that side
// down) drops them: the link fails with an error that names the limit. Here the peer that should take
// them has ended its own side and reads nothing more.
TEST_P(RelayStreams, ACutWithBytesHeldFailsTheLink) {
    constexpr auto kDown = "downlink idle timeout passed with bytes not delivered";
    constexpr auto kUp = "uplink idle timeout passed with bytes not delivered";
    struct Case {
        const char* name;
        bool upload;       // else the download is held
        std::size_t size;  // what the sender sends
        bool sender_ends;  // the sender ends its side after the bytes
        const char* error;
    };
    const Case cases[] = {
        {"the download waits in a write", false, 4 * 1024 * 1024, false, kDown},
        {"the download sits unread in the socket", false, kUnread, false, kDown},
        {"the download sits unread in the socket after the server's end", false, kUnread, true, kDown},
        {"the upload waits in a write", true, 4 * 1024 * 1024, false, kUp},
    };
    const std::vector<std::uint8_t> small = bytes_of("small");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A WebSocket has no half-close: one that read the server's end refuses the client's bytes at
        // once (here the server ends in the upload case too, so that the uplink's idle limit runs).
        if (GetParam() == StreamKind::WebSocket && (c.upload || c.sender_ends)) continue;
        const std::vector<std::uint8_t> bulk(c.size, 'b');
        Link l = c.upload ? link(peer_reads_little()) : link(peer_reads_little(), kClientReadsLittle);
        auto taker = [&](AnyStream& end) -> asio::awaitable<void> {
            co_await end->write_all(small);
            co_await end->shutdown();
        };
        auto sender = [&](AnyStream& end) -> asio::awaitable<void> {
            try {
                co_await end->write_all(bulk);
                if (c.sender_ends) co_await end->shutdown();
            } catch (const IoError&) {
                // the relay failed and its side went
            }
        };
        const RelayLimits limits = c.upload ? RelayLimits{50ms, 1h} : RelayLimits{1h, 50ms};
        auto result = run_coro(io_, [&]() -> asio::awaitable<RelayResult> {
            if (c.upload) co_return co_await (relayed(l, limits) && sender(l.client) && taker(l.server));
            co_return co_await (relayed(l, limits) && sender(l.server) && taker(l.client));
        }());
        ASSERT_FALSE(result.has_value()) << "the link ended well: " << result->uplink << " bytes up, "
                                         << result->downlink << " down";
        EXPECT_EQ(result.error().kind(), IoErrorKind::TimedOut);
        EXPECT_EQ(result.error().message(), c.error);
        // The link ended abortively: the peer that held back its reads gets what reached it, then a
        // reset, never a clean end that would pass the cut transfer off as whole.
        const auto held = run_coro(io_, test::read_to_end_or_failure(c.upload ? *l.server : *l.client));
        ASSERT_TRUE(held.failure.has_value()) << "the peer read a clean end after " << held.bytes.size() << " bytes";
        EXPECT_LT(held.bytes.size(), bulk.size());
        EXPECT_TRUE(std::equal(held.bytes.begin(), held.bytes.end(), bulk.begin()));
    }
}

// A client that reads slowly but steadily (16 KiB every 40 ms) after its request and its end, while the
// server sends 1 MiB and ends at once: its link is never cut by the downlink's idle limit, however long
// the relay's write waits (a plain socket wakes its writer only after a third of its buffer drained,
// here longer than the limit) and however long the client takes to acknowledge the bytes that wait for
// it after the server's end (on the TUN road, most of the download: the stack takes a megabyte). What
// its peer acknowledges counts as movement. The client gets every byte and the end, and the link ends
// well.
TEST_P(RelayStreams, AClientThatReadsSlowlyButSteadilyIsNeverCut) {
    // On the TUN road a segment that the client's small receive buffer dropped on a loaded machine waits
    // for the packet stack's retransmission (its timers tick every half second): the limit stays above
    // that, and below the download's length (some 2.6 s), which outlasts it.
    const auto kLimit = GetParam() == StreamKind::TunFlow ? std::chrono::milliseconds(2000) : 200ms;
    constexpr std::size_t kTotal = 1024 * 1024;
    const auto request = bytes_of("GET /big HTTP/1.1\r\n\r\n");
    const std::vector<std::uint8_t> bulk(kTotal, 'd');
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        test::PeerOptions out;
        out.memory_capacity = 64 * 1024;
        Link l = link(out, kClientReadsLittle);
        test::SteadyReader reader;
        auto client = [&]() -> asio::awaitable<int> {
            co_await l.client->write_all(request);
            co_await l.client->shutdown();
            co_return co_await test::read_steadily(*l.client, reader, kTotal + 1, 16 * 1024, 40ms);
        };
        auto server = [&]() -> asio::awaitable<int> {
            std::vector<std::uint8_t> got(request.size());
            co_await l.server->read_exact(got);
            try {
                co_await l.server->write_all(bulk);
                co_await l.server->shutdown();
            } catch (const IoError&) {
                // the relay failed and its side went
            }
            co_return 0;
        };
        auto [result, u1, u2] = run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, int, int>> {
            co_return co_await (relayed(l, RelayLimits{10s, kLimit}) && client() && server());
        }());
        if (!result && reader.most_late >= kLimit / 2 && attempt < 3) continue;  // the machine held the client back
        ASSERT_TRUE(result.has_value())
            << result.error().message() << " after " << reader.got << " bytes (the client's timers fired "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reader.most_late).count() << " ms late at most)";
        EXPECT_EQ(*result, (RelayTotals{request.size(), kTotal}));
        EXPECT_EQ(reader.got, kTotal);
        break;
    }
}

// A client that neither reads nor closes once the server has sent more than the client's socket holds
// and ended: the link does not wait for it for ever. The other direction's limit starts with the
// server's end, and the wait for the client to take the rest is bounded by the downlink's own limit:
// nothing taken for that long fails the link, naming the bytes not delivered, and both peers read a
// reset (the client after what reached it), never a clean end. (A memory pair takes what is written:
// nothing waits for its peer.)
TEST_P(RelayStreams, AClientThatStopsReadingAfterTheServersEndFailsTheLinkWithinItsLimits) {
    if (GetParam() == StreamKind::Memory) return;
    const auto request = bytes_of("GET /page HTTP/1.1\r\n\r\n");
    const std::vector<std::uint8_t> bulk(128 * 1024, 'p');  // the relay's side takes it, the client's does not
    Link l = link({}, kClientReadsLittle);
    auto client = [&]() -> asio::awaitable<int> {
        co_await l.client->write_all(request);
        co_return 0;  // then reads nothing and keeps its side open
    };
    auto server = [&]() -> asio::awaitable<test::ReadOutcome> {
        std::vector<std::uint8_t> got(request.size());
        co_await l.server->read_exact(got);
        co_await l.server->write_all(bulk);
        co_await l.server->shutdown();
        co_return co_await test::read_to_end_or_failure(*l.server);
    };
    const RelayLimits limits{100ms, 100ms};
    auto [result, unused, at_server] =
        run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, int, test::ReadOutcome>> {
            co_return co_await (relayed(l, limits) && client() && server());
        }());
    ASSERT_FALSE(result.has_value()) << "the link ended well: " << result->downlink << " bytes down";
    EXPECT_EQ(result.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(result.error().message(), "downlink idle timeout passed with bytes not delivered");
    // (A WebSocket server's end is a full close, which the client's side answers with its own close at
    // once, as the protocol asks: that server reads that answer as its end.)
    if (GetParam() != StreamKind::WebSocket) {
        EXPECT_TRUE(at_server.failure.has_value()) << "the server read a clean end";
    }
    const auto at_client = run_coro(io_, test::read_to_end_or_failure(*l.client));
    ASSERT_TRUE(at_client.failure.has_value())
        << "the client read a clean end after " << at_client.bytes.size() << " bytes";
    EXPECT_LT(at_client.bytes.size(), bulk.size());
    EXPECT_TRUE(std::equal(at_client.bytes.begin(), at_client.bytes.end(), bulk.begin()));
}

// Passes everything on to the stream under it, except one operation that never ends (until it is
// cancelled): a flush or a shutdown stuck on a full transport (TLS's close_notify toward a server that
// stopped reading).
class Stuck final : public ProxyStream {
public:
    enum class At { Flush, Shutdown };
    Stuck(AnyStream inner, At at, const asio::any_io_executor& ex)
        : inner_(std::move(inner)), at_(at), never_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<std::size_t> read(MutableBytes buf) override { co_return co_await inner_->read(buf); }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return co_await inner_->write(buf); }
    asio::awaitable<void> flush() override {
        if (at_ == At::Flush) co_await never_.async_wait(asio::use_awaitable);
        co_await inner_->flush();
    }
    asio::awaitable<void> shutdown() override {
        if (at_ == At::Shutdown) co_await never_.async_wait(asio::use_awaitable);
        co_await inner_->shutdown();
    }
    std::optional<std::uint64_t> write_progress() noexcept override { return inner_->write_progress(); }

private:
    AnyStream inner_;
    At at_;
    asio::steady_timer never_;
};

// Never takes a byte; its read, once cancelled, fails in its own way rather than as a cancellation.
class FailsWhenCut final : public ProxyStream {
public:
    FailsWhenCut(AnyStream inner, const asio::any_io_executor& ex)
        : inner_(std::move(inner)), never_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<std::size_t> read(MutableBytes) override {
        auto [ec] = co_await never_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        throw IoError(IoErrorKind::ConnectionAborted, "the reader broke when it was cut");
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return co_await inner_->write(buf); }
    asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

private:
    AnyStream inner_;
    asio::steady_timer never_;
};

// A cut forgives only the cancellation that made it: a direction that fails otherwise when it is cut
// fails the link with its own error. A cut that lands while the uplink's writer is in its shutdown
// (stuck: a TLS close_notify into a full socket) says so.
TEST_P(RelayStreams, ACutForgivesOnlyItsOwnCancellation) {
    const auto request = bytes_of("request");
    {
        SCOPED_TRACE("the downlink's reader fails when it is cut");
        Link l = link();
        l.rhs = std::make_unique<FailsWhenCut>(std::move(l.rhs), io_.get_executor());
        auto client = [&]() -> asio::awaitable<int> {
            co_await l.client->write_all(request);
            co_await l.client->shutdown();
            co_return 0;
        };
        const RelayLimits limits{1h, 50ms};
        auto [result, unused] = run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, int>> {
            co_return co_await (relayed(l, limits) && client());
        }());
        ASSERT_FALSE(result.has_value()) << "the link ended well";
        EXPECT_EQ(result.error().message(), "the reader broke when it was cut");
    }
    {
        SCOPED_TRACE("the uplink's shutdown is stuck when it is cut");
        Link l = link();
        l.rhs = std::make_unique<Stuck>(std::move(l.rhs), Stuck::At::Shutdown, io_.get_executor());
        const auto answer = bytes_of("answer");
        auto client = [&]() -> asio::awaitable<int> {
            co_await l.client->write_all(request);
            co_await l.client->shutdown();
            co_return 0;
        };
        auto server = [&]() -> asio::awaitable<int> {
            std::vector<std::uint8_t> got(request.size());
            co_await l.server->read_exact(got);
            co_await l.server->write_all(answer);
            co_await l.server->shutdown();
            co_return 0;
        };
        const RelayLimits limits{50ms, 1h};
        auto [result, u1, u2] = run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, int, int>> {
            co_return co_await (relayed(l, limits) && client() && server());
        }());
        ASSERT_FALSE(result.has_value()) << "the link ended well";
        EXPECT_EQ(result.error().message(), "uplink idle timeout passed during its shutdown");
    }
}

// Resets a peer's connection: a TCP socket closes with SO_LINGER 0 (a destructor's close would not
// reset), a memory stream aborts. The end is dropped.
asio::awaitable<void> reset_end(AnyStream& end, asio::ip::tcp::socket* socket) {
    if (socket != nullptr) {
        test::set_linger_zero(*socket);
        socket->close();
    } else {
        co_await end->abort();
    }
    end.reset();
}

// A link that fails once its relay runs ends both of its connections abortively: the peer on the other
// side reads a reset, never a clean end that would pass the cut transfer off as a whole one (a program
// that reads to the end would take it for complete). What the relay had handed on before the failure
// still arrives before the reset (what a peer's own reset dropped in its socket is lost, as on a direct
// connection).
TEST_P(RelayStreams, AFailedLinkEndsTheOtherSideAbortively) {
    struct Case {
        const char* name;
        bool server_resets;  // after its download; else the client resets in the middle of its upload
    };
    const Case cases[] = {
        {"the server resets after sending 1 MiB", true},
        {"the client resets in the middle of its upload", false},
    };
    const std::vector<std::uint8_t> payload(1024 * 1024, 'd');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l = link();
        auto* client_socket =
            GetParam() == StreamKind::Memory ? nullptr : &dynamic_cast<TcpStream&>(*l.client).socket();
        auto writer = [&]() -> asio::awaitable<test::ReadOutcome> {
            AnyStream& end = c.server_resets ? l.server : l.client;
            co_await end->write_all(c.server_resets ? ConstBytes(payload) : ConstBytes(payload).first(256 * 1024));
            co_await reset_end(end, c.server_resets ? l.server_socket : client_socket);
            co_return test::ReadOutcome{};
        };
        auto reader = [&]() -> asio::awaitable<test::ReadOutcome> {
            co_return co_await test::read_to_end_or_failure(c.server_resets ? *l.client : *l.server);
        };
        auto [result, at_reader, unused] =
            run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, test::ReadOutcome, test::ReadOutcome>> {
                co_return co_await (relayed(l, RelayLimits{10s, 10s}) && reader() && writer());
            }());
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().message(), "the relay did not end");
        ASSERT_TRUE(at_reader.failure.has_value())
            << "the peer read a clean end after " << at_reader.bytes.size() << " bytes";
        EXPECT_NE(at_reader.failure->kind(), IoErrorKind::Cancelled) << at_reader.failure->message();
        EXPECT_LE(at_reader.bytes.size(), c.server_resets ? payload.size() : 256u * 1024);
        EXPECT_TRUE(std::equal(at_reader.bytes.begin(), at_reader.bytes.end(), payload.begin()));
    }
}

// A link cut by a stop of the core (its task cancelled from outside, as a stop, a reload's tear-down
// or the runtime's end cancels it) in the middle of a download, run as the core runs links (relay_link,
// through relayed), ends both of its connections abortively:
// the client reads what reached it and then a reset, never a clean end that would pass the cut download
// off as whole, and the server's side is reset too.
TEST_P(RelayStreams, AStopMidTransferResetsBothPeers) {
    Link l = link();
    const std::vector<std::uint8_t> chunk(16 * 1024, 'm');
    async::Notify halfway(io_.get_executor());
    async::Notify ended(io_.get_executor());
    std::optional<RelayResult> result;
    std::optional<std::string> threw;  // what the relay threw instead of ending with a result
    asio::cancellation_signal stop;
    asio::co_spawn(io_, relayed(l, RelayLimits{10s, 10s}),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, RelayResult r) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               threw = x.what();
                           } catch (...) {
                               threw = "an exception of no standard type";
                           }
                       }
                       result = std::move(r);
                       ended.notify();
                   }));
    // Sends until its writes fail (a memory pair takes 8 MiB at once; it then reads for its failure).
    auto server = [&]() -> asio::awaitable<std::optional<IoError>> {
        try {
            for (int i = 0; i < 512; ++i) co_await l.server->write_all(chunk);
        } catch (const IoError& e) {
            co_return e;
        }
        co_return (co_await test::read_to_end_or_failure(*l.server)).failure;
    };
    auto client = [&]() -> asio::awaitable<test::ReadOutcome> {
        test::ReadOutcome out;
        std::vector<std::uint8_t> buf(16 * 1024);
        for (;;) {
            try {
                const std::size_t n = co_await l.client->read(buf);
                if (n == 0) break;
                out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            } catch (const IoError& e) {
                out.failure = e;
                break;
            }
            if (out.bytes.size() >= 256 * 1024) halfway.notify();
        }
        co_return out;
    };
    auto stopper = [&]() -> asio::awaitable<int> {
        co_await halfway.wait();
        stop.emit(asio::cancellation_type::terminal);
        if (!result) co_await ended.wait();
        co_return 0;
    };
    auto [at_server, at_client, unused] =
        run_coro(io_, [&]() -> asio::awaitable<std::tuple<std::optional<IoError>, test::ReadOutcome, int>> {
            co_return co_await (server() && client() && stopper());
        }());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(threw) << "the relay threw: " << *threw;
    ASSERT_FALSE(result->has_value()) << "the link ended well";
    EXPECT_EQ(result->error().kind(), IoErrorKind::Cancelled) << result->error().message();
    ASSERT_TRUE(at_client.failure.has_value())
        << "the client read a clean end after " << at_client.bytes.size() << " bytes";
    EXPECT_NE(at_client.failure->kind(), IoErrorKind::Cancelled) << at_client.failure->message();
    EXPECT_TRUE(std::all_of(at_client.bytes.begin(), at_client.bytes.end(), [](std::uint8_t b) { return b == 'm'; }));
    ASSERT_TRUE(at_server.has_value());
    EXPECT_NE(at_server->kind(), IoErrorKind::Cancelled) << at_server->message();
}

// ---- the uplink's write limit -----------------------------------------------------------------------

constexpr auto kWriteLimit = 200ms;
constexpr RelayLimits kWriteLimited{10s, 10s, kWriteLimit};

// The outbound path of a slow server: our socket holds 512 KiB, the server's 32 KiB, so that a writer
// waits for the server, and each read of the server opens its window at once (with a larger buffer
// the system holds back the news of a small read, and the sender learns of the room only when it next
// probes, a few hundred milliseconds later); a memory pair holds 64 KiB.
test::PeerOptions slow_path() {
    test::PeerOptions o;
    o.buffers.send = 256 * 1024;  // the system doubles both
    o.buffers.receive = 16 * 1024;
    o.memory_capacity = 64 * 1024;
    return o;
}

// A server that reads slowly but steadily (16 KiB every 30 ms, well below what one write of the relay
// carries within the limit) keeps the upload going: a writer that takes bytes is never cut, however long
// each of its write calls takes (a WebSocket message, a TLS chunk, a plain socket that wakes its writer
// only once a third of its buffer has drained). What moves is read at the socket.
TEST_P(RelayStreams, AWriterThatTakesBytesSlowlyButSteadilyIsNeverCut) {
    constexpr std::size_t kTotal = 1280 * 1024;
    const std::vector<std::uint8_t> chunk(64 * 1024, 'u');
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Link l = link(slow_path());
        test::SteadyReader reader;
        auto client = [&]() -> asio::awaitable<std::size_t> {
            try {
                for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) co_await l.client->write_all(chunk);
                co_await l.client->shutdown();
                co_return (co_await read_to_end(*l.client)).size();
            } catch (const IoError&) {
                co_return 0;  // the relay failed: its result tells
            }
        };
        auto [result, at_client, unused] =
            run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, std::size_t, int>> {
                co_return co_await (relayed(l, kWriteLimited) && client() &&
                                    test::read_steadily(*l.server, reader, kTotal, 16 * 1024, 30ms));
            }());
        if (!result && result.error().message() == "uplink write timed out" && reader.most_late >= kWriteLimit / 2 &&
            attempt < 3) {
            continue;  // the machine held the server back: it did stop reading for a while
        }
        ASSERT_TRUE(result.has_value())
            << result.error().message() << " (the server's timers fired "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reader.most_late).count() << " ms late at most)";
        EXPECT_EQ(*result, (RelayTotals{kTotal, 0}));
        EXPECT_EQ(reader.got, kTotal);
        EXPECT_EQ(at_client, 0u);
        break;
    }
}

// A server that stops reading: once every buffer on the way is full, nothing moves, and the link ends
// with "uplink write timed out" (the client's end could not reach the relay through a full window).
TEST_P(RelayStreams, AWriterThatTakesNothingEndsTheLink) {
    Link l = link(slow_path());
    const std::vector<std::uint8_t> chunk(64 * 1024, 'u');
    auto client = [&]() -> asio::awaitable<int> {
        try {
            for (;;) co_await l.client->write_all(chunk);
        } catch (const IoError&) {
            // the relay ended and its side went
        }
        co_return 0;
    };
    auto [result, unused] = run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, int>> {
        co_return co_await (relayed(l, kWriteLimited) && client());
    }());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(result.error().message(), "uplink write timed out");
}

// The limit watches the writer's flush and shutdown as it watches its writes.
TEST_P(RelayStreams, AFlushOrShutdownThatNeverEndsEndsTheLink) {
    for (const auto at : {Stuck::At::Flush, Stuck::At::Shutdown}) {
        SCOPED_TRACE(at == Stuck::At::Flush ? "flush" : "shutdown");
        Link l = link();
        l.rhs = std::make_unique<Stuck>(std::move(l.rhs), at, io_.get_executor());
        const auto request = bytes_of("request");
        auto client = [&]() -> asio::awaitable<int> {
            co_await l.client->write_all(request);
            co_await l.client->shutdown();
            co_return 0;
        };
        auto [result, unused] = run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, int>> {
            co_return co_await (relayed(l, kWriteLimited) && client());
        }());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "uplink write timed out");
    }
}

// A direction whose reader can tell when bytes arrive (a socket, a flow of the packet stack, and the
// framed and enciphered streams over one) holds no buffer once it has passed a burst on and waits for
// the next bytes; the bursts go through whole and the sender's end ends the copy. Both directions: the
// uplink reads the inbound (on the TUN road, the flow), the downlink the outbound of the kind under
// test. A memory pair cannot tell: it keeps its block.
TEST_P(RelayStreams, ADirectionWaitingForItsReaderHoldsNoBuffer) {
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "the uplink, reading the inbound" : "the downlink, reading the outbound");
        Link l = link();
        ProxyStream& reader = upload ? *l.lhs : *l.rhs;
        ProxyStream& writer = upload ? *l.rhs : *l.lhs;
        ProxyStream& sender = upload ? *l.client : *l.server;
        ProxyStream& receiver = upload ? *l.server : *l.client;
        CopyBuffer state(2048);
        std::optional<std::uint64_t> copied;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { copied = co_await copy_buffered(state, reader, writer); },
            asio::detached);
        std::vector<std::uint8_t> sent;
        for (int burst = 0; burst < 2; ++burst) {
            SCOPED_TRACE("after burst " + std::to_string(burst + 1));
            const std::vector<std::uint8_t> data(300 * 1024, static_cast<std::uint8_t>('a' + burst));
            sent.insert(sent.end(), data.begin(), data.end());
            auto got = run_coro(io_, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
                std::vector<std::uint8_t> in(data.size());
                co_await (sender.write_all(data) && receiver.read_exact(in));
                co_return in;
            }());
            EXPECT_EQ(got, data);
            if (GetParam() == StreamKind::Memory) continue;
            EXPECT_TRUE(test::run_until(io_, [&] { return state.buf == nullptr; })) << "holds " << state.capacity;
        }
        run_coro(io_, sender.shutdown());
        EXPECT_TRUE(test::run_until(io_, [&] { return copied.has_value(); }));
        EXPECT_EQ(copied, sent.size());
    }
}

// ---- the answer after a long delivery ---------------------------------------------------------------

// A request-then-answer exchange whose first half takes its peer longer to take than the other
// direction's idle limit: the answer that follows is relayed whole, and the link ends well. Either the
// client uploads and ends, the server reads slowly but steadily and then answers; or the server sends
// and ends, the client reads slowly and then replies. No direction is judged idle for the time its
// partner's peer was still taking bytes: the other direction's limit runs from the end of that
// delivery. (A memory pair cannot tell when its peer took bytes: what was written counts as delivered.
// A WebSocket has no half-close: its peer answers nothing after an end.)
TEST_P(RelayStreams, TheAnswerAfterADeliveryLongerThanTheOtherLimitIsRelayedWhole) {
    if (GetParam() == StreamKind::WebSocket || GetParam() == StreamKind::Memory) return;
    struct Case {
        const char* name;
        bool upload;  // the client uploads and the server answers; else the server sends and the client replies
    };
    const Case cases[] = {
        {"an upload read slowly, then the server's answer", true},
        {"a download read slowly, then the client's reply", false},
    };
    // The slow peer's socket holds 32 KiB, the relay's side toward it some 400 KiB: after the sender's
    // end the relay waits for its peer to take those for some 3 s, three times the limit below.
    constexpr auto kLimit = 1s;
    constexpr std::size_t kBulk = 512 * 1024;
    const std::vector<std::uint8_t> bulk(kBulk, 'q');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = bytes_of(c.upload ? "got 524288" : "thanks");
        test::PeerOptions out = c.upload ? peer_reads_little() : test::PeerOptions{};
        Link l = c.upload ? link(out) : link(out, kClientReadsLittle);
        AnyStream& sender = c.upload ? l.client : l.server;
        AnyStream& slow = c.upload ? l.server : l.client;
        test::SteadyReader reader;
        reader.shuts = false;
        auto send = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            co_await sender->write_all(bulk);
            co_await sender->shutdown();
            co_return co_await read_to_end(*sender);
        };
        auto take_then_answer = [&]() -> asio::awaitable<int> {
            co_await test::read_steadily(*slow, reader, kBulk + 1, 8 * 1024, 50ms);
            try {
                co_await slow->write_all(answer);
                co_await slow->shutdown();
            } catch (const IoError&) {
                // the link had ended: the sender's side tells what it missed
            }
            co_return 0;
        };
        const RelayLimits limits = c.upload ? RelayLimits{10s, kLimit} : RelayLimits{kLimit, 10s};
        auto [result, at_sender, unused] =
            run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, std::vector<std::uint8_t>, int>> {
                co_return co_await (relayed(l, limits) && send() && take_then_answer());
            }());
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(reader.got, kBulk);
        EXPECT_EQ(at_sender, answer);
        EXPECT_EQ(*result, c.upload ? (RelayTotals{kBulk, answer.size()}) : (RelayTotals{answer.size(), kBulk}));
    }
}

// ---- a delivery ends on news of its peer ----------------------------------------------------------

// A link whose server takes the upload only once the relay has shut its side toward it (the relay then
// delivers: the server has yet to acknowledge the last bytes) ends on the news of that acknowledgement,
// not at its idle clock's next look (up to a second later): the relay's wait for news passes through
// every layer of its stream down to the socket, where a probe sees it. On every kind whose transport can
// wait for that news; a memory pair has none.
TEST_P(RelayStreams, ADeliveryEndsOnTheNewsOfItsPeer) {
    if (GetParam() == StreamKind::Memory) return;
    auto log = std::make_shared<test::ProbeLog>();
    async::Notify delivering(io_.get_executor());
    log->on_delivered = [&delivering](const std::expected<bool, IoError>& taken) {
        if (taken && !*taken) delivering.notify();  // the relay has shut its side and looked
    };
    test::PeerOptions options = peer_reads_little();
    options.wrap_tcp = [log](AnyStream tcp) { return test::probe_over(std::move(tcp), log); };
    Link l = link(options);
    const std::vector<std::uint8_t> bulk(kUnread, 'b');
    auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await l.client->write_all(bulk);
        co_await l.client->shutdown();
        co_return co_await read_to_end(*l.client);
    };
    auto server = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await delivering.wait();
        std::vector<std::uint8_t> got(bulk.size());
        co_await l.server->read_exact(got);
        co_await l.server->shutdown();
        co_return got;
    };
    auto run = [&]() -> asio::awaitable<RelayResult> {
        auto r = co_await relayed(l, RelayLimits{1h, 1h});
        delivering.notify();  // a relay that ended without delivering wakes the server
        co_return r;
    };
    auto [result, at_client, at_server] = run_coro(
        io_, [&]() -> asio::awaitable<std::tuple<RelayResult, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
            co_return co_await (run() && client() && server());
        }());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, (RelayTotals{bulk.size(), 0}));
    EXPECT_EQ(at_server, bulk);
    EXPECT_TRUE(at_client.empty());
    EXPECT_GT((*log)[test::Query::WaitDelivery], 0u) << "the relay never waited for news of its peer";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayStreams,
                         ::testing::Values(StreamKind::Plain, StreamKind::WebSocket, StreamKind::Tls,
                                           StreamKind::Memory, StreamKind::TunFlow),
                         [](const auto& info) { return std::string(test::name_of(info.param)); });

}  // namespace
}  // namespace tarn::io
