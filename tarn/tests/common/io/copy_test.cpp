#include "common/io/copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Runs every handler that is ready, until nothing is left to do without waiting.
void settle(asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
}

using test::bytes_of;

// A copy from `source` (whose feeding end the test writes) to `sink` (whose far end the test reads),
// run in the background so that the test can look at it while it waits.
struct CopyRig {
    explicit CopyRig(asio::io_context& io, test::MemoryStreamOptions reader_opts = {},
                     test::MemoryStreamOptions writer_opts = {}, std::size_t size = 2048)
        : io(io),
          source(test::memory_stream_pair(io.get_executor(), {}, reader_opts)),
          sink(test::memory_stream_pair(io.get_executor(), writer_opts)),
          state(size) {}

    void start() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                try {
                    result = co_await copy_buffered(state, *source.b, *sink.a);
                } catch (const IoError& e) {
                    error.emplace(e);
                }
                done = true;
            },
            asio::detached);
    }
    void feed(std::vector<std::uint8_t> data, bool then_end) {
        asio::co_spawn(
            io,
            [this, data = std::move(data), then_end]() -> asio::awaitable<void> {
                co_await source.a->write_all(data);
                if (then_end) co_await source.a->shutdown();
            },
            asio::detached);
    }
    std::vector<std::uint8_t> drain_sink() {
        std::vector<std::uint8_t> out;
        test::run_coro(io, [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8192];
            for (;;) {
                std::size_t n = co_await sink.b->read(MutableBytes(buf, sizeof(buf)));
                if (n == 0) co_return;
                out.insert(out.end(), buf, buf + n);
            }
        }());
        return out;
    }

    asio::io_context& io;
    test::MemoryStreamPair source;  // a: the test feeds it; b: the copy's reader
    test::MemoryStreamPair sink;    // a: the copy's writer; b: the test reads it
    CopyBuffer state;
    bool done = false;
    std::uint64_t result = 0;
    std::optional<IoError> error;
};

TEST(CopyBuffered, WritesAndFlushesBeforeWaitingForMoreThenFinishesAtTheEnd) {
    asio::io_context io;
    CopyRig rig(io);
    rig.start();
    rig.feed(bytes_of("abc"), false);
    settle(io);
    EXPECT_FALSE(rig.done);
    EXPECT_EQ(rig.sink.probe_a->bytes_written, 3u);
    EXPECT_EQ(rig.sink.probe_a->flushes, 1u);  // flushed while the reader has nothing more
    EXPECT_EQ(rig.state.amt, 3u);

    rig.feed({}, true);
    settle(io);
    ASSERT_TRUE(rig.done);
    EXPECT_FALSE(rig.error);
    EXPECT_EQ(rig.result, 3u);
    EXPECT_EQ(rig.sink.probe_a->flushes, 2u);    // and once more at the end
    EXPECT_EQ(rig.sink.probe_a->shutdowns, 0u);  // shutting down is the relay's business
}

TEST(CopyBuffered, ReaderAtItsEndAtOnce) {
    asio::io_context io;
    CopyRig rig(io);
    rig.start();
    rig.feed({}, true);
    settle(io);
    ASSERT_TRUE(rig.done);
    EXPECT_EQ(rig.result, 0u);
    EXPECT_EQ(rig.sink.probe_a->flushes, 1u);
}

TEST(CopyBuffered, ShortWritesResumeWhereTheyStopped) {
    asio::io_context io;
    test::MemoryStreamOptions one_byte;
    one_byte.write_chunk = 1;
    CopyRig rig(io, {}, one_byte);
    std::vector<std::uint8_t> data(300);
    std::iota(data.begin(), data.end(), 0);
    rig.start();
    rig.feed(data, true);
    settle(io);
    ASSERT_TRUE(rig.done);
    EXPECT_EQ(rig.result, 300u);
    rig.sink.a.reset();  // the far end then reads the end
    EXPECT_EQ(rig.drain_sink(), data);
}

TEST(CopyBuffered, EveryReadIsWrittenOutBeforeTheNext) {
    asio::io_context io;
    test::MemoryStreamOptions slow_writer;
    slow_writer.write_chunk = 100;
    CopyRig rig(io, {}, slow_writer, 2048);
    std::vector<std::uint8_t> data(5000);
    std::iota(data.begin(), data.end(), 0);
    rig.feed(data, true);
    settle(io);  // everything waits in the reader before the copy starts
    rig.start();
    settle(io);
    ASSERT_TRUE(rig.done);
    EXPECT_EQ(rig.result, 5000u);
    EXPECT_EQ(rig.source.probe_b->reads, 3u);  // 2048 (filled: the buffer doubles), 2952, then the end
    rig.sink.a.reset();
    EXPECT_EQ(rig.drain_sink(), data);
}

// A busy direction reads larger slices: the buffer doubles after each read that filled it, up to
// kCopyMaxSlice (or the base size when that is larger), and a read that did not fill it brings it back
// to the base size, which is what the direction then holds while it waits.
TEST(CopyBuffered, TheBufferGrowsWhileReadsFillItAndShrinksWhenTheyDoNot) {
    struct Case {
        const char* name;
        std::size_t waiting;  // bytes in the reader before the copy starts
        std::size_t base;
        std::size_t reads;  // reads that moved bytes
    };
    const Case cases[] = {
        {"one doubling", 5000, 2048, 2},                        // 2048, 2952
        {"three doublings", 20000, 2048, 4},                    // 2048, 4096, 8192, 5664
        {"capped at the largest slice", 1 << 20, 2048, 14},     // 2 K .. 64 K (126 K), 7 x 128 K, then 2 K
        {"a base above the cap stays", 300000, 256 * 1024, 2},  // 262144, 37856
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        CopyRig rig(io, {}, {}, c.base);
        std::vector<std::uint8_t> data(c.waiting);
        std::iota(data.begin(), data.end(), 0);
        rig.feed(data, false);
        settle(io);
        rig.start();
        settle(io);
        EXPECT_FALSE(rig.done);  // waiting for more
        EXPECT_EQ(rig.state.amt, c.waiting);
        EXPECT_EQ(rig.source.probe_b->reads, c.reads);
        EXPECT_EQ(rig.state.size, c.base);  // what the waiting direction's read takes
        rig.feed({}, true);
        settle(io);
        ASSERT_TRUE(rig.done);
        rig.sink.a.reset();
        EXPECT_EQ(rig.drain_sink(), data);
    }
}

// A reader that can wait for readable bytes and hands out at most the next of `slices` bytes a read (the
// last one repeats), as a framed or enciphered stream hands out what one receive brought; it always has
// bytes to hand out. It records the size of every buffer it is offered and counts the waits for it.
class SlicedReader final : public ProxyStream {
public:
    SlicedReader(std::size_t total, std::vector<std::size_t> slices, bool waits = true)
        : left_(total), slices_(std::move(slices)), waits_(waits) {}
    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        offered.push_back(buf.size());
        at.push_back(buf.data());
        const std::size_t slice = slices_[std::min(next_++, slices_.size() - 1)];
        const std::size_t n = std::min({buf.size(), slice, left_});
        std::fill_n(buf.data(), n, std::uint8_t{'x'});
        left_ -= n;
        co_return n;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return buf.size(); }
    asio::awaitable<void> shutdown() override { co_return; }
    bool waits_readable() const noexcept override { return waits_; }
    asio::awaitable<void> wait_readable() override {
        ++waited;
        co_return;
    }

    std::vector<std::size_t> offered;
    std::vector<const std::uint8_t*> at;  // where each offered buffer was
    std::size_t waited = 0;

private:
    std::size_t left_;
    std::vector<std::size_t> slices_;
    bool waits_;
    std::size_t next_ = 0;
};

// A reader that can wait hands out less than a grown buffer while still busy: the buffer comes back at
// its size after a read that took a quarter of it or more, and halves after smaller ones, down to the
// base size (not straight back to the base size, which made a download crawl in small slices).
TEST(CopyBuffered, AWaitingReaderGetsItsBufferBackAtTheSizeItsReadsTake) {
    struct Case {
        const char* name;
        std::size_t total;
        std::vector<std::size_t> slices;
        std::vector<std::size_t> offered;
    };
    const Case cases[] = {
        {"reads of 60000 bytes keep a 64 KiB buffer",
         300000,
         {60000},
         {2048, 4096, 8192, 16384, 32768, 65536, 65536, 65536, 65536, 65536}},
        {"small reads halve it down to the base size",
         129024 + 700,
         {2048, 4096, 8192, 16384, 32768, 65536, 100},
         {2048, 4096, 8192, 16384, 32768, 65536, 131072, 65536, 32768, 16384, 8192, 4096, 2048, 2048}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        SlicedReader reader(c.total, c.slices);
        auto sink = test::memory_stream_pair(io.get_executor());
        CopyBuffer state(2048);
        std::uint64_t copied = 0;
        test::run_coro(io,
                       [&]() -> asio::awaitable<void> { copied = co_await copy_buffered(state, reader, *sink.a); }());
        EXPECT_EQ(copied, c.total);
        EXPECT_EQ(reader.offered, c.offered);
    }
}

// A reader whose reads vary in size (a packet stack hands out what its segments hold) gets its buffer
// sized as before, but in the block it already has: a new one only when the buffer grows past the
// largest it had, never more than the largest slice, and none when it shrinks and grows back. A reader
// that can wait for readable bytes but has them keeps its block too: it is let go only for a wait.
TEST(CopyBuffered, ABusyDirectionKeepsItsBufferAcrossReadsOfChangingSize) {
    // Grows to 128 KiB, drops back after a short read and grows again, twice.
    const std::vector<std::size_t> slices = {2048, 4096, 8192,  16384, 32768, 65536,  131072, 100, 2048,
                                             4096, 8192, 16384, 32768, 65536, 131072, 131072, 100, 4096};
    std::size_t total = 0;
    for (const auto n : slices) total += n;
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "a reader that can wait" : "a reader that cannot wait");
        asio::io_context io;
        SlicedReader reader(total, slices, waits);
        auto sink = test::memory_stream_pair(io.get_executor());
        CopyBuffer state(2048);
        std::uint64_t copied = 0;
        test::run_coro(io,
                       [&]() -> asio::awaitable<void> { copied = co_await copy_buffered(state, reader, *sink.a); }());
        EXPECT_EQ(copied, total);
        EXPECT_EQ(reader.waited, 0u);  // it always had bytes: the copy never let its buffer go to wait
        ASSERT_GE(reader.offered.size(), slices.size());
        std::size_t largest = 0;
        for (std::size_t i = 0; i < reader.offered.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i) + " of " + std::to_string(reader.offered[i]) + " bytes");
            EXPECT_LE(reader.offered[i], kCopyMaxSlice);
            const bool grew = reader.offered[i] > largest;
            if (i > 0) {
                EXPECT_EQ(reader.at[i] != reader.at[i - 1], grew);
            }
            largest = std::max(largest, reader.offered[i]);
        }
        EXPECT_EQ(largest, kCopyMaxSlice);
    }
}

// Bytes from `from` until `n` have arrived.
asio::awaitable<std::vector<std::uint8_t>> read_n(ProxyStream& from, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    co_await from.read_exact(out);
    co_return out;
}

// Between two plain TCP sockets the copy moves bytes itself: a direction waiting for bytes holds no
// buffer and no pipe; a busy one splices through a pipe, which goes again once the traffic is small.
TEST(CopyBuffered, OnPlainSocketsIdleHoldsNothingAndBusySplices) {
    asio::io_context io;
    auto [feed_s, reader_s] = test::connected_tcp_pair(io);
    auto [writer_s, sink_s] = test::connected_tcp_pair(io);
    AnyStream feed = make_tcp_stream(std::move(feed_s)), reader = make_tcp_stream(std::move(reader_s));
    AnyStream writer = make_tcp_stream(std::move(writer_s)), sink = make_tcp_stream(std::move(sink_s));
    CopyBuffer state(2048);
    bool done = false;
    std::uint64_t result = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await copy_buffered(state, *reader, *writer);
            done = true;
        },
        asio::detached);

    // Passes data through the copy and waits until the copy waits again.
    auto pass = [&](const std::vector<std::uint8_t>& data) {
        auto got = test::run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            co_return co_await (feed->write_all(data) && read_n(*sink, data.size()));
        }());
        EXPECT_EQ(got, data);
        settle(io);
    };

    pass(bytes_of("abc"));
    EXPECT_EQ(state.amt, 3u);
    EXPECT_EQ(state.spliced, 0u);   // small: through the small buffer...
    EXPECT_EQ(state.buf, nullptr);  // ...which is gone while the direction waits
    EXPECT_EQ(state.pipe_r, -1);

    std::vector<std::uint8_t> bulk(4 << 20);
    std::iota(bulk.begin(), bulk.end(), 7);
    pass(bulk);
    EXPECT_EQ(state.amt, 3u + bulk.size());
    EXPECT_GT(state.spliced, bulk.size() / 2);  // busy: most of it never entered user space
    EXPECT_EQ(state.buf, nullptr);

    pass(bytes_of("xyz"));  // small again: the pipe goes
    EXPECT_EQ(state.amt, 6u + bulk.size());
    EXPECT_EQ(state.pipe_r, -1);
    EXPECT_EQ(state.buf, nullptr);

    test::run_coro(io, feed->shutdown());
    settle(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(result, 6u + bulk.size());
}

// A plain socket's failure ends the copy with its error, whichever way the bytes were moving.
TEST(CopyBuffered, OnPlainSocketsAResetFailsTheCopy) {
    asio::io_context io;
    auto [feed_s, reader_s] = test::connected_tcp_pair(io);
    auto [writer_s, sink_s] = test::connected_tcp_pair(io);
    AnyStream reader = make_tcp_stream(std::move(reader_s)), writer = make_tcp_stream(std::move(writer_s));
    CopyBuffer state(2048);
    std::optional<IoError> error;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await copy_buffered(state, *reader, *writer);
            } catch (const IoError& e) {
                error.emplace(e);
            }
            done = true;
        },
        asio::detached);
    // The sink goes away with a reset while the feed keeps sending: the writes into it fail (with
    // SIGPIPE blocked, never killing the process).
    test::set_linger_zero(sink_s);
    sink_s.close();
    std::vector<std::uint8_t> bulk(1 << 20, 1);
    boost::system::error_code ec;
    asio::write(feed_s, asio::buffer(bulk.data(), 64 * 1024), ec);
    test::run_coro(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && !done; ++i) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    ASSERT_TRUE(done);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->kind() == IoErrorKind::ConnectionReset || error->kind() == IoErrorKind::BrokenPipe)
        << error->message();
}

TEST(CopyBuffered, Failures) {
    struct Case {
        const char* name;
        test::MemoryStreamOptions reader;
        test::MemoryStreamOptions writer;
        IoErrorKind kind;
        std::string text;
        bool need_flush_after;
    };
    test::MemoryStreamOptions read_fails;
    read_fails.fail_read_after = 0;
    read_fails.error = IoError(IoErrorKind::ConnectionReset, "peer reset");
    test::MemoryStreamOptions write_zero;
    write_zero.write_zero = true;
    test::MemoryStreamOptions write_fails;
    write_fails.fail_write_after = 1;
    write_fails.error = IoError(IoErrorKind::BrokenPipe, "pipe gone");
    test::MemoryStreamOptions flush_fails;
    flush_fails.fail_flush = true;
    flush_fails.error = IoError(IoErrorKind::Other, "flush failed");
    const Case cases[] = {
        {"read error", read_fails, {}, IoErrorKind::ConnectionReset, "peer reset", false},
        {"write zero", {}, write_zero, IoErrorKind::WriteZero, "write zero byte into writer", false},
        {"write error", {}, write_fails, IoErrorKind::BrokenPipe, "pipe gone", true},
        {"flush error", {}, flush_fails, IoErrorKind::Other, "flush failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        CopyRig rig(io, c.reader, c.writer);
        rig.start();
        rig.feed(bytes_of("xyz"), false);
        settle(io);
        ASSERT_TRUE(rig.done);
        ASSERT_TRUE(rig.error);
        EXPECT_EQ(rig.error->kind(), c.kind);
        EXPECT_EQ(rig.error->message(), c.text);
        EXPECT_EQ(rig.state.need_flush, c.need_flush_after);
        if (c.kind == IoErrorKind::WriteZero) {
            EXPECT_EQ(rig.state.pos, 0u);
            EXPECT_EQ(rig.state.cap, 3u);
        }
    }
}

}  // namespace
}  // namespace tarn::io
