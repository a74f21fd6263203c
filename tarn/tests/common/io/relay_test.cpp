#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::read_to_end;
using test::run_coro;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// A proxied connection over loopback TCP: client <-> lhs | relay | rhs <-> server.
struct TcpLink {
    explicit TcpLink(asio::io_context& io) {
        auto [c, l] = test::connected_tcp_pair(io);
        auto [r, s] = test::connected_tcp_pair(io);
        client = make_tcp_stream(std::move(c));
        lhs = make_tcp_stream(std::move(l));
        rhs = make_tcp_stream(std::move(r));
        server = make_tcp_stream(std::move(s));
    }
    // The relay, after which the proxy drops both of its streams (as the dispatcher does).
    asio::awaitable<RelayTotals> relay(std::chrono::milliseconds up, std::chrono::milliseconds down,
                                       std::size_t size = 2048) {
        auto t = co_await copy_bidirectional(*lhs, *rhs, size, up, down);
        lhs.reset();
        rhs.reset();
        co_return t;
    }
    AnyStream client, lhs, rhs, server;
};

TEST(Relay, RequestThenAnswerWithHalfCloses) {
    asio::io_context io;
    TcpLink link(io);
    const auto request = random_bytes(1000, 1);
    const auto answer = random_bytes(300000, 2);
    auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await link.client->write_all(request);
        co_await link.client->shutdown();
        co_return co_await read_to_end(*link.client);
    };
    auto server = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto got = co_await read_to_end(*link.server);  // the relay passed the client's end on
        co_await link.server->write_all(answer);
        co_await link.server->shutdown();
        co_return got;
    };
    auto [totals, at_client, at_server] = run_coro(
        io, [&]() -> asio::awaitable<std::tuple<RelayTotals, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
            co_return co_await (link.relay(10s, 10s) && client() && server());
        }());
    EXPECT_EQ(totals, (RelayTotals{1000, 300000}));
    EXPECT_EQ(at_server, request);
    EXPECT_EQ(at_client, answer);
}

// After the client's end, the downlink timeout is an idle limit: a server that keeps sending (each pause
// well below the limit, the whole transfer well above it) is never cut, and one that falls silent without
// an end is cut once the limit has passed since its last bytes. Either way the client gets every byte
// the server sent, then the end.
TEST(Relay, AfterTheClientsEndTheDownlinkIsCutOnlyWhenIdle) {
    struct Case {
        const char* name;
        bool keeps_sending;  // until the transfer has outlasted the limit, then it ends; else it sends a
                             // few chunks and falls silent, keeping its side open
    };
    const Case cases[] = {
        {"a transfer longer than the limit arrives whole", true},
        {"a server silent after sending is cut", false},
    };
    // A pause between two chunks must stay below the limit even when a loaded machine runs the loop
    // late: the limit is a hundred pauses. How long the transfer lasts is measured, not assumed.
    constexpr auto kLimit = 1s;
    constexpr auto kPause = 10ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        TcpLink link(io);
        const std::vector<std::uint8_t> req = {'r', 'e', 'q'};
        auto client = [&]() -> asio::awaitable<std::size_t> {
            co_await link.client->write_all(req);
            co_await link.client->shutdown();
            co_return (co_await read_to_end(*link.client)).size();
        };
        const auto chunk = random_bytes(1000, 3);
        std::size_t sent = 0;
        auto server = [&]() -> asio::awaitable<int> {
            co_await read_to_end(*link.server);  // the client's end has reached the server
            const auto start = std::chrono::steady_clock::now();
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; c.keeps_sending ? std::chrono::steady_clock::now() - start < 2 * kLimit : i < 5; ++i) {
                co_await link.server->write_all(chunk);
                sent += chunk.size();
                pause.expires_after(kPause);
                co_await pause.async_wait(asio::use_awaitable);
            }
            if (c.keeps_sending) co_await link.server->shutdown();  // else its side stays open, silent
            co_return 0;
        };
        auto [totals, received, unused] =
            run_coro(io, [&]() -> asio::awaitable<std::tuple<RelayTotals, std::size_t, int>> {
                co_return co_await (link.relay(10s, kLimit) && client() && server());
            }());
        EXPECT_EQ(totals, (RelayTotals{3, sent}));
        EXPECT_EQ(received, sent);
    }
}

TEST(Relay, StalledPeersAreCutAfterTheirTimeouts) {
    struct Case {
        const char* name;
        std::chrono::milliseconds up, down;
        bool client_closes;  // else the server answers and closes first while the client stays silent
    };
    const Case cases[] = {
        {"server silent after the client closed", 10s, 20ms, true},
        {"client silent after the server closed", 20ms, 10s, false},
        {"both timeouts zero", 0ms, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        TcpLink link(io);
        const std::vector<std::uint8_t> hello = {'h', 'i'};
        const std::vector<std::uint8_t> answer = {'o', 'k', '!'};
        auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            if (c.client_closes) {
                co_await link.client->shutdown();
            } else {
                co_await link.client->write_all(hello);
            }
            co_return co_await read_to_end(*link.client);  // the end comes from the relay's shutdown
        };
        auto server = [&]() -> asio::awaitable<int> {
            if (!c.client_closes) {
                std::vector<std::uint8_t> got(hello.size());
                co_await link.server->read_exact(got);
                co_await link.server->write_all(answer);
                co_await link.server->shutdown();
            }
            co_return 0;  // otherwise: stays open and silent
        };
        auto [totals, at_client, unused] =
            run_coro(io, [&]() -> asio::awaitable<std::tuple<RelayTotals, std::vector<std::uint8_t>, int>> {
                co_return co_await (link.relay(c.up, c.down) && client() && server());
            }());
        if (c.client_closes) {
            EXPECT_EQ(totals, (RelayTotals{0, 0}));
            EXPECT_TRUE(at_client.empty());
        } else {
            EXPECT_EQ(totals, (RelayTotals{2, 3}));
            EXPECT_EQ(at_client, answer);
        }
    }
}

TEST(Relay, DataArrivesIntactBothWaysAtOnce) {
    struct Case {
        const char* name;
        std::size_t buffer;
        std::size_t read_chunk, write_chunk;  // memory streams only
        bool tcp;
    };
    const Case cases[] = {
        {"tcp, 2 KiB buffers", 2048, 0, 0, true},
        {"tcp, 16 KiB buffers", 16384, 0, 0, true},
        {"tcp, 1-byte buffers", 1, 0, 0, true},
        {"memory, split reads and writes", 2048, 7, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const std::size_t n = c.buffer == 1 ? 20000 : 1 << 20;
        const auto up = random_bytes(n, 4);
        const auto down = random_bytes(n + 17, 5);
        AnyStream client, lhs, rhs, server;
        if (c.tcp) {
            TcpLink link(io);
            client = std::move(link.client), lhs = std::move(link.lhs);
            rhs = std::move(link.rhs), server = std::move(link.server);
        } else {
            test::MemoryStreamOptions o;
            o.read_chunk = c.read_chunk;
            o.write_chunk = c.write_chunk;
            auto in = test::memory_stream_pair(io.get_executor(), o, o);
            auto out = test::memory_stream_pair(io.get_executor(), o, o);
            client = std::move(in.a), lhs = std::move(in.b), rhs = std::move(out.a), server = std::move(out.b);
        }
        auto side = [](ProxyStream& s,
                       const std::vector<std::uint8_t>& data) -> asio::awaitable<std::vector<std::uint8_t>> {
            auto [unused, got] = co_await ([&]() -> asio::awaitable<int> {
                co_await s.write_all(data);
                co_await s.shutdown();
                co_return 0;
            }() && read_to_end(s));
            co_return got;
        };
        auto [totals, at_client, at_server] = run_coro(
            io,
            [&]() -> asio::awaitable<std::tuple<RelayTotals, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
                co_return co_await (copy_bidirectional(*lhs, *rhs, c.buffer, 10s, 10s) && side(*client, up) &&
                                    side(*server, down));
            }());
        EXPECT_EQ(totals, (RelayTotals{up.size(), down.size()}));
        EXPECT_TRUE(at_server == up);
        EXPECT_TRUE(at_client == down);
    }
}

TEST(Relay, AnErrorEndsTheRelayWithoutShuttingTheOtherSide) {
    struct Case {
        const char* name;
        test::MemoryStreamOptions outbound;
        IoErrorKind kind;
        std::string text;
    };
    test::MemoryStreamOptions reset;
    reset.fail_read_after = 0;
    reset.error = IoError(IoErrorKind::ConnectionReset, "connection reset by peer");
    test::MemoryStreamOptions write_zero;
    write_zero.write_zero = true;
    const Case cases[] = {
        {"outbound reset", reset, IoErrorKind::ConnectionReset, "connection reset by peer"},
        {"outbound takes zero bytes", write_zero, IoErrorKind::WriteZero, "write zero byte into writer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto in = test::memory_stream_pair(io.get_executor());
        auto out = test::memory_stream_pair(io.get_executor(), c.outbound);
        const std::vector<std::uint8_t> data = {1, 2, 3};
        try {
            run_coro(io, [&]() -> asio::awaitable<void> {
                co_await in.a->write_all(data);
                co_await copy_bidirectional(*in.b, *out.a, 2048, 10s, 10s);
            }());
            ADD_FAILURE() << "the relay did not fail";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.text);
        }
        EXPECT_EQ(in.probe_b->shutdowns, 0u);
        EXPECT_EQ(out.probe_a->shutdowns, 0u);
    }
}

// A stream that passes everything through but hides its socket, as a protocol stream does: the relay
// then runs its buffered path.
class Opaque : public ProxyStream {
public:
    explicit Opaque(AnyStream inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::size_t> read(MutableBytes buf) override { co_return co_await inner_->read(buf); }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return co_await inner_->write(buf); }
    asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

private:
    AnyStream inner_;
};

// A writer whose peer's news never comes, although its peer took everything: the relay's own reading
// of the peer finds that out, and the link ends then. The wait for news that was still out is ended with
// it, not awaited, and nothing of the relay is looked at after its result. (The relay used to wait for
// that news, and when it came it looked at the direction again after the link had ended.)
TEST(Relay, AReadingThatFindsThePeerDoneEndsTheWaitForItsNews) {
    class SilentPeer final : public Opaque {
    public:
        using Opaque::Opaque;
        std::optional<std::uint64_t> write_mark() noexcept override { return 1; }
        // Not yet at the first look, everything at every later one.
        std::expected<bool, IoError> delivered(std::uint64_t) override { return looks_++ > 0; }
        bool waits_delivery() const noexcept override { return true; }
        asio::awaitable<void> wait_delivery() override {
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            ++waits_;
            co_await never.async_wait(asio::use_awaitable);
        }
        int looks_ = 0;
        int waits_ = 0;
    };
    asio::io_context io;
    auto in = test::memory_stream_pair(io.get_executor());
    auto out = test::memory_stream_pair(io.get_executor());
    auto lhs = std::make_unique<SilentPeer>(std::move(in.b));
    SilentPeer& peer = *lhs;
    const std::vector<std::uint8_t> answer(100, 'a');
    auto totals = run_coro(
        io,
        [&]() -> asio::awaitable<RelayTotals> {
            co_await in.a->shutdown();
            co_await out.b->write_all(answer);
            co_await out.b->shutdown();
            co_return co_await copy_bidirectional(*lhs, *out.a, 2048, 10s, 10s);
        }(),
        10s);
    EXPECT_EQ(totals, (RelayTotals{0, answer.size()}));
    EXPECT_GE(peer.looks_, 2);
    EXPECT_EQ(peer.waits_, 1);
}

// A server that stops reading: the client fills every buffer on the way and leaves. Its end cannot
// reach the relay (the relay's receive window is full), so only the limit on the blocked uplink write
// ends the link, with "uplink write timed out". A server that reads slowly but keeps reading is no
// stalled one: its link goes on to the end.
TEST(Relay, AnUplinkWriteThatWaitsTooLongEndsTheLink) {
    struct Case {
        const char* name;
        bool plain;          // both streams plain sockets (else the outbound hides its socket)
        bool server_reads;   // slowly: 512 KiB every 10 ms, the whole transfer longer than the limit
        bool client_resets;  // else it closes normally
    };
    const Case cases[] = {
        {"plain sockets, client closes", true, false, false},    {"plain sockets, client resets", true, false, true},
        {"protocol stream, client closes", false, false, false}, {"plain sockets, slow server", true, true, false},
        {"protocol stream, slow server", false, true, false},
    };
    // A stalled server is cut soon. A slow one pauses 10 ms between reads, which must stay below the
    // limit even when a loaded machine runs the loop late: its limit is a hundred pauses, and its
    // client writes until the transfer has outlasted that limit (measured, not assumed).
    constexpr auto kStalledLimit = 300ms;
    constexpr auto kSlowLimit = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        TcpLink link(io);
        if (!c.plain) link.rhs = std::make_unique<Opaque>(std::move(link.rhs));
        const auto limit = c.server_reads ? std::chrono::milliseconds(kSlowLimit) : kStalledLimit;
        const auto chunk = random_bytes(65536, 7);
        std::size_t sent = 0;
        auto client = [&]() -> asio::awaitable<void> {
            if (c.server_reads) {
                const auto start = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - start < 2 * limit) {
                    co_await link.client->write_all(chunk);
                    sent += chunk.size();
                }
                co_await link.client->shutdown();
                co_await read_to_end(*link.client);
                co_return;
            }
            // Writes until every buffer on the way is full, then leaves. Full means that two writes in a
            // row waited half a second each: on a loaded machine a loop run late can make one write wait
            // that long while the relay still moves bytes, and a client leaving then might not yet have
            // filled the server's side, so that its end would reach the relay after all.
            for (int waited = 0; waited < 2;) {
                auto w = co_await async::with_timeout(
                    [&]() -> asio::awaitable<bool> {
                        co_await link.client->write_all(chunk);
                        co_return true;
                    }(),
                    500ms);
                waited = w ? 0 : waited + 1;
            }
            if (c.client_resets) test::set_linger_zero(link.client->plain_tcp()->socket());
            link.client.reset();
        };
        std::size_t server_got = 0;
        auto server = [&]() -> asio::awaitable<void> {
            if (!c.server_reads) co_return;  // stays open, reads nothing
            asio::steady_timer pause(co_await asio::this_coro::executor);
            std::vector<std::uint8_t> buf(512 * 1024);
            for (;;) {
                const std::size_t n = co_await link.server->read(buf);
                if (n == 0) break;
                server_got += n;
                pause.expires_after(10ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_await link.server->shutdown();
        };
        auto relayed = [&]() -> asio::awaitable<RelayResult> {
            co_return co_await relay(*link.lhs, *link.rhs, 2048, RelayLimits{10s, 10s, limit});
        };
        // Before the limit existed, the relay of a stalled server never ended.
        auto r = run_coro(
            io, async::with_timeout(
                    [&]() -> asio::awaitable<RelayResult> { co_return co_await (relayed() && client() && server()); }(),
                    30s));
        ASSERT_TRUE(r.has_value()) << "the relay did not end";
        if (c.server_reads) {
            ASSERT_TRUE(r->has_value()) << r->error().message();
            EXPECT_EQ((*r)->uplink, sent);
            EXPECT_EQ(server_got, sent);
        } else {
            ASSERT_FALSE(r->has_value());
            EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
            EXPECT_EQ(r->error().message(), "uplink write timed out");
        }
    }
}

TEST(Relay, CancellingItLeavesTheStreamsAsTheyAre) {
    asio::io_context io;
    auto in = test::memory_stream_pair(io.get_executor());
    auto out = test::memory_stream_pair(io.get_executor());
    auto r = run_coro(io, async::with_timeout(
                              [&]() -> asio::awaitable<int> {
                                  co_await copy_bidirectional(*in.b, *out.a, 2048, 10s, 10s);
                                  co_return 0;
                              }(),
                              5ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(in.probe_b->shutdowns, 0u);
    EXPECT_EQ(out.probe_a->shutdowns, 0u);
    // Nothing was lost: a byte sent now is still read on the inbound side.
    auto got = run_coro(io, [&]() -> asio::awaitable<std::uint8_t> {
        std::uint8_t b = 9;
        co_await in.a->write_all(ConstBytes(&b, 1));
        std::uint8_t x = 0;
        co_await in.b->read_exact(MutableBytes(&x, 1));
        co_return x;
    }());
    EXPECT_EQ(got, 9);
}

}  // namespace
}  // namespace tarn::io
