#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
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
    // Once the downlink has finished, how long the uplink may stay idle; once the uplink has finished,
    // how long the downlink may (see relay()).
    std::chrono::steady_clock::duration uplink_timeout{};
    std::chrono::steady_clock::duration downlink_timeout{};
    // How long the uplink's writer may wait (in a write, a flush or its shutdown) while nothing it was
    // given moves on toward the server. A server that stops reading would otherwise hold the link for as
    // long as it keeps the connection, even after the client has gone: the client's end or reset cannot
    // reach the relay through a full receive window. Progress is read where it happens, at the socket
    // under the writer (ProxyStream::write_progress: the bytes the server acknowledged), so a writer
    // whose calls each carry much (a WebSocket message, a TLS chunk, a plain socket that wakes its writer
    // only after a third of its buffer drained) is never cut while its server reads, however slowly; a
    // writer with no socket under it is measured by its calls returning. max() is no limit. The downlink
    // has none: a client may stop reading for as long as it likes (a paused player).
    std::chrono::steady_clock::duration uplink_write_timeout = std::chrono::steady_clock::duration::max();
};

// Relays one connection both ways until both directions are finished: the uplink reads lhs (the
// inbound) and writes rhs (the outbound), the downlink the reverse, each with its own CopyBuffer of
// base `size` bytes. A direction is finished when its reader has ended, everything has been written and
// flushed, the other stream's write side has been shut down and that stream's peer has taken every byte
// written before the shutdown (ProxyStream::write_mark and delivered: at a TCP socket, the peer
// acknowledged them; what the shutdown itself sends, a FIN, a TLS close_notify, does not count); its
// buffer and pipe are released once it is shut down. Until the peer has taken them the direction waits
// like a write in progress, looking again soon after the shutdown and then less and less often (up to
// every 100 ms); a peer that resets short of them fails the link with the reset.
//
// Once the uplink has finished, the downlink may stay idle for at most limits.downlink_timeout; once the
// downlink has finished, the uplink for at most limits.uplink_timeout. The time counts from that moment
// or from the remaining direction's last read or write that moved bytes (or, once it is shut down, the
// last time its peer was seen taking bytes), whichever is later: a transfer that keeps flowing after the
// other side's end is never cut, while a half-closed link that nobody uses any more still ends. When the
// time has passed, the remaining direction is cut at its wait. A cut that drops nothing (no bytes read
// and not yet written or flushed, none its peer has not acknowledged) shuts its writer down and the
// relay ends normally with the counts so far, on a plain socket and on a protocol stream alike. A cut
// that would drop bytes fails the link with TimedOut "uplink idle timeout passed with bytes not
// delivered" (or "downlink ..."), and one that lands while the uplink's writer is in its shutdown with
// "uplink idle timeout passed during its shutdown". Only the cancellation that made the cut is forgiven:
// any other failure of the direction is the link's. A relay whose two directions have both ended by the
// time it starts (both ends, or an end and a reset, already arrived) ends at once. An uplink writer that
// takes nothing for limits.uplink_write_timeout (in a write, a flush, its shutdown, or waiting for its
// peer to take what it was given) ends the relay with TimedOut "uplink write timed out": its progress is
// read every quarter of the limit while it waits, and bytes that moved are dated at the reading that saw
// them, so the cut comes between one and one and a quarter limits after the last byte moved.
//
// The first error of either direction (read, write, flush, shutdown, a peer that lost bytes) ends the
// relay at once with that error; the other direction is abandoned without a shutdown. A shutdown toward
// a peer that has already gone (not connected, broken pipe, reset) after everything was written and
// flushed is no failure of its own when that peer took every byte before it: the direction then counts
// as finished; the relay ends with its counts when that peer's end was read (it closed the whole
// connection, or reset it after its end), and with that failure when the peer went without an end. A
// cancellation of the awaiting task ends it with Cancelled "relay cancelled" and leaves the streams as
// they are.
//
// What it holds while it waits is small: one timer for the whole link, armed only while a deadline is
// due; a direction between two plain TCP sockets is driven by completion handlers, holding no
// coroutine and (while idle) no buffer; any other direction runs a coroutine of its own until both of
// its streams are plain. Everything runs on the caller's executor, which must be a strand (or a
// single-threaded context), so the streams see at most one read and one write at a time.
asio::awaitable<RelayResult> relay(ProxyStream& lhs, ProxyStream& rhs, std::size_t size, RelayLimits limits);

// Ends the two streams of a link whose relay failed, abortively and together (ProxyStream::abort): each
// peer gets the bytes already handed to its connection (for at most kAbortDrainLimit), then a reset,
// never a clean end that would pass a cut transfer off as a whole one. Never fails.
asio::awaitable<void> abort_link(ProxyStream& lhs, ProxyStream& rhs);

// relay() for callers that take failures as exceptions: the totals, or the error thrown as IoError.
asio::awaitable<RelayTotals> copy_bidirectional(ProxyStream& lhs, ProxyStream& rhs, std::size_t size,
                                                std::chrono::steady_clock::duration uplink_timeout,
                                                std::chrono::steady_clock::duration downlink_timeout);

}  // namespace tarn::io
