// The byte stream over a WebSocket connection, against a peer that writes and reads raw frames over an
// in-memory stream.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/ws/frame.hpp"
#include "proxy/ws/stream.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::ws {
namespace {

using tarn::test::run_coro;

std::vector<std::uint8_t> frame(Opcode op, std::string_view payload, bool fin = true, const MaskKey* mask = nullptr) {
    std::array<std::uint8_t, kMaxFrameHeader> h{};
    const std::size_t n = encode_frame_header(h, op, fin, payload.size(), mask);
    std::vector<std::uint8_t> out(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
    if (mask) mask_payload(std::span<std::uint8_t>(out).subspan(n), *mask);
    return out;
}

struct ClientFrame {
    Opcode opcode;
    bool masked;
    std::string payload;
};

// Reads one frame the client sent and unmasks it.
asio::awaitable<ClientFrame> read_client_frame(ProxyStream& peer) {
    std::vector<std::uint8_t> buf;
    for (;;) {
        auto d = decode_frame_header(buf);
        if (auto* h = std::get_if<FrameHeader>(&d)) {
            std::vector<std::uint8_t> payload(static_cast<std::size_t>(h->length));
            const std::size_t have = std::min(payload.size(), buf.size() - h->size);
            std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(h->size), have, payload.begin());
            if (have < payload.size()) co_await peer.read_exact(std::span<std::uint8_t>(payload).subspan(have));
            if (h->masked) mask_payload(payload, h->mask);
            co_return ClientFrame{h->opcode, h->masked, std::string(payload.begin(), payload.end())};
        }
        if (std::holds_alternative<FrameInvalid>(d)) throw std::runtime_error("client sent an invalid frame");
        std::uint8_t b = 0;
        co_await peer.read_exact(std::span<std::uint8_t>(&b, 1));
        buf.push_back(b);
    }
}

asio::awaitable<std::string> read_some(ProxyStream& s, std::size_t max) {
    std::vector<std::uint8_t> buf(max);
    const std::size_t n = co_await s.read(buf);
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

class WsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = tarn::test::memory_stream_pair(io_.get_executor());
        ws_ = make_ws_stream(std::move(pair.a), {}, io_.get_executor());
        peer_ = std::move(pair.b);
    }
    asio::awaitable<void> send(const std::vector<std::uint8_t>& f) { co_await peer_->write_all(f); }

    asio::io_context io_;
    AnyStream ws_;
    AnyStream peer_;
};

TEST_F(WsStreamTest, MessageLongerThanTheBufferComesInPieces) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        co_await send(frame(Opcode::Binary, "0123456789"));
        EXPECT_EQ(co_await read_some(*ws_, 4), "0123");
        EXPECT_EQ(co_await read_some(*ws_, 4), "4567");
        EXPECT_EQ(co_await read_some(*ws_, 4), "89");
    }());
}

TEST_F(WsStreamTest, FragmentsAndEmptyMessagesAndPingsDoNotInterruptTheBytes) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> wire;
        for (const auto& f : {frame(Opcode::Binary, ""), frame(Opcode::Binary, "ab", false), frame(Opcode::Ping, "hi"),
                              frame(Opcode::Continuation, "", false), frame(Opcode::Pong, "x"),
                              frame(Opcode::Continuation, "cd"), frame(Opcode::Binary, "")})
            wire.insert(wire.end(), f.begin(), f.end());
        co_await send(wire);
        // Everything arrived before the read: one read hands out the payload of every frame.
        EXPECT_EQ(co_await read_some(*ws_, 64), "abcd");
        // The ping was answered with a pong of its payload, masked as a client must.
        auto pong = co_await read_client_frame(*peer_);
        EXPECT_EQ(pong.opcode, Opcode::Pong);
        EXPECT_TRUE(pong.masked);
        EXPECT_EQ(pong.payload, "hi");
    }());
}

TEST_F(WsStreamTest, EachWriteIsOneMaskedBinaryMessageAndAnEmptyWriteSendsNothing) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        const std::string text = "hello";
        EXPECT_EQ(co_await ws_->write(ConstBytes()), 0u);
        EXPECT_EQ(co_await ws_->write(ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 5u);
        auto f = co_await read_client_frame(*peer_);
        EXPECT_EQ(f.opcode, Opcode::Binary);
        EXPECT_TRUE(f.masked);
        EXPECT_EQ(f.payload, "hello");
        // However large, a write is one message: its masked payload leaves in slices, the mask going on
        // from slice to slice.
        for (const std::size_t size : {kWriteSlice - 1, kWriteSlice, kWriteSlice + 1, std::size_t{200000}}) {
            SCOPED_TRACE(size);
            std::vector<std::uint8_t> big(size);
            for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
            EXPECT_EQ(co_await ws_->write(big), size);
            f = co_await read_client_frame(*peer_);
            EXPECT_EQ(f.opcode, Opcode::Binary);
            EXPECT_TRUE(f.payload == std::string(big.begin(), big.end()));
        }
    }());
}

TEST_F(WsStreamTest, CloseFromTheServerEndsTheStreamAndIsAnswered) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        co_await send(frame(Opcode::Binary, "last"));
        co_await send(frame(Opcode::Close, std::string("\x03\xe9", 2)));  // 1001
        EXPECT_EQ(co_await read_some(*ws_, 64), "last");
        EXPECT_EQ(co_await read_some(*ws_, 64), "");
        EXPECT_EQ(co_await read_some(*ws_, 64), "");
        auto reply = co_await read_client_frame(*peer_);
        EXPECT_EQ(reply.opcode, Opcode::Close);
        EXPECT_EQ(reply.payload, std::string("\x03\xe9", 2));
        try {
            co_await ws_->write(ConstBytes(reinterpret_cast<const std::uint8_t*>("x"), 1));
            ADD_FAILURE() << "write after close";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::Interrupted);
            EXPECT_EQ(e.message(), "broken pipe");
        }
    }());
}

TEST_F(WsStreamTest, ShutdownSendsNothingAndReadingGoesOn) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        co_await ws_->shutdown();
        co_await send(frame(Opcode::Binary, "tail"));
        co_await send(frame(Opcode::Close, std::string("\x03\xe8", 2)));
        EXPECT_EQ(co_await read_some(*ws_, 64), "tail");
        EXPECT_EQ(co_await read_some(*ws_, 64), "");
        // The first frame on the wire is the reply to the server's close.
        auto reply = co_await read_client_frame(*peer_);
        EXPECT_EQ(reply.opcode, Opcode::Close);
    }());
}

// A download from a server that sends small frames (v2ray sends at most a few KiB per frame) is handed
// on in large reads: one read takes the payload of every frame that one inner read brought, not one
// frame's, so the relay writes it on in a few large writes.
TEST_F(WsStreamTest, OneReadHandsOutTheFramesOfOneInnerRead) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        constexpr std::size_t kFrames = 64;
        std::vector<std::uint8_t> wire;
        std::string sent;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const std::string payload(1000, static_cast<char>('a' + i % 26));
            const auto f = frame(Opcode::Binary, payload);
            wire.insert(wire.end(), f.begin(), f.end());
            sent += payload;
        }
        co_await send(wire);
        std::vector<std::uint8_t> buf(256 * 1024);
        std::string got;
        std::size_t reads = 0;
        while (got.size() < sent.size()) {
            const std::size_t n = co_await ws_->read(buf);
            if (n == 0) break;
            ++reads;
            got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(got, sent);
        EXPECT_LE(reads, 8u) << "frames handed out one by one";
    }());
}

// The rest of a frame that a read left behind goes through the receive buffer with the frames behind it:
// every read of the transport takes all it can (here 1500 bytes, what the transport hands out at a
// time), never just the few bytes left of one frame.
TEST(WsStreamReads, TheRestOfAFrameComesWithTheFramesBehindIt) {
    asio::io_context io;
    tarn::test::MemoryStreamOptions slices;
    slices.read_chunk = 1500;
    auto pair = tarn::test::memory_stream_pair(io.get_executor(), slices);
    auto ws = make_ws_stream(std::move(pair.a), {}, io.get_executor());
    std::vector<std::uint8_t> wire;
    std::string sent;
    for (int i = 0; i < 30; ++i) {
        const std::string payload(1000, static_cast<char>('a' + i % 26));
        const auto f = frame(Opcode::Binary, payload);
        wire.insert(wire.end(), f.begin(), f.end());
        sent += payload;
    }
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await pair.b->write_all(wire);
        std::vector<std::uint8_t> buf(64 * 1024);
        std::string got;
        while (got.size() < sent.size()) {
            const std::size_t n = co_await ws->read(buf);
            if (n == 0) break;
            got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(got, sent);
    }());
    EXPECT_EQ(pair.probe_a->reads, (wire.size() + 1499) / 1500);
}

// Over a socket the stream can wait for readable bytes, so a relay holds no buffer while it is idle:
// the wait ends at once while received frames are held, and only when the server sends otherwise.
TEST(WsStreamReads, WaitReadableEndsAtOnceWhileFramesAreHeld) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [client, server] = tarn::test::connected_tcp_pair(io);
    auto ws = make_ws_stream(io::make_tcp_stream(std::move(client)), {}, io.get_executor());
    auto peer = io::make_tcp_stream(std::move(server));
    EXPECT_TRUE(ws->waits_readable());
    // Whether wait_readable ended before a short timer.
    auto ready = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(io, std::chrono::milliseconds(50));
        auto r = co_await (ws->wait_readable() || timer.async_wait(asio::use_awaitable));
        // Asked without waiting, the stream tells the same.
        EXPECT_EQ(ws->read_ready(), r.index() == 0);
        co_return r.index() == 0;
    };
    run_coro(io, [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> wire = frame(Opcode::Binary, "ab");
        const auto second = frame(Opcode::Binary, "cd");
        wire.insert(wire.end(), second.begin(), second.end());
        co_await peer->write_all(wire);
        EXPECT_EQ(co_await read_some(*ws, 2), "ab");  // one transport read brought both frames
        EXPECT_TRUE(co_await ready()) << "a frame is held";
        EXPECT_EQ(co_await read_some(*ws, 2), "cd");
        EXPECT_FALSE(co_await ready()) << "nothing held, nothing sent";
        co_await peer->write_all(frame(Opcode::Binary, "ef"));
        EXPECT_TRUE(co_await ready());
        EXPECT_EQ(co_await read_some(*ws, 8), "ef");
    }());
}

TEST_F(WsStreamTest, SixteenMebibyteFramePasses) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        const std::string payload(kMaxFramePayload, 'p');
        co_await send(frame(Opcode::Binary, payload));
        std::vector<std::uint8_t> buf(1 << 20);
        std::size_t total = 0;
        while (total < payload.size()) {
            const std::size_t n = co_await ws_->read(buf);
            EXPECT_GT(n, 0u);
            if (n == 0) break;
            total += n;
        }
        EXPECT_EQ(total, payload.size());
    }());
}

struct BadCase {
    const char* name;
    std::vector<std::uint8_t> wire;
    const char* message;
    bool eof_after = false;   // the peer ends the stream after the bytes
    std::string before = "";  // payload of the bytes that is handed out before the failure
};

TEST(WsStreamErrors, ReadFailures) {
    const MaskKey key{1, 2, 3, 4};
    std::vector<std::uint8_t> too_big{0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 0x01};  // 16 MiB + 1
    std::vector<std::uint8_t> two_starts = frame(Opcode::Binary, "a", false);
    const auto second = frame(Opcode::Binary, "b");
    two_starts.insert(two_starts.end(), second.begin(), second.end());
    const BadCase cases[] = {
        {"text", frame(Opcode::Text, "hi"), "invalid frame"},
        {"masked", frame(Opcode::Binary, "hi", true, &key), "broken pipe"},
        {"frame above 16 MiB", too_big, "broken pipe"},
        {"reserved bits", {0xF2, 0x00}, "broken pipe"},
        {"lone continuation", frame(Opcode::Continuation, "x"), "broken pipe"},
        {"new message inside a fragmented one", two_starts, "broken pipe", false, "a"},
        {"end without close", {}, "broken pipe", true},
        {"end inside a header", {0x82}, "broken pipe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = tarn::test::memory_stream_pair(io.get_executor());
        auto ws = make_ws_stream(std::move(pair.a), {}, io.get_executor());
        run_coro(io, [&]() -> asio::awaitable<void> {
            // Payload in front of the fault arrives with it; it is handed out before the failure.
            co_await pair.b->write_all(frame(Opcode::Binary, "ok"));
            if (!c.wire.empty()) co_await pair.b->write_all(c.wire);
            if (c.eof_after) co_await pair.b->shutdown();
            std::vector<std::uint8_t> buf(64);
            std::string got;
            try {
                for (;;) {
                    const std::size_t n = co_await ws->read(buf);
                    if (n == 0) break;
                    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                }
                ADD_FAILURE() << "no error";
            } catch (const IoError& e) {
                EXPECT_EQ(e.kind(), IoErrorKind::Interrupted);
                EXPECT_EQ(e.message(), c.message);
            }
            EXPECT_EQ(got, "ok" + c.before);
        }());
    }
}

TEST(WsStreamErrors, InnerFailuresBecomeBrokenPipe) {
    asio::io_context io;
    tarn::test::MemoryStreamOptions opts;
    opts.fail_write_after = 0;
    auto pair = tarn::test::memory_stream_pair(io.get_executor(), opts);
    auto ws = make_ws_stream(std::move(pair.a), {}, io.get_executor());
    run_coro(io, [&]() -> asio::awaitable<void> {
        try {
            co_await ws->write(ConstBytes(reinterpret_cast<const std::uint8_t*>("x"), 1));
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::Interrupted);
            EXPECT_EQ(e.message(), "broken pipe");
        }
    }());
}

TEST(WsStreamInitial, BytesBehindTheHandshakeAreRead) {
    asio::io_context io;
    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    auto ws = make_ws_stream(std::move(pair.a), frame(Opcode::Binary, "early"), io.get_executor());
    run_coro(io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await read_some(*ws, 64), "early"); }());
}

}  // namespace
}  // namespace tarn::proxy::ws
