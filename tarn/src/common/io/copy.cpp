#include "common/io/copy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>

#include "common/async/loops.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"

namespace tarn::io {

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;

// The pipe of a busy plain direction. 256 KiB lets one splice pair move a whole socket buffer's worth;
// when the system refuses that size, the pipe keeps its default (64 KiB).
constexpr int kPipeSize = 256 * 1024;

std::size_t max_slice(const CopyBuffer& b) {
    return b.base > kCopyMaxSlice ? b.base : kCopyMaxSlice;
}

IoError errno_error(int e) {
    return IoError::from(boost::system::error_code(e, boost::system::system_category()));
}

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// A write into a socket whose connection is gone raises SIGPIPE unless the write says MSG_NOSIGNAL,
// which splice(2) cannot say. The signal goes to the writing thread, so a thread that splices keeps it
// blocked (the write still fails with EPIPE). Asked once per plain copy: the runtime's calling thread
// blocks it only for the time it runs (SigpipeBlock).
void block_sigpipe_on_this_thread() {
    sigset_t cur;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &cur) == 0 && sigismember(&cur, SIGPIPE) == 1) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool open_pipe(CopyBuffer& b) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    b.pipe_r = fds[0];
    b.pipe_w = fds[1];
    b.piped = 0;
    return true;
}

void close_pipe(CopyBuffer& b) noexcept {
    if (b.pipe_r >= 0) ::close(b.pipe_r);
    if (b.pipe_w >= 0) ::close(b.pipe_w);
    b.pipe_r = b.pipe_w = -1;
    b.piped = 0;
}

void free_buffer(CopyBuffer& b) noexcept {
    b.buf.reset();
    b.size = 0;
    b.pos = b.cap = 0;
}

asio::awaitable<void> wait_ready(Socket& s, Socket::wait_type what) {
    auto [ec] = co_await s.async_wait(what, asio::as_tuple(asio::use_awaitable));
    if (ec) throw IoError::from(ec);
}

void moved_out(CopyBuffer& b, ProxyStream& writer, std::size_t n) {
    b.amt += n;
    b.need_flush = true;
    b.active = Clock::now();
    writer.note_plain_written(n);
}

// The copy on two plain TCP sockets (see CopyBuffer). Starts with nothing held in the buffer.
asio::awaitable<std::uint64_t> copy_plain(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer, Socket& in,
                                          Socket& out) {
    // recv and send say MSG_DONTWAIT themselves; splice needs the sockets non-blocking, and that is set
    // (with SIGPIPE blocked) only when a direction first gets busy, so small links pay no extra calls.
    bool spliceable = false;
    const int rfd = in.native_handle();
    const int wfd = out.native_handle();
    if (b.size > b.base) free_buffer(b);  // grown on the buffered path: start small again

    for (;;) {
        // Out first: whatever is held (in the pipe or the buffer) goes before the next read.
        if (b.piped > 0 || b.pos < b.cap) {
            const bool from_pipe = b.piped > 0;
            const ssize_t n =
                from_pipe ? ::splice(b.pipe_r, nullptr, wfd, nullptr, b.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                          : ::send(wfd, b.buf.get() + b.pos, b.cap - b.pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                const int e = errno;
                if (e == EINTR) continue;
                if (!would_block(e)) throw errno_error(e);
                co_await wait_ready(out, Socket::wait_write);
                continue;
            }
            if (n == 0) throw IoError(IoErrorKind::WriteZero, std::string(kWriteZeroText));
            const auto sent = static_cast<std::size_t>(n);
            if (from_pipe) {
                b.piped -= sent;
                b.spliced += sent;
            } else {
                b.pos += sent;
            }
            moved_out(b, writer, sent);
            continue;
        }
        if (b.read_done) break;

        // Then in: spliced while the direction is busy, else through the small buffer.
        ssize_t n;
        if (b.pipe_r >= 0) {
            n = ::splice(rfd, nullptr, b.pipe_w, nullptr, static_cast<std::size_t>(kPipeSize),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            if (!b.buf) {
                b.buf = std::make_unique_for_overwrite<std::uint8_t[]>(b.base);
                b.size = b.base;
            }
            n = ::recv(rfd, b.buf.get(), b.size, MSG_DONTWAIT);
        }
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if (!would_block(e)) throw errno_error(e);
            // Nothing to read: the direction idles. Shrink to nothing (or keep the pipe while the last
            // read was a large one: the burst goes on), then wait without holding a buffer.
            if (b.pipe_r >= 0 && b.last_read <= b.base) close_pipe(b);
            free_buffer(b);
            // The writer may gather bytes: hand them on before waiting (plain streams return at once).
            if (b.need_flush) {
                co_await writer.flush();
                b.need_flush = false;
            }
            co_await wait_ready(in, Socket::wait_read);
            continue;
        }
        const auto got = static_cast<std::size_t>(n);
        reader.note_plain_read(got);
        if (got == 0) {
            b.read_done = true;
            continue;
        }
        b.last_read = got;
        b.active = Clock::now();
        if (b.pipe_r >= 0) {
            b.piped = got;
        } else {
            b.pos = 0;
            b.cap = got;
            // A read that filled the buffer: the direction is busy, splice from now on (the buffer's
            // bytes go out first). Without a pipe it carries on with the buffer.
            if (got == b.size) {
                if (!spliceable) {
                    block_sigpipe_on_this_thread();
                    boost::system::error_code ec;
                    in.native_non_blocking(true, ec);
                    if (!ec) out.native_non_blocking(true, ec);
                    if (ec) throw IoError::from(ec);
                    spliceable = true;
                }
                (void)open_pipe(b);
            }
        }
    }
    co_await writer.flush();
    b.need_flush = false;
    co_return b.amt;
}

}  // namespace

SigpipeBlock::SigpipeBlock() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (was_blocked_) return;
    // Take the signals the scope's failed writes left pending, so that unblocking delivers none.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void CopyBuffer::release() noexcept {
    close_pipe(*this);
    free_buffer(*this);
}

MutableBytes CopyBuffer::buffer_for_read() {
    // Double after a read that filled the buffer (the reader had more than it took); otherwise the
    // reader keeps up with this direction and the base size does.
    std::size_t want = base;
    if (size > 0 && last_read == size) want = size * 2 < max_slice(*this) ? size * 2 : max_slice(*this);
    if (want != size || !buf) {
        buf = std::make_unique_for_overwrite<std::uint8_t[]>(want);
        size = want;
    }
    return MutableBytes(buf.get(), size);
}

asio::awaitable<std::uint64_t> copy_buffered(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer) {
    for (;;) {
        if (b.pos == b.cap && !b.read_done) {
            if (TcpStream* in = reader.plain_tcp()) {
                if (TcpStream* out = writer.plain_tcp()) {
                    if (b.need_flush) {
                        co_await writer.flush();
                        b.need_flush = false;
                    }
                    co_return co_await copy_plain(b, reader, writer, in->socket(), out->socket());
                }
            }
            // Flush when the reader may have to wait after new writes. A coroutine cannot ask the reader
            // whether bytes are ready without waiting for them, so this flushes before every read that
            // follows writes; streams that pass bytes on at once return from flush() at once.
            if (b.need_flush) {
                co_await writer.flush();
                b.need_flush = false;
            }
            const MutableBytes into = b.buffer_for_read();
            std::size_t n = co_await reader.read(into);
            if (n > into.size()) throw IoError::other("reader returned more bytes than the buffer holds");
            if (n == 0) {
                b.read_done = true;
            } else {
                b.pos = 0;
                b.cap = n;
                b.last_read = n;
                b.active = Clock::now();
            }
        }
        while (b.pos < b.cap) {
            std::size_t n = co_await writer.write(ConstBytes(b.buf.get() + b.pos, b.cap - b.pos));
            if (n == 0) throw IoError(IoErrorKind::WriteZero, std::string(kWriteZeroText));
            if (n > b.cap - b.pos) throw IoError::other("writer took more bytes than it was given");
            b.pos += n;
            b.amt += n;
            b.need_flush = true;
            b.active = Clock::now();
        }
        if (b.read_done) {
            co_await writer.flush();
            b.need_flush = false;
            co_return b.amt;
        }
    }
}

namespace {

using Strand = asio::any_io_executor;  // a strand

Clock::time_point deadline_after(Clock::time_point from, Clock::duration d) {
    if (d <= Clock::duration::zero()) return from;
    if (d >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + d;
}

// Waits until the direction has been idle for `idle` since the timer's expiry was set: the timer is
// armed (by the other direction's end) for `idle` from then, and when it expires after traffic of this
// direction, it is pushed back to `idle` after that traffic. Re-arming the timer cancels the wait in
// progress; the loop then waits for the new expiry. Only a cancellation of this task ends it early, with
// an error.
asio::awaitable<void> wait_idle(asio::steady_timer& timer, const CopyBuffer& progress, Clock::duration idle) {
    for (;;) {
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            const auto until = deadline_after(progress.active, idle);
            if (until <= Clock::now()) co_return;
            timer.expires_at(until);
            continue;
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw IoError::from(ec);
    }
}

struct Direction {
    Direction(ProxyStream& r, ProxyStream& w, std::size_t size) : reader(r), writer(w), copy(size) {}
    ProxyStream& reader;
    ProxyStream& writer;
    CopyBuffer copy;
};

// One direction: copies until the reader's end, or until it has been idle for own_timeout after the other
// direction's end; then shuts the writer's write side and arms the other direction's deadline. Returns
// the bytes written.
asio::awaitable<std::uint64_t> run_direction(Strand strand, Direction& d, asio::steady_timer& own_deadline,
                                             Clock::duration own_timeout, asio::steady_timer& other_deadline,
                                             Clock::duration other_timeout) {
    auto [order, copy_error, copied, deadline_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, copy_buffered(d.copy, d.reader, d.writer), asio::deferred),
            asio::co_spawn(strand, wait_idle(own_deadline, d.copy, own_timeout), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)copied;
    if (order[0] == 0) {
        if (copy_error) std::rethrow_exception(copy_error);
    } else if (deadline_error) {
        // Not the deadline: the whole relay is being cancelled.
        std::rethrow_exception(copy_error ? copy_error : deadline_error);
    }
    // Either the reader ended and everything was written and flushed, or the deadline cut the copy
    // while it waited (bytes read but not yet written are dropped with the buffer).
    const std::uint64_t n = d.copy.amt;
    d.copy.release();
    co_await d.writer.shutdown();
    other_deadline.expires_at(deadline_after(Clock::now(), other_timeout));
    co_return n;
}

}  // namespace

asio::awaitable<RelayTotals> copy_bidirectional(ProxyStream& lhs, ProxyStream& rhs, std::size_t size,
                                                Clock::duration uplink_timeout, Clock::duration downlink_timeout) {
    // The connection's task usually runs on a strand of its own already: a second one around it would
    // only add a hop to every completion.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = async::is_strand(ex) ? ex : async::make_cheap_strand(ex);
    Direction up(lhs, rhs, size);
    Direction down(rhs, lhs, size);
    asio::steady_timer up_deadline(strand, Clock::time_point::max());
    asio::steady_timer down_deadline(strand, Clock::time_point::max());

    auto [order, up_error, up_bytes, down_error, down_bytes] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand,
                           run_direction(strand, up, up_deadline, uplink_timeout, down_deadline, downlink_timeout),
                           asio::deferred),
            asio::co_spawn(strand,
                           run_direction(strand, down, down_deadline, downlink_timeout, up_deadline, uplink_timeout),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // The first direction to fail decides the error; the other one was cancelled after it.
    for (std::size_t i : order) {
        if (i == 0 && up_error) std::rethrow_exception(up_error);
        if (i == 1 && down_error) std::rethrow_exception(down_error);
    }
    co_return RelayTotals{up_bytes, down_bytes};
}

}  // namespace tarn::io
