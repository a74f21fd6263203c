#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "common/io/stream.hpp"
#include "common/io_error.hpp"

// Copying the bytes of a proxied TCP connection.
namespace tarn::io {

inline constexpr std::string_view kWriteZeroText = "write zero byte into writer";

// The largest slice a busy direction reads and writes at a time on the buffered path, unless the
// configured buffer is larger still.
inline constexpr std::size_t kCopyMaxSlice = 128 * 1024;

// The state of one direction of a copy, kept by the caller so that nothing is lost when the copy is cut.
//
// The buffer adapts to the traffic: it starts at `base` bytes and doubles (up to kCopyMaxSlice or base,
// whichever is larger) after every read that filled it. After a read that did not, a reader that can wait
// for readable bytes (ProxyStream::wait_readable: a TCP socket, a TUN flow, the streams over them) keeps
// the size if that read took a quarter of it or more, else halves it (at least `base`): a framed or
// enciphered stream hands out what it had opened, often less than a grown buffer while bytes keep coming;
// any other reader drops back to `base` (it had nothing more waiting). Those are the sizes of the reads;
// the block behind them is kept while it is large enough (`capacity`, never beyond the largest slice), so
// a busy direction whose reads vary in size allocates nothing after its first large read. A reader that
// can wait has the block only while it has bytes to hand out: when its next read would wait
// (ProxyStream::read_ready), the block goes and the direction waits for the next bytes without one (an
// idle direction holds no buffer), which then comes back at the size that read would have had (`resume`).
// A reader that cannot wait keeps its block while it is idle. Where both streams are plain kernel TCP
// sockets, the copy moves the bytes itself: small reads go through a buffer of `base` bytes that is freed whenever the
// reader has nothing more (an idle direction holds no buffer), and once a read fills it the bytes go socket -> pipe ->
// socket with splice(2), never entering user space; the pipe is closed again when the reader runs dry after a read of
// at most `base` bytes.
struct CopyBuffer {
    explicit CopyBuffer(std::size_t size) noexcept : base(size == 0 ? 1 : size) {}
    ~CopyBuffer() { release(); }
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;

    std::size_t base;                     // the size of the buffer of a direction that is not busy
    std::size_t pos = 0;                  // first byte of buf not yet written
    std::size_t cap = 0;                  // valid bytes in buf (pos <= cap <= size)
    std::uint64_t amt = 0;                // bytes written so far
    std::unique_ptr<std::uint8_t[]> buf;  // null while the direction holds no buffer
    std::size_t size = 0;                 // of buf, as the reads use it
    std::size_t capacity = 0;             // allocated behind buf (size <= capacity <= the largest slice)
    std::size_t last_read = 0;            // bytes of the last read that moved any
    std::size_t resume = 0;               // the size a buffer freed for a wait comes back at (0: base)
    int pipe_r = -1;                      // the splice pipe, while the direction is busy on plain sockets
    int pipe_w = -1;
    std::size_t piped = 0;                                // bytes in the pipe, not yet written
    std::uint64_t spliced = 0;                            // bytes written from the pipe
    bool read_done = false;                               // the reader reported its end
    bool need_flush = false;                              // bytes were written since the last flush
    bool spliceable = false;                              // the plain sockets were made ready for splice(2)
    bool write_waiting = false;                           // a write waits for the writer to take bytes
    std::chrono::steady_clock::time_point active{};       // when a read or a write last moved bytes
    std::chrono::steady_clock::time_point write_since{};  // start of the waiting write, or its last progress

    // Frees the buffer and closes the pipe (bytes still in them are dropped).
    void release() noexcept;
    // The size of the next read, from the last one (see above); `reader_waits`: its reader can wait for
    // readable bytes.
    std::size_t next_size(bool reader_waits) const noexcept;
    // The buffer for the next read, of next_size(); allocates only when it grows past the capacity it
    // already has (a busy direction keeps its largest buffer while its reads vary in size).
    MutableBytes buffer_for_read(bool reader_waits);
};

// Copies from reader to writer until the reader's end: each read fills at most the buffer (sized as
// above), and everything read is written (resuming partial writes at pos) before the next read. The
// writer is flushed before a read that follows new writes, and once more at the end. Returns the bytes
// written (state.amt). Whenever nothing is held and both streams report a plain TCP socket, the rest of
// the copy runs on the sockets (see CopyBuffer), telling the streams what moved.
// A write that takes 0 bytes fails with WriteZero "write zero byte into writer"; other errors pass
// through unchanged. state keeps the progress when the copy fails or is cancelled.
asio::awaitable<std::uint64_t> copy_buffered(CopyBuffer& state, ProxyStream& reader, ProxyStream& writer);

// Blocks SIGPIPE on the calling thread for its lifetime (a failed splice into a socket then fails with
// EPIPE instead of raising it); at its end it takes any SIGPIPE left pending and restores the thread's
// mask. For a thread that runs relays and goes on doing other things afterwards; threads that only run
// relays may keep the signal blocked (the relay blocks it itself when it is not).
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    bool was_blocked_ = false;
};

struct RelayTotals {
    std::uint64_t uplink = 0;    // bytes copied from lhs to rhs
    std::uint64_t downlink = 0;  // bytes copied from rhs to lhs
    bool operator==(const RelayTotals&) const = default;
};

// The end of a relay: the totals, or the error that ended it. An error travels as a value: a reset, a
// time-out or the cancellation that ends a relay is an ordinary end of a link, not an exception.
using RelayResult = std::expected<RelayTotals, IoError>;

struct RelayLimits {
    // How long each direction may stay idle once its idle limit runs (see relay()).
    std::chrono::steady_clock::duration uplink_timeout{};
    std::chrono::steady_clock::duration downlink_timeout{};
    // How long the uplink's writer may wait (in a write, a flush, its shutdown, or for its peer to take
    // what it was given) while nothing it was given moves on toward the server (see relay()). A server that stops
    // reading would otherwise hold the link for as long as it keeps the connection, even after the client
    // has gone: the client's end or reset cannot reach the relay through a full receive window. Progress
    // is read where it happens, at the socket under the writer (ProxyStream::write_progress: the bytes
    // the server acknowledged), so a writer whose calls each carry much (a WebSocket message, a TLS
    // chunk, a plain socket that wakes its writer only after a third of its buffer drained) is never cut
    // while its server reads, however slowly; a writer with no socket under it is measured by its calls
    // returning. max() is no limit. The downlink has none: a client may stop reading for as long as it
    // likes while the server has not ended (a paused player).
    std::chrono::steady_clock::duration uplink_write_timeout = std::chrono::steady_clock::duration::max();
};

// Relays one connection both ways until both directions are done: the uplink reads lhs (the inbound)
// and writes rhs (the outbound), the downlink the reverse, each with its own CopyBuffer of base `size`
// bytes. A direction's life, in one state machine:
//   copying     it reads, writes and flushes until its reader's end, then shuts its writer down;
//   cut         its idle limit passed while it copied: the operation it waits in is ended, and it goes
//               on like one whose reader ended (shuts its writer down) when that drops nothing: no bytes
//               held (read and not written, or not flushed) and its peer took every byte written; else
//               it fails with TimedOut "downlink idle timeout passed with bytes not delivered" (or
//               "uplink ..."; "uplink idle timeout passed during its shutdown" when the cut lands there);
//   delivering  its peer has yet to take the bytes written before that shutdown (write_mark, delivered:
//               at a socket, acknowledged; what the shutdown itself sends does not count);
//   done        the peer took them all (at once when it wrote none);
//   failed      a read, write, flush or shutdown failed, the peer lost bytes, or a limit passed where
//               bytes would be lost: the relay ends with that error at once, the other direction
//               abandoned without a shutdown.
// Each direction has one clock, fed by every kind of its own progress: a read, a write, a byte its
// peer acknowledged (write_progress, read soon after a limit starts, then every quarter of it, and
// dated at the reading). Two limits are judged on it, each only on a fresh reading:
//   - the idle limit (limits.uplink_timeout, limits.downlink_timeout) runs while the direction copies
//     once the other direction is done (its peer took everything), and while it delivers, from its own
//     shutdown. It never runs for time in which the other direction's peer was still taking bytes: an
//     answer that comes after a long upload is relayed whole. A direction is idle only when nothing of
//     it moved for the whole limit, so a peer that keeps taking bytes, however slowly, is never cut, and
//     no link waits for ever: an idle copying direction is cut, an idle delivering one fails the link
//     with "... with bytes not delivered";
//   - the uplink's write limit (limits.uplink_write_timeout) runs while an operation of its writer waits
//     (a write, a flush, the shutdown, or the server's taking of the bytes before the shutdown): nothing
//     moved for that long fails the link with TimedOut "uplink write timed out".
// Only the cancellation that made a cut is forgiven.
//
// Also: a relay whose directions both ended before it started ends at once; a shutdown toward a peer
// that has gone after taking every byte is no failure when that peer's end was read (else the link
// fails with it); a cancellation of the awaiting task ends it with Cancelled "relay cancelled", leaving
// the streams as they are. While it waits it holds one timer (armed only while something is due, on a
// coarse grid when that is far ahead), and no coroutine and no buffer for an idle direction between two
// plain TCP sockets. Everything runs on the caller's executor, which must be a strand (or a
// single-threaded context), so the streams see at most one read and one write at a time.
asio::awaitable<RelayResult> relay(ProxyStream& lhs, ProxyStream& rhs, std::size_t size, RelayLimits limits);

// Ends the two streams of a link whose relay failed, abortively and together (ProxyStream::abort): each
// peer gets the bytes already handed to its connection (for at most kAbortDrainLimit), then a reset,
// never a clean end that would pass a cut transfer off as a whole one. In a task being cancelled (a
// stop) both are reset at once; such a task must turn throw_if_cancelled off before it awaits this, or
// the await itself throws and both connections close with a clean end (relay_link does). Never fails.
asio::awaitable<void> abort_link(ProxyStream& lhs, ProxyStream& rhs);

// A link's relay as the core runs it: relay(), then, when it failed, abort_link() on both streams, also
// in a task being cancelled (a stop, a tear-down): it turns throw_if_cancelled off for that. `ended` is
// told the result as soon as the relay ends, before any abort (a link line need not wait for it).
// Returns the relay's result.
asio::awaitable<RelayResult> relay_link(ProxyStream& lhs, ProxyStream& rhs, std::size_t size, RelayLimits limits,
                                        const std::function<void(const RelayResult&)>& ended = {});

// relay() for callers that take failures as exceptions: the totals, or the error thrown as IoError.
asio::awaitable<RelayTotals> copy_bidirectional(ProxyStream& lhs, ProxyStream& rhs, std::size_t size,
                                                std::chrono::steady_clock::duration uplink_timeout,
                                                std::chrono::steady_clock::duration downlink_timeout);

}  // namespace tarn::io
