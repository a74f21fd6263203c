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
#include <optional>
#include <string>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "peer_ends.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/steady_reader.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::run_coro;
using test::bytes_of;
using test::read_to_end;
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
            test::MemoryStreamOptions client_end;
            client_end.capacity = options.memory_capacity;
            auto in = test::memory_stream_pair(io_.get_executor(), client_end);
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

INSTANTIATE_TEST_SUITE_P(Kinds, RelayStreams,
                         ::testing::Values(StreamKind::Plain, StreamKind::WebSocket, StreamKind::Tls,
                                           StreamKind::Memory),
                         [](const auto& info) { return std::string(test::name_of(info.param)); });

}  // namespace
}  // namespace tarn::io
