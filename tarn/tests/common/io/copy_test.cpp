#include "common/io/copy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

// Runs every handler that is ready, until nothing is left to do without waiting.
void settle(asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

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
    EXPECT_EQ(rig.source.probe_b->reads, 4u);  // 2048, 2048, 904, then the end
    rig.sink.a.reset();
    EXPECT_EQ(rig.drain_sink(), data);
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
