#include "common/io/stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/async/loops.hpp"
#include "common/async/notify.hpp"
#include "common/async/timeout.hpp"
#include "common/io/socks_addr_io.hpp"
#include "common/io/tcp_info.hpp"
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
using test::bytes_of;
using test::read_to_end;
using test::run_coro;

template <typename F>
IoError expect_io_error(F&& f) {
    try {
        f();
    } catch (const IoError& e) {
        return e;
    }
    ADD_FAILURE() << "no IoError";
    return IoError::other("none");
}

TEST(TcpStream, ReadsWritesVectoredAndShutsDown) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    auto got = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto one = bytes_of("head|");
        auto two = bytes_of("body|");
        auto three = bytes_of("tail");
        ConstBytes slices[] = {one, ConstBytes{}, two, three};
        co_await a.write_all_vectored(slices);
        co_await a.write_all(bytes_of("!"));
        co_await a.shutdown();
        co_return co_await read_to_end(b, 4096);
    }());
    EXPECT_EQ(std::string(got.begin(), got.end()), "head|body|tail!");
    // The read side of the end that shut down still works.
    auto back = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await b.write_all(bytes_of("reply"));
        co_await b.shutdown();
        co_return co_await read_to_end(a, 4096);
    }());
    EXPECT_EQ(std::string(back.begin(), back.end()), "reply");
}

// A reset reads as an error, never as the end: whether the read comes at once or after a wait for
// readable bytes and the question whether a read would wait (which must leave the socket's error for
// the read).
TEST(TcpStream, ResetIsAnErrorNotTheEnd) {
    for (const bool wait_first : {false, true}) {
        SCOPED_TRACE(wait_first ? "after a wait for readable bytes" : "at once");
        asio::io_context io;
        auto [c, s] = test::connected_tcp_pair(io);
        test::set_linger_zero(c);
        c.close();
        TcpStream b(std::move(s));
        auto e = expect_io_error([&] {
            run_coro(io, [&]() -> asio::awaitable<void> {
                if (wait_first) {
                    co_await b.wait_readable();
                    EXPECT_TRUE(b.read_ready());
                }
                std::uint8_t buf[16];
                const std::size_t n = co_await b.read(MutableBytes(buf, sizeof(buf)));
                EXPECT_NE(n, 0u) << "a reset read as the end";
            }());
        });
        EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
    }
}

// Whether a read would wait, asked without waiting and taking nothing: not while the socket is idle,
// yes once bytes are there until they are read, and at the peer's end.
TEST(TcpStream, TellsWhetherAReadWouldWait) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    EXPECT_TRUE(b.waits_readable());
    EXPECT_FALSE(b.read_ready());
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await a.write_all(bytes_of("abc"));
        co_await b.wait_readable();
    }());
    EXPECT_TRUE(b.read_ready());
    EXPECT_TRUE(b.read_ready());  // asking took nothing
    std::uint8_t buf[16];
    EXPECT_EQ(run_coro(io, b.read(MutableBytes(buf, sizeof(buf)))), 3u);
    EXPECT_FALSE(b.read_ready());
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await a.shutdown();
        co_await b.wait_readable();
    }());
    EXPECT_TRUE(b.read_ready());
    EXPECT_EQ(run_coro(io, b.read(MutableBytes(buf, sizeof(buf)))), 0u);
}

// A wait for readable bytes ends only once the socket is readable: the reactor may hand it the edge of
// bytes that a read took after the reactor saw them and before the wait began (here: the reactor looks
// while the reading task is queued, the task then reads them and waits).
TEST(TcpStream, AWaitForReadableBytesOutlastsAnEdgeAReadTook) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    const bool woke = run_coro(io, [&]() -> asio::awaitable<bool> {
        co_await a.write_all(bytes_of("abc"));
        co_await asio::post(io, asio::use_awaitable);  // the reactor sees the bytes while this waits
        std::uint8_t buf[16];
        EXPECT_EQ(co_await b.read(MutableBytes(buf, sizeof(buf))), 3u);
        asio::steady_timer timer(io, std::chrono::milliseconds(50));
        auto r = co_await (b.wait_readable() || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
    }());
    EXPECT_FALSE(woke) << "the wait ended with nothing to read";
}

// An abortive end lets the bytes the socket still holds reach the peer, then resets the connection:
// the peer, which starts reading only once the abort waits, reads every byte and then the reset, never
// a clean end.
TEST(TcpStream, AnAbortDeliversWhatTheSocketHoldsThenResets) {
    asio::io_context io;
    // Our socket holds 512 KiB, the peer's 32 KiB: most of what is written waits in ours.
    auto [c, s] = test::connected_tcp_pair(io, test::SocketBuffers{256 * 1024, 16 * 1024});
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    const std::vector<std::uint8_t> sent(256 * 1024, 'a');
    auto got = run_coro(io, [&]() -> asio::awaitable<test::ReadOutcome> {
        co_await a.write_all(sent);
        co_return co_await (a.abort() && test::read_to_end_or_failure(b));
    }());
    EXPECT_EQ(got.bytes.size(), sent.size());
    ASSERT_TRUE(got.failure.has_value()) << "the peer read a clean end";
    EXPECT_EQ(got.failure->kind(), IoErrorKind::ConnectionReset);
}

// An abort of a connection its peer has already reset returns at once: nothing more can reach that
// peer, although the socket still counts the bytes it had queued. (It used to wait its whole drain limit
// for them, keeping the link's descriptors and task that long.)
TEST(TcpStream, AnAbortOfAConnectionThePeerResetReturnsAtOnce) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io, test::SocketBuffers{256 * 1024, 16 * 1024});
    TcpStream a(std::move(c));
    // What the peer does not read stays queued in ours.
    const std::vector<std::uint8_t> sent(128 * 1024, 'a');
    std::size_t queued = 0;
    while (queued < sent.size()) {
        const ssize_t n =
            ::send(a.socket().native_handle(), sent.data() + queued, sent.size() - queued, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        queued += static_cast<std::size_t>(n);
    }
    ASSERT_GT(queued, 0u);
    test::set_linger_zero(s);
    s.close();
    // The reset has reached our side once the connection is over.
    for (int i = 0; i < 2000; ++i) {
        const auto state = tcp_ack_state(a.socket().native_handle());
        if (state && state->over) break;
        std::this_thread::sleep_for(1ms);
    }
    const auto state = tcp_ack_state(a.socket().native_handle());
    ASSERT_TRUE(state && state->over) << "the reset did not arrive";
    bool done = false;
    asio::co_spawn(io, a.abort(), [&](std::exception_ptr) { done = true; });
    io.poll();  // what is ready now, no timer
    EXPECT_TRUE(done) << "the abort waited (the socket still counts "
                      << tcp_bytes_unacked(a.socket().native_handle()).value_or(0) << " bytes queued)";
    if (!done) io.run();
    EXPECT_FALSE(a.socket().is_open());
}

// A socket's wait for delivery ends when the peer has taken every byte. After its write side is shut
// down, the news comes with the acknowledgement of the end, not at the next look of a caller. With its
// write side open (a WebSocket over it ends without a half-close), no news comes with the
// acknowledgement of the last bytes: the wait still ends soon after it.
TEST(TcpStream, AWaitForDeliveryEndsWhenThePeerTookEveryByte) {
    for (const bool shut : {true, false}) {
        SCOPED_TRACE(shut ? "write side shut down" : "write side open");
        asio::io_context io;
        auto [c, s] = test::connected_tcp_pair(io, test::SocketBuffers{256 * 1024, 16 * 1024});
        TcpStream a(std::move(c));
        TcpStream b(std::move(s));
        ASSERT_TRUE(a.waits_delivery());
        const std::vector<std::uint8_t> sent(256 * 1024, 'a');
        auto [delivered, got] = run_coro(io, [&]() -> asio::awaitable<std::tuple<std::optional<bool>, std::size_t>> {
            co_await a.write_all(sent);
            const auto mark = a.write_mark();
            if (shut) co_await a.shutdown();
            // The writer waits for news, looking once at each; the peer starts reading only once
            // a wait did not end at once (the first one does).
            async::Notify waiting(io.get_executor());
            auto waiter = [&]() -> asio::awaitable<bool> {
                for (int wakes = 0; wakes < 1000; ++wakes) {
                    const auto taken = a.delivered(*mark);
                    if (!taken) co_return false;
                    if (*taken) co_return true;
                    if (wakes > 0) waiting.notify();
                    co_await a.wait_delivery();
                    auto cs = co_await asio::this_coro::cancellation_state;
                    if (cs.cancelled() != asio::cancellation_type::none) co_return false;  // no news came
                }
                co_return false;  // woken again and again with nothing to tell
            };
            auto reader = [&]() -> asio::awaitable<std::size_t> {
                co_await waiting.wait();
                std::vector<std::uint8_t> in(sent.size());
                co_await b.read_exact(in);
                co_return in.size();
            };
            auto watch = [&]() -> asio::awaitable<std::optional<bool>> {
                auto r = co_await async::with_timeout(waiter(), 10s);
                waiting.notify();  // a waiter that ended without waiting lets the peer read
                co_return r;
            };
            co_return co_await (watch() && reader());
        }());
        EXPECT_EQ(delivered, true) << "no news after the peer took every byte";
        EXPECT_EQ(got, sent.size());
    }
}

// Reads and writes that the socket serves at once return in the call; a busy stream still lets the
// other work of its loop run now and then.
TEST(TcpStream, ABusyReaderLetsTheLoopsOtherWorkRun) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    int other_ran_at = -1;
    run_coro(io, [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> many(256, 7);
        co_await a.write_all(many);
        asio::post(io, [&] { other_ran_at = 0; });
        std::uint8_t one = 0;
        for (int i = 1; i <= 200; ++i) {
            const std::size_t n = co_await b.read(MutableBytes(&one, 1));
            EXPECT_EQ(n, 1u);
            if (other_ran_at == 0) other_ran_at = i;
        }
    }());
    EXPECT_GT(other_ran_at, 0);
    EXPECT_LE(other_ran_at, 40);
}

// A read with nothing to take waits for the bytes; one cut by a time limit takes nothing, and the
// bytes that come later go to the next read. A write larger than the socket takes waits for the peer.
TEST(TcpStream, ReadsAndWritesThatMustWait) {
    asio::io_context io;
    async::set_single_threaded(io);  // the time limit below is one of the loop's shared ones
    auto [c, s] = test::connected_tcp_pair(io);
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    std::uint8_t buf[64];
    EXPECT_EQ(run_coro(io, async::with_timeout(b.read(MutableBytes(buf, sizeof(buf))), 5ms)), std::nullopt);

    std::vector<std::uint8_t> big(32 << 20);
    std::iota(big.begin(), big.end(), std::uint8_t{0});
    std::vector<std::uint8_t> got;
    run_coro(io, [&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await read_to_end(b, 4096); }, asio::detached);
        co_await a.write_all(big);
        co_await a.shutdown();
    }());
    io.restart();
    io.run_for(10s);  // until the reader has everything
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST(ProxyStreamHelpers, WholeWritesAndExactReadsOverShortOperations) {
    asio::io_context io;
    test::MemoryStreamOptions small;
    small.read_chunk = 3;
    small.write_chunk = 2;
    auto p = test::memory_stream_pair(io.get_executor(), small, small);
    std::vector<std::uint8_t> data(100);
    std::iota(data.begin(), data.end(), 0);
    auto got = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        // A stream without vectored writes takes the slices one after another.
        ConstBytes slices[] = {ConstBytes(data).first(40), ConstBytes(data).subspan(40)};
        EXPECT_FALSE(p.a->is_write_vectored());
        co_await p.a->write_all_vectored(slices);
        std::vector<std::uint8_t> out(100);
        co_await p.b->read_exact(out);
        co_return out;
    }());
    EXPECT_EQ(got, data);

    auto early = expect_io_error([&] {
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await p.a->write_all(bytes_of("abc"));
            co_await p.a->shutdown();
            std::uint8_t buf[4];
            co_await p.b->read_exact(MutableBytes(buf, 4));
        }());
    });
    EXPECT_EQ(early.kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(early.message(), "early eof");
}

TEST(ProxyStreamHelpers, WriteAllFailsWhenTheStreamTakesNothing) {
    asio::io_context io;
    test::MemoryStreamOptions zero;
    zero.write_zero = true;
    auto p = test::memory_stream_pair(io.get_executor(), zero);
    auto e = expect_io_error([&] { run_coro(io, p.a->write_all(bytes_of("x"))); });
    EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(e.message(), "write zero");
}

struct AddrCase {
    const char* name;
    SocksAddrWireType layout;
    std::vector<std::uint8_t> wire;
    std::string expect;  // text form, or the error text
    bool ok;
};

TEST(ReadSocksAddr, BothLayoutsAndBadInput) {
    using enum SocksAddrWireType;
    const std::vector<AddrCase> cases = {
        {"v4 last", PortLast, {0x01, 1, 2, 3, 4, 0x00, 0x50}, "1.2.3.4:80", true},
        {"v4 first", PortFirst, {0x00, 0x50, 0x01, 1, 2, 3, 4}, "1.2.3.4:80", true},
        {"domain last", PortLast, {0x03, 0x03, 'a', '.', 'b', 0x01, 0xBB}, "a.b:443", true},
        {"domain first", PortFirst, {0x01, 0xBB, 0x02, 0x03, 'a', '.', 'b'}, "a.b:443", true},
        {"v6 last", PortLast, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}, "[::1]:443", true},
        {"v6 first", PortFirst, {0x01, 0xBB, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[::1]:443", true},
        {"empty domain", PortLast, {0x03, 0x00, 0x00, 0x35}, ":53", true},
        {"type 2 is not valid port-last", PortLast, {0x02, 1, 2, 3, 4, 0, 80}, "invalid address type", false},
        {"type 4 is not valid port-first", PortFirst, {0, 80, 0x04, 1, 2, 3, 4}, "invalid address type", false},
        {"bad utf-8 name", PortLast, {0x03, 0x02, 0xFF, 'a', 0x00, 0x50}, "invalid domain", false},
        {"cut in the port", PortLast, {0x01, 1, 2, 3, 4, 0x00}, "early eof", false},
        {"cut in the name", PortFirst, {0x00, 0x50, 0x02, 0x05, 'a', 'b'}, "early eof", false},
        {"nothing", PortLast, {}, "early eof", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto p = test::memory_stream_pair(io.get_executor());
        // One byte more than the address: it must still be there afterwards.
        std::vector<std::uint8_t> wire = c.wire;
        if (c.ok) wire.push_back(0xEE);
        try {
            auto [addr, next] = run_coro(io, [&]() -> asio::awaitable<std::pair<SocksAddr, std::uint8_t>> {
                co_await p.a->write_all(wire);
                co_await p.a->shutdown();
                auto a = co_await read_socks_addr(*p.b, c.layout);
                std::uint8_t b = 0;
                co_await p.b->read_exact(MutableBytes(&b, 1));
                co_return std::pair{a, b};
            }());
            EXPECT_TRUE(c.ok);
            EXPECT_EQ(addr.to_string(), c.expect);
            EXPECT_EQ(next, 0xEE);
        } catch (const IoError& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(e.message(), c.expect);
        }
    }
}

TEST(ReadSocksAddr, DomainReadFromTheWireKeepsItsVariant) {
    asio::io_context io;
    auto p = test::memory_stream_pair(io.get_executor());
    const std::vector<std::uint8_t> wire = {0x03, 8, '1', '0', '.', '0', '.', '0', '.', '1', 0, 80};
    auto addr = run_coro(io, [&]() -> asio::awaitable<SocksAddr> {
        co_await p.a->write_all(wire);
        co_return co_await read_socks_addr(*p.b, SocksAddrWireType::PortLast);
    }());
    EXPECT_TRUE(addr.is_domain());
    EXPECT_TRUE(addr.clone().is_ip());
}

}  // namespace
}  // namespace tarn::io
