#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "common/io_error.hpp"

namespace tarn {

namespace asio = boost::asio;

namespace io {
class TcpStream;
}

using ConstBytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// How long an abortive end (ProxyStream::abort) lets the bytes already handed to a connection reach
// its peer before it resets the connection.
inline constexpr std::chrono::milliseconds kAbortDrainLimit{1500};

// An asynchronous byte stream: the form in which every inbound and outbound connection travels (the
// accepted TCP socket, the packet stack's TCP flow, each protocol or transport wrapped around another
// stream). Every transport is a wrapper that takes an AnyStream and gives one.
//
// Contract, for callers and implementations alike:
// - read(buf) waits until at least one byte is there and copies up to buf.size() bytes into buf; it
//   returns the count. 0 means the end of the stream (the peer shut its write side); a read after the
//   end returns 0 again. buf must not be empty (an empty buf returns 0, which the caller cannot tell
//   from the end).
// - write(buf) waits until the stream takes at least one byte of buf and returns how many it took
//   (possibly fewer than buf.size()); 0 only for an empty buf. A stream that cannot take more fails
//   rather than returning 0; callers treat 0 as an error ("write zero").
// - flush() waits until what write() took has been handed on (for streams that gather writes); most
//   streams pass bytes on at once and return at once.
// - shutdown() closes the write side (the peer reads the end); the read side stays usable.
// - write_vectored(bufs) writes from several slices in order as one call and returns the bytes taken
//   across them; is_write_vectored() tells whether that is cheaper than writing them one by one (when
//   false, write_vectored writes only from the first slice that is not empty).
// - Failures throw tarn::IoError. After a failure the stream is only fit to be dropped.
// - Full duplex: one read and one write may be in progress at the same time (the relay's two
//   directions), never two reads or two writes. All operations of one stream are started from the same
//   strand, so implementations need no lock between their read and write sides.
// - Cancellation (a time-out or the runtime's tear-down): a cancelled read takes nothing off the
//   stream, so a later read still sees every byte; a cancelled write may have sent part of its bytes, so
//   after it the stream is only fit to be shut down or dropped.
// - Dropping the object closes the stream: the peer reads a clean end (a TCP FIN; a framed or
//   enciphered stream also sends its own close first where it has one). abort() ends it abortively.
// - Hot path: implementations allocate nothing per read or write (coroutine frames are recycled by
//   Asio's per-thread cache).
class ProxyStream {
public:
    ProxyStream() = default;
    ProxyStream(const ProxyStream&) = delete;
    ProxyStream& operator=(const ProxyStream&) = delete;
    virtual ~ProxyStream() = default;

    virtual asio::awaitable<std::size_t> read(MutableBytes buf) = 0;
    virtual asio::awaitable<std::size_t> write(ConstBytes buf) = 0;
    virtual asio::awaitable<void> flush();
    virtual asio::awaitable<void> shutdown() = 0;
    virtual asio::awaitable<std::size_t> write_vectored(std::span<const ConstBytes> bufs);
    virtual bool is_write_vectored() const noexcept { return false; }

    // The kernel TCP socket under this stream, when every byte read or written passes to or from it
    // unchanged and nothing is held in between (no buffered bytes, no framing, no cipher, nothing for
    // flush() to do); null otherwise. A relay may then move bytes on that socket itself (splice(2)
    // through a pipe) and shut its write side down itself, telling the stream what it did through the
    // notes below so that wrappers that count still count. The answer may change over a stream's life (a
    // sniffing stream becomes plain once its bytes are out).
    virtual io::TcpStream* plain_tcp() noexcept { return nullptr; }
    // n bytes were read from the plain socket; 0 means its end was read.
    virtual void note_plain_read(std::size_t n) noexcept { (void)n; }
    // n bytes were written to the plain socket.
    virtual void note_plain_written(std::size_t n) noexcept { (void)n; }
    // The plain socket's write side was shut down.
    virtual void note_plain_shutdown() noexcept {}

    // Whether wait_readable() can wait: false (the default) for a stream that cannot tell.
    virtual bool waits_readable() const noexcept { return false; }
    // Waits until a read would not have to wait (bytes, the end or an error are there), taking nothing
    // off the stream, for a caller that wants to hold no buffer while the stream is idle. A stream that
    // cannot tell returns at once; one that holds nothing itself waits on what is under it.
    virtual asio::awaitable<void> wait_readable();
    // Whether a read would not have to wait now (bytes, the end or an error are there), asked without
    // waiting and taking nothing off the stream: a caller keeps its buffer while this is true and lets
    // it go for wait_readable() only when it is false, so a busy stream's reads reuse one buffer. True
    // whenever wait_readable() would return at once (and for a stream that cannot tell); one that holds
    // nothing itself asks what is under it.
    virtual bool read_ready() noexcept { return true; }

    // A count that grows whenever bytes written to this stream move on toward its peer, read at the
    // bottom of the stack: for a stream over a TCP socket, the bytes that socket's peer has
    // acknowledged. A writer that waits (for a whole WebSocket message, a TLS chunk, room in a queue that
    // multiplexed streams share) tells from it whether the transport below still takes bytes, whatever
    // its write calls do. nullopt when nothing below can tell (no socket under it); the caller then only
    // knows what its write calls return. Wrappers pass the question on; it may be asked from any thread
    // while the stream lives, between or during its operations.
    virtual std::optional<std::uint64_t> write_progress() noexcept { return std::nullopt; }

    // Where the bytes written to this stream so far end, as a mark for delivered(): taken after the last
    // write and flush of a direction and before its shutdown(), so that what the shutdown itself sends (a
    // TLS close_notify, a WebSocket close frame, a FIN) is left out. For a stream over a TCP socket: the
    // socket's acknowledged bytes plus those still in its send queue. nullopt when nothing below can
    // tell; the caller then takes the bytes as delivered once its writes returned. Wrappers pass it on.
    virtual std::optional<std::uint64_t> write_mark() noexcept { return std::nullopt; }
    // Whether the peer has taken every byte up to `mark` (from write_mark()): true once it has (a TCP
    // peer acknowledged them all), false while it still may, the error once it cannot any more (the
    // connection was reset or has ended with some of them not taken). It does not wait; a caller asks
    // again later. Wrappers pass it on.
    virtual std::expected<bool, IoError> delivered(std::uint64_t mark) {
        (void)mark;
        return true;
    }
    // Whether wait_delivery() can wait for news of the peer: false (the default) for a stream that cannot
    // tell; a caller then asks delivered() again from time to time.
    virtual bool waits_delivery() const noexcept { return false; }
    // After shutdown(): waits until delivered() may answer otherwise than before (the peer acknowledged
    // bytes, or the connection ended or failed). It may also return with nothing changed; the caller asks
    // delivered() and waits again. A stream that cannot tell returns at once. Wrappers pass it on.
    virtual asio::awaitable<void> wait_delivery();
    // Ends the stream abortively, for a link that failed: the peer must not take the end for a complete
    // transfer. No clean-close message is sent (no FIN, TLS close_notify, WebSocket close or mux Fin);
    // the connection at the bottom is reset (a TCP socket: SO_LINGER 0, then close; a flow of the packet
    // stack: its RST). Bytes already handed to that connection get up to kAbortDrainLimit to reach the
    // peer first, as they would on a direct connection, unless the peer has already reset or closed
    // the connection (nothing more will reach it) or the awaiting task is being cancelled (a stop):
    // then the reset goes out at once. Never fails; after it the stream is only fit to be dropped. A wrapper passes it
    // on to the stream under it. The default does nothing, for streams that have no connection of their own.
    virtual asio::awaitable<void> abort();

    // Writes all of buf; a write that takes nothing fails with WriteZero "write zero".
    asio::awaitable<void> write_all(ConstBytes buf);
    // Writes all of the slices, in order, with vectored writes where the stream has them.
    asio::awaitable<void> write_all_vectored(std::span<const ConstBytes> bufs);
    // Fills buf completely; the end of the stream before that fails with UnexpectedEof "early eof".
    asio::awaitable<void> read_exact(MutableBytes buf);
};

using AnyStream = std::unique_ptr<ProxyStream>;

}  // namespace tarn
