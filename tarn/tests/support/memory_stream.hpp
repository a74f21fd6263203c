#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/io/stream.hpp"
#include "common/io_error.hpp"

// Two connected in-memory ProxyStreams: what one end writes the other reads. For protocol tests that do
// not need sockets. Both ends belong to one strand (a test's io_context run on one thread).
namespace tarn::test {

struct MemoryStreamOptions {
    std::size_t read_chunk = 0;   // each read hands out at most this many bytes (0: as many as fit)
    std::size_t write_chunk = 0;  // each write takes at most this many bytes (0: all of them)
    std::size_t capacity = 0;     // bytes written and not yet read by the peer before a write waits (0: no limit)
    std::optional<std::size_t> fail_read_after;   // once this many bytes were read, reads throw `error`
    std::optional<std::size_t> fail_write_after;  // once this many bytes were written, writes throw `error`
    bool write_zero = false;                      // writes take nothing and return 0
    bool fail_flush = false;                      // flush throws `error`
    bool fail_shutdown = false;                   // shutdown throws `error`
    IoError error{IoErrorKind::ConnectionReset, "connection reset by peer"};
};

// What happened to one end, readable after the stream itself was handed away.
struct MemoryStreamProbe {
    std::size_t bytes_read = 0;
    std::size_t bytes_written = 0;
    std::size_t reads = 0;  // read calls that returned (bytes or the end)
    std::size_t flushes = 0;
    std::size_t shutdowns = 0;  // completed shutdowns
    std::size_t aborts = 0;
    bool dropped = false;
};

struct MemoryStreamPair {
    AnyStream a;
    AnyStream b;
    std::shared_ptr<const MemoryStreamProbe> probe_a;
    std::shared_ptr<const MemoryStreamProbe> probe_b;
};

// Ends a and b, each with its own options (they shape that end's reads and writes). Shutting down one
// end's write side makes the other end read the end once the bytes before it are read; dropping an end
// does the same, and makes the other end's writes fail with BrokenPipe. Aborting an end makes the other
// end read a ConnectionReset once the bytes before it are read, and its writes fail with one.
MemoryStreamPair memory_stream_pair(const boost::asio::any_io_executor& ex, MemoryStreamOptions a = {},
                                    MemoryStreamOptions b = {});

}  // namespace tarn::test
