// The relay's ends on every kind of outbound stream a link meets: a plain TCP socket, a framed stream
// over a socket (WebSocket), TLS, and a memory pair (no socket at all). The inbound side is a plain TCP
// socket (both sides are memory streams for the memory kind).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "peer_ends.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::run_coro;
using test::StreamKind;

// What a test waits for at most before it calls the relay hung (the relay's own limits are far shorter
// wherever it is meant to end by itself).
constexpr auto kHung = 30s;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

asio::awaitable<std::vector<std::uint8_t>> read_to_end(ProxyStream& s) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        const std::size_t n = co_await s.read(buf);
        if (n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// A proxied connection: client <-> lhs | relay | rhs <-> server, rhs of the kind under test.
struct Link {
    AnyStream client, lhs, rhs, server;
    asio::ip::tcp::socket* server_socket = nullptr;  // under the server's end; null for memory
};

class RelayStreams : public ::testing::TestWithParam<StreamKind> {
protected:
    static void SetUpTestSuite() {
        if (test::have_openssl()) pki_ = new test::TestPki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        if (GetParam() == StreamKind::Tls && pki_ == nullptr) TARN_SKIP_MISSING("openssl is not installed");
    }

    Link link(test::PeerOptions options = {}) {
        Link l;
        if (pki_ != nullptr) {
            options.ca = pki_->file("ca.pem");
            options.chain = pki_->file("chain.pem");
            options.key = pki_->file("server.key");
        }
        if (GetParam() == StreamKind::Memory) {
            auto in = test::memory_stream_pair(io_.get_executor());
            l.client = std::move(in.a);
            l.lhs = std::move(in.b);
        } else {
            auto [c, s] = test::connected_tcp_pair(io_);
            l.client = make_tcp_stream(std::move(c));
            l.lhs = make_tcp_stream(std::move(s));
        }
        auto out = run_coro(io_, test::peer_pair(GetParam(), io_, options));
        l.rhs = std::move(out.near);
        l.server = std::move(out.far);
        l.server_socket = out.far_socket;
        return l;
    }

    // The relay as the dispatcher runs it, guarded against a hang; the proxy drops both of its streams
    // when it ends.
    static asio::awaitable<RelayResult> relayed(Link& l, RelayLimits limits, std::size_t size = 2048) {
        auto r = co_await async::with_timeout(relay(*l.lhs, *l.rhs, size, limits), kHung);
        l.lhs.reset();
        l.rhs.reset();
        if (!r) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "the relay did not end"));
        co_return std::move(*r);
    }

    asio::io_context io_;
    SigpipeBlock sigpipe_;
    static test::TestPki* pki_;
};

test::TestPki* RelayStreams::pki_ = nullptr;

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
// everything and the end, and whatever it sends afterwards goes to a peer that has gone. Over a socket
// the peer's system answers those bytes (or TLS's close_notify) with a reset, so the relay's shutdown
// toward it fails; that peer's end was read, nothing the link carried was lost, and the link ends as a
// finished one with its counts.
TEST_P(RelayStreams, APeerThatClosesRightAfterItsLastBytesEndsTheLinkWithItsCounts) {
    const auto request = bytes_of("GET");
    const std::vector<std::uint8_t> answer(1200, 'a');
    // Bytes the client sends once it has the end, which the system takes for a peer that has gone. (A
    // WebSocket or a memory pair knows that its peer has ended and refuses a write: those bytes would
    // be lost, and the link would fail rightly.)
    const bool bytes_after = GetParam() == StreamKind::Plain || GetParam() == StreamKind::Tls;
    const auto after = bytes_after ? bytes_of("bye") : std::vector<std::uint8_t>{};
    Link l = link();
    auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await l.client->write_all(request);
        auto got = co_await read_to_end(*l.client);
        co_await l.client->write_all(after);
        co_await l.client->shutdown();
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
    auto [result, at_client, unused] =
        run_coro(io_, [&]() -> asio::awaitable<std::tuple<RelayResult, std::vector<std::uint8_t>, int>> {
            co_return co_await (relayed(l, RelayLimits{10s, 10s}) && client() && server());
        }());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, (RelayTotals{request.size() + after.size(), answer.size()}));
    EXPECT_EQ(at_client, answer);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayStreams,
                         ::testing::Values(StreamKind::Plain, StreamKind::WebSocket, StreamKind::Tls,
                                           StreamKind::Memory),
                         [](const auto& info) { return std::string(test::name_of(info.param)); });

}  // namespace
}  // namespace tarn::io
