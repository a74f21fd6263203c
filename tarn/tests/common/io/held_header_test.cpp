#include "common/io/held_header.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/recording_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using namespace std::chrono_literals;
using test::run_coro;

ConstBytes text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<std::string> read_some(ProxyStream& s) {
    std::vector<std::uint8_t> buf(4096);
    const std::size_t n = co_await s.read(buf);
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Rig {
    explicit Rig(bool vectored = false, std::chrono::steady_clock::duration grace = kHeaderGrace,
                 test::MemoryStreamOptions inner_options = {}) {
        auto pair = test::memory_stream_pair(io.get_executor(), inner_options);
        held = hold_header(test::recording_stream(std::move(pair.a), calls, vectored), io.get_executor(), grace);
        peer = std::move(pair.b);
    }
    asio::io_context io;
    test::WriteCalls calls = std::make_shared<std::vector<std::string>>();
    AnyStream held;
    AnyStream peer;
};

TEST(HeldHeader, TheHeaderLeavesInOneWriteWithTheFirstPayload) {
    for (const bool vectored : {false, true}) {
        SCOPED_TRACE(vectored ? "vectored inner" : "one buffer at a time");
        Rig rig(vectored);
        run_coro(rig.io, [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await rig.held->write(text("HEAD")), 4u);
            EXPECT_TRUE(rig.calls->empty()) << "the header went out alone";
            EXPECT_EQ(co_await rig.held->write(text("payload")), 7u);
            co_await rig.held->write_all(text("more"));
            EXPECT_EQ(*rig.calls, (std::vector<std::string>{"HEADpayload", "more"}));
            co_await rig.held->shutdown();
            std::string got;
            for (;;) {
                const std::string more = co_await read_some(*rig.peer);
                if (more.empty()) break;
                got += more;
            }
            EXPECT_EQ(got, "HEADpayloadmore");
        }());
    }
}

// A server that speaks first (or a client that waits for it) never waits for a payload that does not
// come: the read sends the header alone after the grace.
TEST(HeldHeader, AReadSendsTheHeaderAloneWhenNoPayloadComes) {
    Rig rig(false, 20ms);
    run_coro(rig.io, [&]() -> asio::awaitable<void> {
        co_await rig.held->write_all(text("HEAD"));
        auto server = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await read_some(*rig.peer), "HEAD");
            co_await rig.peer->write_all(text("banner"));
        };
        asio::co_spawn(rig.io, server(), asio::detached);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await read_some(*rig.held), "banner");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
        EXPECT_EQ(*rig.calls, (std::vector<std::string>{"HEAD"}));
        co_await rig.held->write_all(text("reply"));
        EXPECT_EQ(*rig.calls, (std::vector<std::string>{"HEAD", "reply"}));
    }());
}

// The relay starts its downlink read at once; the uplink's first payload, a moment later, still
// carries the header, and the read goes on as soon as it is out.
TEST(HeldHeader, AWaitingReadLetsTheFirstPayloadCarryTheHeader) {
    Rig rig(false, 60s);
    run_coro(rig.io, [&]() -> asio::awaitable<void> {
        co_await rig.held->write_all(text("HEAD"));
        auto client = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(rig.io, 5ms);
            co_await t.async_wait(asio::use_awaitable);
            co_await rig.held->write_all(text("GET"));
        };
        auto server = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await read_some(*rig.peer), "HEADGET");
            co_await rig.peer->write_all(text("answer"));
        };
        asio::co_spawn(rig.io, client(), asio::detached);
        asio::co_spawn(rig.io, server(), asio::detached);
        EXPECT_EQ(co_await read_some(*rig.held), "answer");
        EXPECT_EQ(*rig.calls, (std::vector<std::string>{"HEADGET"}));
    }());
}

TEST(HeldHeader, FlushAndShutdownSendTheHeader) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "flush");
        Rig rig;
        run_coro(rig.io, [&]() -> asio::awaitable<void> {
            co_await rig.held->write_all(text("HEAD"));
            if (shutdown) {
                co_await rig.held->shutdown();
            } else {
                co_await rig.held->flush();
            }
            EXPECT_EQ(*rig.calls, (std::vector<std::string>{"HEAD"}));
            EXPECT_EQ(co_await read_some(*rig.peer), "HEAD");
        }());
    }
}

// A write that comes while a read is still sending the header alone (the inner stream takes a byte at
// a time) waits for that send: the bytes keep the order of the writes.
TEST(HeldHeader, AWriteWaitsForTheHeaderTheReadIsSending) {
    test::MemoryStreamOptions slow;
    slow.write_chunk = 1;
    slow.capacity = 1;
    Rig rig(false, 1ms, slow);
    run_coro(rig.io, [&]() -> asio::awaitable<void> {
        co_await rig.held->write_all(text("HEADER"));
        bool read_done = false;
        auto reader = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await read_some(*rig.held), "ok");
            read_done = true;
        };
        asio::co_spawn(rig.io, reader(), asio::detached);
        // Past the grace: the read has begun sending the header alone, a byte at a time.
        asio::steady_timer t(rig.io, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        auto writer = [&]() -> asio::awaitable<void> { co_await rig.held->write_all(text("payload")); };
        asio::co_spawn(rig.io, writer(), asio::detached);
        std::string got;
        while (got.size() < std::string("HEADERpayload").size()) got += co_await read_some(*rig.peer);
        EXPECT_EQ(got, "HEADERpayload");
        co_await rig.peer->write_all(text("ok"));
        while (!read_done) {
            asio::steady_timer again(rig.io, 1ms);
            co_await again.async_wait(asio::use_awaitable);
        }
    }());
    test::end_tasks(rig.io);
}

// A read cut during its wait (a time-out, the runtime's end) sends nothing; the header then still
// leaves with the first payload.
TEST(HeldHeader, ACancelledReadSendsNothing) {
    using namespace asio::experimental::awaitable_operators;
    Rig rig(false, 60s);
    run_coro(rig.io, [&]() -> asio::awaitable<void> {
        co_await rig.held->write_all(text("HEAD"));
        asio::steady_timer t(rig.io, 5ms);
        std::vector<std::uint8_t> buf(64);
        try {
            auto r = co_await (rig.held->read(buf) || t.async_wait(asio::use_awaitable));
            EXPECT_EQ(r.index(), 1u);
        } catch (const IoError& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(rig.calls->empty());
        co_await rig.held->write_all(text("GET"));
        EXPECT_EQ(*rig.calls, (std::vector<std::string>{"HEADGET"}));
    }());
}

// Over a plain socket the relay may splice once the header is out, never while it is held.
TEST(HeldHeader, PlainSocketOnlyOnceTheHeaderIsOut) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    AnyStream held = hold_header(make_tcp_stream(std::move(c)), io.get_executor());
    TcpStream server(std::move(s));
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await held->write_all(text("HEAD"));
        EXPECT_EQ(held->plain_tcp(), nullptr);
        co_await held->write_all(text("GET"));
        EXPECT_NE(held->plain_tcp(), nullptr);
        std::string got;
        while (got.size() < 7) got += co_await read_some(server);
        EXPECT_EQ(got, "HEADGET");
    }());
}

}  // namespace
}  // namespace tarn::io
