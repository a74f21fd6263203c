/*
 * Tests for StatManager, which wraps outbound streams and datagrams so that every link gets an
 * entry holding its session, its byte counts and two completion flags. The counting wrappers write
 * into the entry, while snapshot reads the entries and cleanup drops those whose sending and
 * receiving have both ended. The tests drive traffic through memory streams, real TCP sockets or a
 * scripted datagram. They then check the counts and flags and decide when an entry may leave the
 * list. Further tests cover the periodic cleanup task, driven by a hand-fed clock, and the unit
 * choice of format_byte_count.
 */
#include "app/stat_manager/stat_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "common/async/channel.hpp"
#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::run_coro;

// run_coro or an earlier poll may have left the context stopped, so restart comes first. Polling
// then runs every ready handler without blocking on anything still waiting.
void settle(asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
}

// The tag is the only field set, and the tests use it to tell entries apart in a snapshot.
Session tagged(std::string tag) {
    Session s;
    s.inbound_tag = std::move(tag);
    return s;
}

// The tags come out in snapshot order, which lets a test see how cleanup rearranges the list.
std::vector<std::string> tags(const StatManager& sm) {
    std::vector<std::string> out;
    for (const auto& c : sm.snapshot()) out.push_back(c.sess.inbound_tag);
    return out;
}

TEST(CountingStream, ALinkThroughTheRelayIsCountedAndCleanedUp) {
    asio::io_context io;
    StatManager sm;
    auto in = test::memory_stream_pair(io.get_executor());
    auto out = test::memory_stream_pair(io.get_executor());
    AnyStream rhs = sm.stat_stream(std::move(out.a), tagged("link"));
    const std::vector<std::uint8_t> up(100, 1), down(300, 2);
    // Both directions and both shutdowns are queued in the memory streams before the relay starts.
    // The copy can therefore read each side to its end, and the counted 100 up and 300 down must
    // match its totals.
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await in.a->write_all(up);
        co_await in.a->shutdown();
        co_await out.b->write_all(down);
        co_await out.b->shutdown();
        auto t = co_await io::copy_bidirectional(*in.b, *rhs, 2048, 10s, 10s);
        EXPECT_EQ(t, (io::RelayTotals{100, 300}));
    }());
    auto snap = sm.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].bytes_sent, 100u);
    EXPECT_EQ(snap[0].bytes_recvd, 300u);
    EXPECT_TRUE(snap[0].send_completed);  // the relay shut the outbound's write side
    EXPECT_TRUE(snap[0].recv_completed);  // the outbound reached its end
    // Both flags are set, so the single entry is dropped.
    sm.cleanup();
    EXPECT_EQ(sm.size(), 0u);
    // The stream keeps counting into cells that only it still holds.
    rhs.reset();
}

// On plain TCP sockets the relay moves the bytes itself (through a pipe once they flow): the counting
// stream still counts every byte each way and sees both ends, and both half-closes pass on.
TEST(CountingStream, ALinkOnPlainSocketsIsCountedWhenTheRelaySplices) {
    asio::io_context io;
    StatManager sm;
    auto [client_s, lhs_s] = test::connected_tcp_pair(io);
    auto [rhs_s, server_s] = test::connected_tcp_pair(io);
    AnyStream client = io::make_tcp_stream(std::move(client_s)), lhs = io::make_tcp_stream(std::move(lhs_s));
    AnyStream server = io::make_tcp_stream(std::move(server_s));
    AnyStream rhs = sm.stat_stream(io::make_tcp_stream(std::move(rhs_s)), tagged("plain"));
    // The counting wrapper must still expose the plain TCP socket, because that is what lets the
    // relay take the splice path this test is about.
    ASSERT_NE(rhs->plain_tcp(), nullptr);
    std::vector<std::uint8_t> up(700000), down(1500000);
    // The patterns wrap modulo 256 (for up, i = 37 gives 259, stored as 3), so a byte lost or
    // reordered anywhere in the relay makes the comparison fail.
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 13);
    // One side: sends its bytes, shuts its write side, then reads the other's to their end.
    auto side = [](ProxyStream& s, const std::vector<std::uint8_t>& out) -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await s.write_all(out);
        co_await s.shutdown();
        std::vector<std::uint8_t> got, buf(65536);
        for (;;) {
            const std::size_t n = co_await s.read(buf);
            if (n == 0) co_return got;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    auto [totals, at_client, at_server] = run_coro(
        io,
        [&]() -> asio::awaitable<std::tuple<io::RelayTotals, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
            // All three run at once: each side writes more than the relay's 2048-byte buffer and
            // the socket buffers hold, so a writer can finish only while the relay and the far
            // side keep reading. The && operator waits for all three and returns their results as
            // one tuple.
            co_return co_await (io::copy_bidirectional(*lhs, *rhs, 2048, 10s, 10s) && side(*client, up) &&
                                side(*server, down));
        }());
    EXPECT_EQ(totals, (io::RelayTotals{up.size(), down.size()}));
    EXPECT_EQ(at_server, up);
    EXPECT_EQ(at_client, down);
    auto snap = sm.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].bytes_sent, up.size());
    EXPECT_EQ(snap[0].bytes_recvd, down.size());
    EXPECT_TRUE(snap[0].send_completed);
    EXPECT_TRUE(snap[0].recv_completed);
}

TEST(CountingStream, FlagsFollowTheLinksLife) {
    asio::io_context io;
    StatManager sm;
    auto out = test::memory_stream_pair(io.get_executor());
    AnyStream rhs = sm.stat_stream(std::move(out.a), tagged("open"));
    // Neither flag is set yet, so cleanup keeps the entry.
    sm.cleanup();
    ASSERT_EQ(sm.size(), 1u);  // still open: kept
    EXPECT_FALSE(sm.snapshot()[0].recv_completed);
    EXPECT_FALSE(sm.snapshot()[0].send_completed);

    // The outbound closes first: receiving is complete, sending is not.
    run_coro(io, [&]() -> asio::awaitable<void> {
        // The far end's shutdown makes the wrapped read return 0, which is what marks receiving
        // complete.
        co_await out.b->shutdown();
        std::uint8_t b;
        EXPECT_EQ(co_await rhs->read(MutableBytes(&b, 1)), 0u);
    }());
    auto snap = sm.snapshot();
    EXPECT_TRUE(snap[0].recv_completed);
    EXPECT_FALSE(snap[0].send_completed);
    sm.cleanup();
    EXPECT_EQ(sm.size(), 1u);

    rhs.reset();  // torn down
    snap = sm.snapshot();
    EXPECT_TRUE(snap[0].send_completed);
    // Both flags are now set, so the entry goes.
    sm.cleanup();
    EXPECT_EQ(sm.size(), 0u);
}

TEST(CountingStream, FailuresAndEmptyWritesCountNothing) {
    asio::io_context io;
    StatManager sm;
    test::MemoryStreamOptions broken;
    // The first read fails and every write reports 0 bytes. A failed read must therefore leave
    // recv_completed unset, unlike a read that returns 0 at the stream's end.
    broken.fail_read_after = 0;
    broken.write_zero = true;
    auto out = test::memory_stream_pair(io.get_executor(), broken);
    AnyStream rhs = sm.stat_stream(std::move(out.a), tagged("x"));
    const std::vector<std::uint8_t> data = {1, 2, 3};
    run_coro(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await rhs->write(data), 0u);
        try {
            std::uint8_t b;
            co_await rhs->read(MutableBytes(&b, 1));
            ADD_FAILURE() << "no error";
        } catch (const IoError&) {
        }
    }());
    auto snap = sm.snapshot();
    EXPECT_EQ(snap[0].bytes_sent, 0u);
    EXPECT_EQ(snap[0].bytes_recvd, 0u);
    EXPECT_FALSE(snap[0].recv_completed);
    EXPECT_FALSE(snap[0].send_completed);
}

// An outbound datagram whose receive half hands out queued datagrams and whose send half records.
struct FakeDatagramState {
    // Queued datagrams are handed out front first, each with the sender address it reports.
    std::deque<std::pair<std::vector<std::uint8_t>, SocksAddr>> incoming;
    std::vector<std::pair<std::vector<std::uint8_t>, SocksAddr>> sent;
    // When set, every later send throws, standing in for a failing send half.
    bool send_fails = false;
};

class FakeDatagram final : public OutboundDatagram {
public:
    explicit FakeDatagram(std::shared_ptr<FakeDatagramState> s) : s_(std::move(s)) {}
    // Both halves share the state with the test, which keeps its own pointer to queue input and
    // inspect what was sent.
    OutboundDatagramHalves split() && override {
        struct Recv final : OutboundDatagramRecvHalf {
            std::shared_ptr<FakeDatagramState> s;
            asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
                // An empty queue is the way this fake makes a receive fail.
                if (s->incoming.empty()) throw IoError(IoErrorKind::ConnectionRefused, "refused");
                auto [payload, from] = std::move(s->incoming.front());
                s->incoming.pop_front();
                // A payload longer than the buffer is cut to fit: 40 bytes into a 512-byte buffer
                // gives n = 40.
                const std::size_t n = std::min(buf.size(), payload.size());
                std::copy_n(payload.begin(), n, buf.begin());
                co_return DatagramRecv{n, from};
            }
        };
        struct Send final : OutboundDatagramSendHalf {
            std::shared_ptr<FakeDatagramState> s;
            asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
                if (s->send_fails) throw IoError(IoErrorKind::Other, "send failed");
                s->sent.emplace_back(std::vector<std::uint8_t>(payload.begin(), payload.end()), target);
                co_return payload.size();
            }
            asio::awaitable<void> close() override { co_return; }
        };
        auto r = std::make_unique<Recv>();
        r->s = s_;
        auto w = std::make_unique<Send>();
        w->s = s_;
        return {std::move(r), std::move(w)};
    }

private:
    std::shared_ptr<FakeDatagramState> s_;
};

TEST(CountingDatagram, CountsPayloadsAndEachHalfSetsItsFlag) {
    asio::io_context io;
    StatManager sm;
    auto state = std::make_shared<FakeDatagramState>();
    const SocksAddr peer = *SocksAddr::try_from("10.0.0.1", 53);
    state->incoming.push_back({std::vector<std::uint8_t>(40, 7), peer});
    auto counted = sm.stat_datagram(std::make_unique<FakeDatagram>(state), tagged("udp"));
    // Splitting hands each half its own lifetime, and each half sets only its own flag when
    // dropped.
    auto halves = split(std::move(counted));
    const std::vector<std::uint8_t> query(25, 1);
    run_coro(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await halves.send->send_to(query, peer), 25u);
        std::vector<std::uint8_t> buf(512);
        auto r = co_await halves.recv->recv_from(buf);
        EXPECT_EQ(r.len, 40u);
        EXPECT_EQ(r.from, peer);
        try {
            co_await halves.recv->recv_from(buf);  // a failed receive counts nothing
        } catch (const IoError&) {
        }
        state->send_fails = true;
        try {
            co_await halves.send->send_to(query, peer);
        } catch (const IoError&) {
        }
    }());
    auto snap = sm.snapshot();
    // Only the successful send (25) and receive (40) count; the failed ones add nothing.
    EXPECT_EQ(snap[0].bytes_sent, 25u);
    EXPECT_EQ(snap[0].bytes_recvd, 40u);
    EXPECT_FALSE(snap[0].recv_completed);
    // Dropping the receive half marks receiving complete but leaves sending open.
    halves.recv.reset();
    EXPECT_TRUE(sm.snapshot()[0].recv_completed);
    EXPECT_FALSE(sm.snapshot()[0].send_completed);
    sm.cleanup();
    EXPECT_EQ(sm.size(), 1u);  // the flow is still alive
    halves.send.reset();
    sm.cleanup();
    EXPECT_EQ(sm.size(), 0u);
}

TEST(CountingDatagram, ADatagramNeverSplitLeavesTheListWhenDropped) {
    StatManager sm;
    auto counted =
        sm.stat_datagram(std::make_unique<FakeDatagram>(std::make_shared<FakeDatagramState>()), tagged("never split"));
    sm.cleanup();
    EXPECT_EQ(sm.size(), 1u);
    // Dropping the wrapper unsplit ends both directions at once, so the next pass removes the
    // entry.
    counted.reset();
    sm.cleanup();
    EXPECT_EQ(sm.size(), 0u);
}

TEST(StatManager, CleanupFillsGapsWithTheLastCounter) {
    asio::io_context io;
    StatManager sm;
    std::vector<AnyStream> links;
    for (const char* t : {"A", "B", "C", "D"}) {
        auto p = test::memory_stream_pair(io.get_executor());
        links.push_back(sm.stat_stream(std::move(p.a), tagged(t)));
    }
    links[0].reset();  // A and C finish
    links[2].reset();
    sm.cleanup();
    // The removal order leaves D, B. Removing A at slot 0 moves the last entry, D, into its place,
    // giving D, B, C. C is then last and goes without a move, leaving D, B.
    EXPECT_EQ(tags(sm), (std::vector<std::string>{"D", "B"}));
}

TEST(StatManager, CleanupTaskRunsAPassAfterEachSleep) {
    asio::io_context io;
    auto sm = std::make_shared<StatManager>();
    auto [tick, ticks] = async::channel<int>(io.get_executor(), 4);
    std::vector<std::chrono::steady_clock::duration> asked;
    // The test's clock: each sleep ends when the test sends a tick, and the task ends with the ticks.
    stat_manager::Sleep sleep = [&, &ticks = ticks](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asked.push_back(d);
        auto t = co_await ticks.receive();
        if (!t) throw IoError(IoErrorKind::Cancelled, "clock stopped");
    };
    bool ended = false;
    // The completion handler runs however the task ends, including by exception, so ended only
    // shows that it stopped.
    asio::co_spawn(io, stat_manager::cleanup_task(sm, sleep), [&](std::exception_ptr) { ended = true; });

    auto p = test::memory_stream_pair(io.get_executor());
    auto q = test::memory_stream_pair(io.get_executor());
    auto done = sm->stat_stream(std::move(p.a), tagged("done"));
    auto open = sm->stat_stream(std::move(q.a), tagged("open"));
    done.reset();
    settle(io);
    // The task asked for its first sleep at once and is now waiting, so it has made no pass yet.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(sm->size(), 2u);  // no pass before the first interval

    // One tick ends the first sleep. A pass then removes the finished "done" entry, and the task
    // asks for its next sleep.
    tick.try_send(1);
    settle(io);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(tags(*sm), (std::vector<std::string>{"open"}));
    for (auto d : asked) EXPECT_EQ(d, std::chrono::steady_clock::duration(60s));

    { auto stop = std::move(tick); }
    settle(io);
    EXPECT_TRUE(ended);
}

TEST(FormatByteCount, UnitsAndDecimals) {
    struct Case {
        std::uint64_t n;
        const char* text;
    };
    // Each step up divides by 1024, always shown with two decimals. The unit is picked from the
    // raw value before rounding, so 1048575 (one below 1024 × 1024) prints as 1024.00kb rather
    // than 1.00mb. pb is the largest unit, so 2^61 reads 2048.00pb and the largest value
    // 16384.00pb.
    const Case cases[] = {
        {0, "0.00byte"},        {1023, "1023.00byte"},  {1024, "1.00kb"},          {1536, "1.50kb"},
        {1048575, "1024.00kb"}, {1048576, "1.00mb"},    {3ull << 20, "3.00mb"},    {1ull << 30, "1.00gb"},
        {1ull << 40, "1.00tb"}, {1ull << 50, "1.00pb"}, {1ull << 61, "2048.00pb"}, {~0ull, "16384.00pb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(format_byte_count(c.n), c.text);
    }
}

}  // namespace
}  // namespace tarn::app
