/*
 * Tests SniffingStream on its own. Bytes a sniff read from the inner stream are kept in a buffer,
 * and later reads hand them out before anything new is read, in pieces no larger than the reader
 * asks for and never joined with inner bytes in one read. The Rig helper writes bytes on one end
 * of an in-memory pair and runs sniff_tls on the other to fill the buffer before reading. Further
 * tests cover end of stream and errors after the buffer, nested sniffers, access to the socket
 * through plain_tcp, and writes, which bypass the buffer.
 */
#include "common/sniff/sniffing_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_support.hpp"

namespace tarn::sniff {
namespace {

using namespace std::chrono_literals;
using test::run_coro;

using test::bytes_of;

// A SniffingStream whose buffer holds what sniff_tls read: bytes that cannot be TLS stay after one read.
struct Rig {
    // pair is built from io, which is declared before it and so is constructed first. owner keeps
    // the stream alive as an AnyStream, while stream keeps the SniffingStream-only calls in reach.
    explicit Rig(test::MemoryStreamOptions inner = {}) : pair(test::memory_stream_pair(io.get_executor(), {}, inner)) {
        auto s = std::make_unique<SniffingStream>(std::move(pair.b));
        stream = s.get();
        owner = std::move(s);
    }
    void sniff_after(const std::vector<std::uint8_t>& first) {
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await pair.a->write_all(first);
            co_await stream->sniff_tls(20ms);
        }());
    }
    void feed(const std::vector<std::uint8_t>& more, bool then_end = false) {
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await pair.a->write_all(more);
            // then_end shuts down the writing side so a later read sees end of stream.
            if (then_end) co_await pair.a->shutdown();
        }());
    }
    std::vector<std::uint8_t> read(std::size_t room) {
        return run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> buf(room);
            // A single read: the result holds exactly what that read returned, and is empty at end
            // of stream or with no room.
            std::size_t n = co_await stream->read(buf);
            buf.resize(n);
            co_return buf;
        }());
    }
    std::size_t inner_reads() const { return pair.probe_b->reads; }

    asio::io_context io;
    test::MemoryStreamPair pair;
    AnyStream owner;
    SniffingStream* stream;
};

TEST(SniffingStream, EmptyBufferBehavesLikeTheInnerStream) {
    Rig rig;
    rig.feed(bytes_of("abc"));
    EXPECT_EQ(rig.read(100), bytes_of("abc"));
    const auto out = bytes_of("out");
    auto echoed = run_coro(rig.io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await rig.stream->write_all(out);
        co_await rig.stream->flush();
        co_await rig.stream->shutdown();
        std::vector<std::uint8_t> got(3);
        co_await rig.pair.a->read_exact(got);
        std::uint8_t extra;
        EXPECT_EQ(co_await rig.pair.a->read(MutableBytes(&extra, 1)), 0u);  // shut down
        co_return got;
    }());
    EXPECT_EQ(echoed, out);
}

TEST(SniffingStream, BufferedBytesComeFirstInReadsOfTheReadersSize) {
    // 517 bytes that look like the start of a long TLS record: both sniff reads are used.
    std::vector<std::uint8_t> first(517, 0x42);
    first[0] = 0x16;
    first[1] = 0x03;
    first[3] = 0x10;  // record length 4096: never whole
    Rig rig;
    rig.sniff_after(first);
    ASSERT_EQ(rig.stream->buffered().size(), 517u);
    rig.feed(bytes_of("inner"));
    const std::size_t reads_before = rig.inner_reads();
    auto a = rig.read(200);
    auto b = rig.read(200);
    auto c = rig.read(200);
    // The 517 buffered bytes come out as 200, 200 and 117, and only the next read reaches the
    // inner stream for "inner".
    EXPECT_EQ(a.size(), 200u);
    EXPECT_EQ(b.size(), 200u);
    EXPECT_EQ(c.size(), 117u);
    EXPECT_EQ(rig.inner_reads(), reads_before);  // the inner stream was not touched
    std::vector<std::uint8_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(all, first);
    EXPECT_EQ(rig.read(200), bytes_of("inner"));
}

// Ten buffered bytes come alone although the reader has room for 4096 and "more" is already
// waiting inside.
TEST(SniffingStream, AReadReturnsOnlyBufferedBytesEvenWithRoomForMore) {
    Rig rig;
    rig.sniff_after(bytes_of("0123456789"));
    rig.feed(bytes_of("more"));
    EXPECT_EQ(rig.read(4096), bytes_of("0123456789"));
    EXPECT_EQ(rig.read(4096), bytes_of("more"));
}

TEST(SniffingStream, EndAndErrorsOfTheInnerStreamComeAfterTheBufferedBytes) {
    {
        SCOPED_TRACE("end");
        Rig rig;
        rig.sniff_after(bytes_of("hello"));
        rig.feed({}, true);
        EXPECT_EQ(rig.read(100), bytes_of("hello"));
        EXPECT_TRUE(rig.read(100).empty());
    }
    {
        SCOPED_TRACE("error");
        test::MemoryStreamOptions fails;
        // The failure is set to follow the 5 bytes the sniff takes, so it surfaces on the first
        // read after the buffer is drained.
        fails.fail_read_after = 5;
        fails.error = IoError(IoErrorKind::ConnectionReset, "reset after sniffing");
        Rig rig(fails);
        rig.sniff_after(bytes_of("hello"));
        EXPECT_EQ(rig.read(100), bytes_of("hello"));
        try {
            rig.read(100);
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "reset after sniffing");
        }
    }
    {
        SCOPED_TRACE("a read with no room");
        Rig rig;
        rig.sniff_after(bytes_of("xy"));
        // A zero-byte read returns nothing and takes nothing from the buffer.
        EXPECT_TRUE(rig.read(0).empty());
        EXPECT_EQ(rig.stream->buffered().size(), 2u);
    }
}

TEST(SniffingStream, NestedBuffersComeOutermostFirst) {
    asio::io_context io;
    test::MemoryStreamOptions halves;
    halves.read_chunk = 1500;
    auto p = test::memory_stream_pair(io.get_executor(), {}, halves);
    auto inner = std::make_unique<SniffingStream>(std::move(p.b));
    auto* inner_ptr = inner.get();
    SniffingStream outer(std::move(inner));
    // 3000 bytes of an unfinished TLS record: the inner sniffer keeps them all (two reads); the outer
    // one's single read takes the first 2048 of them.
    std::vector<std::uint8_t> data(3000);
    // i * 7 fills the bytes with varied values so a reordering would show. Bytes 0, 1 and 3 then
    // give a handshake byte, version 3 and a record length of at least 8192, so the record is
    // never whole.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    data[0] = 0x16;
    data[1] = 0x03;
    data[3] = 0x20;
    Session sess;
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await p.a->write_all(data);
        EXPECT_EQ(co_await inner_ptr->sniff_tls(20ms), std::nullopt);
        EXPECT_EQ(co_await outer.sniff_http(sess, 20ms), std::nullopt);
        co_await p.a->write_all(std::vector<std::uint8_t>(100, 0xCC));
        co_await p.a->shutdown();
    }());
    // 2048 + 952 = 3000, so nothing read while sniffing is lost.
    EXPECT_EQ(outer.buffered().size(), 2048u);
    EXPECT_EQ(inner_ptr->buffered().size(), 952u);
    auto delivered = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        for (;;) {
            std::size_t n = co_await outer.read(MutableBytes(buf, sizeof(buf)));
            if (n == 0) co_return out;
            out.insert(out.end(), buf, buf + n);
        }
    }());
    std::vector<std::uint8_t> expect = data;
    expect.insert(expect.end(), 100, 0xCC);
    // Reads drain outer's buffer, then inner's, then the 100 bytes sent afterwards.
    EXPECT_EQ(delivered, expect);
}

// A relay may move bytes on the socket under a sniffing stream only once the sniffed bytes are out.
TEST(SniffingStream, PlainOnlyOnceTheBufferedBytesAreOut) {
    asio::io_context io;
    // A real TCP pair, because plain_tcp hands back the TcpStream itself.
    auto [peer_s, inner_s] = test::connected_tcp_pair(io);
    auto peer = io::make_tcp_stream(std::move(peer_s));
    auto inner = std::make_unique<io::TcpStream>(std::move(inner_s));
    io::TcpStream* socket = inner.get();
    SniffingStream s(std::move(inner));
    EXPECT_EQ(s.plain_tcp(), socket);  // nothing sniffed yet
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await peer->write_all(bytes_of("GET / HTTP/1.1\r\n"));
        co_await s.sniff_tls(1s);
    }());
    EXPECT_EQ(s.plain_tcp(), nullptr);  // the sniffed bytes come first, through read()
    auto got = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> buf(64);
        buf.resize(co_await s.read(buf));
        co_return buf;
    }());
    EXPECT_EQ(got, bytes_of("GET / HTTP/1.1\r\n"));
    // Once a read has emptied the buffer, the socket is reachable again.
    EXPECT_EQ(s.plain_tcp(), socket);
}

TEST(SniffingStream, WritesGoStraightToTheInnerStream) {
    test::MemoryStreamOptions small_writes;
    small_writes.write_chunk = 3;
    Rig rig(small_writes);
    rig.sniff_after(bytes_of("buffered"));
    const auto five = bytes_of("hello");
    auto taken = run_coro(rig.io, [&]() -> asio::awaitable<std::size_t> {
        // The empty first slice is skipped, and write_chunk = 3 makes the inner stream take only
        // three of the five bytes.
        ConstBytes slices[] = {ConstBytes{}, five};
        co_return co_await rig.stream->write_vectored(slices);
    }());
    EXPECT_EQ(taken, 3u);  // the first non-empty slice, as far as the inner stream takes it
    EXPECT_FALSE(rig.stream->is_write_vectored());
    auto got = run_coro(rig.io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> b(3);
        co_await rig.pair.a->read_exact(b);
        co_return b;
    }());
    EXPECT_EQ(got, bytes_of("hel"));
    EXPECT_EQ(rig.stream->buffered().size(), 8u);  // the replay is not touched by writes
}

}  // namespace
}  // namespace tarn::sniff
