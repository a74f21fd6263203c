#include "common/io/copy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/io/tcp_stream.hpp"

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
    b.size = b.capacity = 0;
    b.resume = 0;
    b.pos = b.cap = 0;
}

void moved_out(CopyBuffer& b, ProxyStream& writer, std::size_t n) {
    const auto now = Clock::now();
    b.amt += n;
    b.need_flush = true;
    b.active = now;
    b.write_since = now;
    b.write_waiting = false;
    writer.note_plain_written(n);
}

// What one round of the plain copy left to do.
struct PlainStep {
    enum Kind { WaitRead, WaitWrite, Ended, Failed } kind = Ended;
    std::optional<IoError> error;  // Failed
};

// The copy on two plain TCP sockets (see CopyBuffer), as far as it goes without waiting: it returns
// when the reader has nothing (wait for `in` to be readable), the writer takes nothing (wait for `out`
// to be writable), the reader has ended and everything is written, or a call failed. Plain streams
// have nothing to flush. Called again after the wait; `b` keeps all progress.
PlainStep plain_step(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer, Socket& in, Socket& out) {
    // recv and send say MSG_DONTWAIT themselves; splice needs the sockets non-blocking, and that is set
    // (with SIGPIPE blocked) only when a direction first gets busy, so small links pay no extra calls.
    const int rfd = in.native_handle();
    const int wfd = out.native_handle();
    auto failed = [](IoError e) { return PlainStep{PlainStep::Failed, std::move(e)}; };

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
                if (!would_block(e)) return failed(IoError::from_errno(e));
                if (!b.write_waiting) {
                    b.write_waiting = true;
                    b.write_since = Clock::now();
                }
                return {PlainStep::WaitWrite, std::nullopt};
            }
            if (n == 0) return failed(IoError(IoErrorKind::WriteZero, std::string(kWriteZeroText)));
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
        if (b.read_done) {
            b.need_flush = false;
            return {PlainStep::Ended, std::nullopt};
        }

        // Then in: spliced while the direction is busy, else through the small buffer.
        ssize_t n;
        if (b.pipe_r >= 0) {
            n = ::splice(rfd, nullptr, b.pipe_w, nullptr, static_cast<std::size_t>(kPipeSize),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            if (!b.buf || b.capacity < b.base) {
                b.buf = std::make_unique_for_overwrite<std::uint8_t[]>(b.base);
                b.capacity = b.base;
            }
            b.size = b.base;
            n = ::recv(rfd, b.buf.get(), b.size, MSG_DONTWAIT);
        }
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if (!would_block(e)) return failed(IoError::from_errno(e));
            // Nothing to read: the direction idles. Shrink to nothing (or keep the pipe while the last
            // read was a large one: the burst goes on), then wait without holding a buffer.
            if (b.pipe_r >= 0 && b.last_read <= b.base) close_pipe(b);
            free_buffer(b);
            b.need_flush = false;
            return {PlainStep::WaitRead, std::nullopt};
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
                if (!b.spliceable) {
                    block_sigpipe_on_this_thread();
                    boost::system::error_code ec;
                    in.native_non_blocking(true, ec);
                    if (!ec) out.native_non_blocking(true, ec);
                    if (ec) return failed(IoError::from(ec));
                    b.spliceable = true;
                }
                (void)open_pipe(b);
            }
        }
    }
}

asio::awaitable<void> wait_ready(Socket& s, Socket::wait_type what) {
    auto [ec] = co_await s.async_wait(what, asio::as_tuple(asio::use_awaitable));
    if (ec) throw IoError::from(ec);
}

// plain_step driven by a coroutine, for copy_buffered.
asio::awaitable<std::uint64_t> copy_plain(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer, Socket& in,
                                          Socket& out) {
    if (b.capacity > b.base) free_buffer(b);  // grown on the buffered path: start small again
    for (;;) {
        auto step = plain_step(b, reader, writer, in, out);
        switch (step.kind) {
            case PlainStep::WaitRead: co_await wait_ready(in, Socket::wait_read); break;
            case PlainStep::WaitWrite: co_await wait_ready(out, Socket::wait_write); break;
            case PlainStep::Ended: co_return b.amt;
            case PlainStep::Failed: throw std::move(*step.error);
        }
    }
}

// Told when an operation of the buffered copy's writer (a write, a flush, the shutdown) starts, for a
// limit on how long the writer may take nothing.
struct WriteWatch {
    void (*started)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Marks an operation of a watched writer as in progress for as long as it lives.
class Watched {
public:
    Watched(CopyBuffer& b, WriteWatch watch) : b_(watch.started != nullptr ? &b : nullptr) {
        if (b_ == nullptr) return;  // only a watched writer needs to know since when it waits
        b.write_waiting = true;
        b.write_since = Clock::now();
        watch.started(watch.ctx);
    }
    ~Watched() {
        if (b_ != nullptr) b_->write_waiting = false;
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    CopyBuffer* b_;
};

// The buffered copy (see copy_buffered) until the reader's end, or until nothing is held and both
// streams are plain: then it returns false and the caller goes on on the sockets.
asio::awaitable<bool> copy_until_plain(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer, WriteWatch watch) {
    for (;;) {
        if (b.pos == b.cap && !b.read_done) {
            if (reader.plain_tcp() != nullptr && writer.plain_tcp() != nullptr) {
                if (b.need_flush) {
                    Watched w(b, watch);
                    co_await writer.flush();
                    b.need_flush = false;
                }
                co_return false;
            }
            // Flush when the reader may have to wait after new writes. A reader that says it is ready may
            // still wait (a framed stream holding part of a frame), and most cannot tell, so this flushes
            // before every read that follows writes; streams that pass bytes on at once return from
            // flush() at once.
            if (b.need_flush) {
                Watched w(b, watch);
                co_await writer.flush();
                b.need_flush = false;
            }
            // A reader that can tell when bytes arrive and has none now is idle: wait for its next bytes
            // without holding a buffer. One that has them keeps its block from read to read.
            const bool waits = reader.waits_readable();
            if (waits && !reader.read_ready()) {
                const std::size_t resume = b.buf ? b.next_size(true) : b.resume;
                free_buffer(b);
                b.resume = resume;
                co_await reader.wait_readable();
            }
            const MutableBytes into = b.buffer_for_read(waits);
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
            std::size_t n = 0;
            {
                Watched w(b, watch);
                n = co_await writer.write(ConstBytes(b.buf.get() + b.pos, b.cap - b.pos));
            }
            if (n == 0) throw IoError(IoErrorKind::WriteZero, std::string(kWriteZeroText));
            if (n > b.cap - b.pos) throw IoError::other("writer took more bytes than it was given");
            b.pos += n;
            b.amt += n;
            b.need_flush = true;
            b.active = Clock::now();
        }
        if (b.read_done) {
            Watched w(b, watch);
            co_await writer.flush();
            b.need_flush = false;
            co_return true;
        }
    }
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

std::size_t CopyBuffer::next_size(bool reader_waits) const noexcept {
    if (size == 0) return resume > base ? resume : base;
    // Double after a read that filled the buffer (the reader had more than it took).
    if (last_read == size) return size * 2 < max_slice(*this) ? size * 2 : max_slice(*this);
    // A reader that framed or deciphered what it had may hand out less than a large buffer while it is
    // still busy: the size stays while its reads take a quarter of it or more, so a download goes on in
    // large slices. Any other reader keeps up with this direction, and the base size does.
    if (!reader_waits) return base;
    if (last_read >= size / 4) return size;
    return size / 2 > base ? size / 2 : base;
}

MutableBytes CopyBuffer::buffer_for_read(bool reader_waits) {
    const std::size_t want = next_size(reader_waits);
    resume = 0;
    // A smaller read reuses the buffer it has: allocating and freeing a block of changing size on every
    // read is what made the heap give its top back to the system and fault it in again.
    if (want > capacity || !buf) {
        buf = std::make_unique_for_overwrite<std::uint8_t[]>(want);
        capacity = want;
    }
    size = want;
    return MutableBytes(buf.get(), size);
}

asio::awaitable<std::uint64_t> copy_buffered(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer) {
    const bool ended = co_await copy_until_plain(b, reader, writer, WriteWatch{});
    if (ended) co_return b.amt;
    co_return co_await copy_plain(b, reader, writer, reader.plain_tcp()->socket(), writer.plain_tcp()->socket());
}

namespace {

using Duration = Clock::duration;

// The completion of one relay, whatever the awaiting side's handler type is.
struct RelayDone {
    virtual ~RelayDone() = default;
    virtual void complete(RelayResult r) = 0;
};

template <typename H>
struct RelayDoneOf final : RelayDone {
    explicit RelayDoneOf(H h) : handler(std::move(h)) {}
    void complete(RelayResult r) override { std::move(handler)(std::move(r)); }
    H handler;
};

// The idle clock reads a writer's progress soon after its limit starts (a peer that reads acknowledges
// within a round trip), then twice as late each time, up to every quarter of the limit.
constexpr Duration kFirstReading = std::chrono::milliseconds(1);
// A direction that waits for its peer through a writer that cannot tell when the peer took bytes
// (ProxyStream::waits_delivery) looks at least this often.
constexpr Duration kLongestLook = std::chrono::seconds(1);

// A relay's timer that is due some time ahead fires on a grid of 2^k milliseconds (at most
// kLongestGrain, and at most an eighth of the time ahead), so that a thread with many waiting links
// wakes for many of them at once rather than for each one.
constexpr Duration kLongestGrain = std::chrono::milliseconds(64);

Clock::time_point on_grid(Clock::time_point due, Clock::time_point now) {
    if (due == Clock::time_point::max() || due <= now) return due;
    Duration grain = std::chrono::milliseconds(1);
    while (grain * 2 <= kLongestGrain && grain * 2 * 8 <= due - now) grain *= 2;
    if (grain * 8 > due - now) return due;
    const Duration off = due.time_since_epoch() % grain;
    return off == Duration::zero() ? due : due + (grain - off);
}

Clock::time_point deadline_after(Clock::time_point from, Duration d) {
    if (d <= Duration::zero()) return from;
    if (d >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + d;
}

IoError error_of(const std::exception& e) {
    if (const auto* io = dynamic_cast<const IoError*>(&e)) return *io;
    if (is_cancellation(e)) return IoError(IoErrorKind::Cancelled, e.what());
    return IoError::other(e.what());
}

// How a direction that ran as a coroutine ended.
struct LegEnd {
    enum Kind { Finished, Plain, Unshut, Failed } kind = Finished;
    std::optional<IoError> error;  // Unshut: the shutdown's failure; Failed
};

// Whether a failed shutdown says that the peer has already gone: the connection is closed (or was
// reset after the peer's own end) and takes nothing more. The framed streams (WebSocket, amux) report
// a connection that is gone as an interrupted "broken pipe".
bool peer_gone(const IoError& e) {
    switch (e.kind()) {
        case IoErrorKind::NotConnected:
        case IoErrorKind::BrokenPipe:
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::ConnectionAborted:
        case IoErrorKind::Interrupted: return true;
        default: return false;
    }
}

// The state of one relay. It lives in the frame of relay(), which resumes only once every operation
// the relay started has completed, so the handlers below may keep a plain pointer to it.
class Relay {
public:
    Relay(ProxyStream& lhs, ProxyStream& rhs, std::size_t size, RelayLimits limits, asio::any_io_executor ex)
        : up_(lhs, rhs, size, limits.uplink_timeout),
          down_(rhs, lhs, size, limits.downlink_timeout),
          write_limit_(limits.uplink_write_timeout),
          ex_(std::move(ex)),
          timer_(ex_) {}

    template <typename H>
    void start(H handler) {
        slot_ = asio::get_associated_cancellation_slot(handler);
        done_ = std::make_unique<RelayDoneOf<H>>(std::move(handler));
        if (slot_.is_connected()) {
            slot_.assign([this](asio::cancellation_type) { fail(IoError(IoErrorKind::Cancelled, "relay cancelled")); });
        }
        starting_ = true;
        run(up_);
        run(down_);
        starting_ = false;
        if (pending_ == 0) {
            // Ended before anything waited: the result goes out from the executor, never from inside
            // the initiation.
            ++pending_;
            asio::post(ex_, [this] {
                --pending_;
                maybe_complete();
            });
            return;
        }
        // Both directions may have ended (or one failed) during the start while the first one's end
        // armed the idle timer for the other: the timer is cancelled and its handler completes.
        maybe_complete();
    }

private:
    // A direction's life (see relay() in the header; a failure of either ends the relay at once, see
    // fail()).
    enum class State {
        Copying,     // reading, and writing what it read
        Cut,         // its idle limit passed while it copied: the operation it waited in is being ended,
                     // and it finishes like one whose reader ended when that drops nothing (cut_failure)
        Delivering,  // its reader ended and its writer is shut down: its peer has yet to take the rest
        Done,        // its peer took every byte written (or it wrote none)
    };

    struct Leg {
        Leg(ProxyStream& r, ProxyStream& w, std::size_t size, Duration idle)
            : reader(r), writer(w), copy(size), idle(idle) {}
        ProxyStream& reader;
        ProxyStream& writer;
        CopyBuffer copy;
        Duration idle;  // its idle limit
        asio::cancellation_signal cancel;
        State state = State::Copying;
        // A wait, its coroutine or a wait for delivery is in progress (cancellable through `cancel`).
        bool busy = false;
        std::uint64_t total = 0;
        std::optional<IoError> unshut;  // its writer's shutdown failed for a peer that had gone

        // The clock of the direction's limits. The idle limit runs from `limit_from` (max: not running):
        // while it copies, from the moment the other direction was done; while it delivers, from its own
        // shutdown. What moved last is the later of copy.active (a read or a write) and `moved` (a change
        // of the writer's progress, dated at the reading that saw it); the uplink's write limit reads the
        // same readings.
        Clock::time_point limit_from = Clock::time_point::max();
        Clock::time_point moved{};
        std::optional<std::uint64_t> seen;  // the writer's progress at the last reading
        Clock::time_point seen_at{};        // when that was

        // Where its writes ended, taken before the shutdown (nullopt: the writer cannot tell).
        std::optional<std::uint64_t> mark;
        bool news = false;  // delivering, it waits for news of its peer (else it only looks)
    };

    Leg& other_of(Leg& d) { return &d == &up_ ? down_ : up_; }

    // Runs a direction on: on its sockets when both streams are plain, else in a coroutine. A direction
    // cut while its coroutine handed it back goes on to its end the same way.
    void run(Leg& d) {
        if (stopping_ || (d.state != State::Copying && d.state != State::Cut)) return;
        TcpStream* in = d.reader.plain_tcp();
        TcpStream* out = in ? d.writer.plain_tcp() : nullptr;
        if (!in || !out || d.copy.pos < d.copy.cap) {
            start_coroutine(d);
            return;
        }
        if (d.copy.capacity > d.copy.base) free_buffer(d.copy);
        pump(d, in->socket(), out->socket());
    }

    // One round of the plain copy, then the wait it asks for.
    void pump(Leg& d, Socket& in, Socket& out) {
        if (d.state == State::Cut) {
            if (auto failed = cut_failure(d, d.copy.pos < d.copy.cap || d.copy.piped > 0)) {
                fail(std::move(*failed));
                return;
            }
            shut(d);
            return;
        }
        auto step = plain_step(d.copy, d.reader, d.writer, in, out);
        switch (step.kind) {
            case PlainStep::WaitRead: wait(d, in, out, Socket::wait_read); return;
            case PlainStep::WaitWrite:
                if (&d == &up_) schedule();  // the write limit runs while the write waits
                wait(d, in, out, Socket::wait_write);
                return;
            case PlainStep::Ended: finish(d); return;
            case PlainStep::Failed: fail(std::move(*step.error)); return;
        }
    }

    void wait(Leg& d, Socket& in, Socket& out, Socket::wait_type what) {
        ++pending_;
        d.busy = true;
        Socket& s = what == Socket::wait_read ? in : out;
        s.async_wait(what,
                     asio::bind_cancellation_slot(d.cancel.slot(), [this, &d, &in, &out](boost::system::error_code ec) {
                         --pending_;
                         d.busy = false;
                         if (stopping_) {
                             maybe_complete();
                         } else if (ec && !(ec == asio::error::operation_aborted && d.state == State::Cut)) {
                             fail(IoError::from(ec));
                         } else {
                             pump(d, in, out);
                         }
                     }));
    }

    void start_coroutine(Leg& d) {
        ++pending_;
        d.busy = true;
        asio::co_spawn(ex_, run_buffered(d),
                       asio::bind_cancellation_slot(d.cancel.slot(), [this, &d](std::exception_ptr e, LegEnd end) {
                           --pending_;
                           d.busy = false;
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& err) {
                                   end = LegEnd{LegEnd::Failed, error_of(err)};
                               }
                           }
                           if (stopping_) {
                               maybe_complete();
                               return;
                           }
                           switch (end.kind) {
                               case LegEnd::Finished: confirm(d); return;
                               case LegEnd::Plain: run(d); return;
                               case LegEnd::Unshut: unshut(d, std::move(*end.error)); return;
                               case LegEnd::Failed: fail(std::move(*end.error)); return;
                           }
                       }));
    }

    // The buffered copy of a direction, its writer's shutdown included; it hands the direction back as
    // soon as both of its streams are plain.
    asio::awaitable<LegEnd> run_buffered(Leg& d) {
        std::optional<IoError> err;
        try {
            const bool ended = co_await copy_until_plain(d.copy, d.reader, d.writer, watch_of(d));
            if (!ended) co_return LegEnd{LegEnd::Plain, std::nullopt};
        } catch (const std::exception& e) {
            err = error_of(e);
        }
        if (err) {
            // Cut at its idle limit: the cancellation that cut it is no failure of the link; any other
            // failure is.
            if (d.state != State::Cut || stopping_ || err->kind() != IoErrorKind::Cancelled) {
                co_return LegEnd{LegEnd::Failed, std::move(err)};
            }
            err.reset();
            co_await asio::this_coro::reset_cancellation_state();
        }
        if (d.state == State::Cut) {
            // Bytes read and not written, or written and not flushed, are held.
            if (auto failed = cut_failure(d, d.copy.pos < d.copy.cap || d.copy.need_flush)) {
                co_return LegEnd{LegEnd::Failed, std::move(failed)};
            }
        } else {
            d.mark = d.writer.write_mark();
        }
        d.copy.release();
        try {
            // A TLS close_notify into a full socket waits like a write.
            Watched w(d.copy, watch_of(d));
            co_await d.writer.shutdown();
        } catch (const std::exception& e) {
            err = error_of(e);
        }
        if (err) {
            // Cut while its shutdown waited: the socket under it was full, so its bytes before the
            // shutdown had not all reached the peer.
            if (d.state == State::Cut && !stopping_ && err->kind() == IoErrorKind::Cancelled) {
                co_return LegEnd{LegEnd::Failed, cut_error(d, " during its shutdown")};
            }
            co_return LegEnd{LegEnd::Unshut, std::move(err)};
        }
        co_return LegEnd{};
    }

    // The failure of a direction that its idle limit ended, naming the limit.
    IoError cut_error(const Leg& d, std::string_view what) const {
        return IoError(IoErrorKind::TimedOut,
                       std::string(&d == &up_ ? "uplink" : "downlink") + " idle timeout passed" + std::string(what));
    }

    // Whether a direction cut at its idle limit fails the link: a cut ends a direction like a finished
    // one only when it drops nothing, that is when it holds no bytes (`held`: read and not yet written,
    // or not yet flushed) and its peer has taken every byte written before (the direction's mark is
    // taken here, before its shutdown).
    std::optional<IoError> cut_failure(Leg& d, bool held) {
        if (held) return cut_error(d, " with bytes not delivered");
        d.mark = d.writer.write_mark();
        if (!d.mark || d.copy.amt == 0) return std::nullopt;
        auto taken = d.writer.delivered(*d.mark);
        if (!taken) return std::move(taken.error());
        if (!*taken) return cut_error(d, " with bytes not delivered");
        return std::nullopt;
    }

    WriteWatch watch_of(Leg& d) {
        if (&d != &up_ || write_limit_ == Duration::max()) return {};
        return WriteWatch{[](void* self) { static_cast<Relay*>(self)->schedule(); }, this};
    }

    // A direction whose reader ended on plain sockets: shut the other side's writing.
    void finish(Leg& d) {
        d.mark = d.writer.write_mark();
        shut(d);
    }

    // Shuts the writer's socket of a plain direction down (its mark is taken).
    void shut(Leg& d) {
        d.copy.release();
        boost::system::error_code ec;
        d.writer.plain_tcp()->socket().shutdown(Socket::shutdown_send, ec);
        if (ec) {
            unshut(d, IoError::from(ec));
            return;
        }
        d.writer.note_plain_shutdown();
        confirm(d);
    }

    // The shutdown of a direction's writer failed. When the peer has gone, everything the direction
    // had was written and flushed before; only the news of its end is lost, provided the peer took those
    // bytes (confirm), and the peer has ended the connection itself. Whether that peer's end was read
    // decides at the relay's end (maybe_complete). Any other failure ends the relay.
    void unshut(Leg& d, IoError e) {
        if (!peer_gone(e)) {
            fail(std::move(e));
            return;
        }
        d.unshut = std::move(e);
        confirm(d);
    }

    // A direction's end was read and its writer is shut down: it is done once its peer has taken every
    // byte written before the shutdown (up to its mark), at once when it wrote nothing.
    void confirm(Leg& d) {
        const auto now = Clock::now();
        if (d.mark && d.copy.amt > 0) {
            auto taken = d.writer.delivered(*d.mark);
            if (!taken) {
                fail(std::move(taken.error()));
                return;
            }
            if (!*taken) {
                deliver(d, now);
                return;
            }
        }
        done(d);
    }

    // Starts a direction's idle limit, with a reading of its writer's progress.
    void start_limit(Leg& d, Clock::time_point now) {
        d.limit_from = now;
        read_progress(d, now);
        schedule();
    }

    // The peer of a shut direction has yet to take some of its bytes: it looks at each reading of its
    // clock, and at each news of its peer where the writer can wait for that, under its own idle limit
    // from now on (and, for the uplink, its write limit: it waits for its peer as a write would). A peer
    // that resets short of the mark fails the link with it.
    void deliver(Leg& d, Clock::time_point now) {
        d.state = State::Delivering;
        d.copy.write_waiting = true;
        d.copy.write_since = now;
        start_limit(d, now);
        d.news = d.writer.waits_delivery();
        if (d.news) wait_delivery(d);
    }

    void wait_delivery(Leg& d) {
        ++pending_;
        d.busy = true;
        asio::co_spawn(ex_, d.writer.wait_delivery(),
                       asio::bind_cancellation_slot(d.cancel.slot(), [this, &d](std::exception_ptr) {
                           d.busy = false;
                           // Still pending while it looks: the relay completes below, never inside the
                           // look. A reading of the idle clock may have found the peer done already.
                           if (!stopping_ && d.state == State::Delivering) {
                               // Whatever woke it (or failed), delivered() tells where the peer is.
                               look(d, Clock::now());
                               if (!stopping_ && d.state == State::Delivering) wait_delivery(d);
                           }
                           --pending_;
                           maybe_complete();
                       }));
    }

    // Looks whether the peer of a delivering direction has taken everything, and reads its progress.
    void look(Leg& d, Clock::time_point now) {
        auto taken = d.writer.delivered(*d.mark);
        if (!taken) {
            fail(std::move(taken.error()));
            return;
        }
        if (*taken) {
            done(d);
            return;
        }
        read_progress(d, now);
    }

    // Reads how far the writer's bytes have moved on; a change counts as movement at this reading.
    void read_progress(Leg& d, Clock::time_point now) {
        const auto p = d.writer.write_progress();
        if (p != d.seen) {
            d.seen = p;
            d.moved = now;
        }
        d.seen_at = now;
    }

    // The direction's peer took everything: the other direction, when it still copies, is judged from
    // now on (never for the time this one's peer spent taking its bytes).
    void done(Leg& d) {
        d.state = State::Done;
        d.copy.write_waiting = false;
        cancel(d);  // a wait for news of the peer that is still out: nothing more to hear
        d.total = d.copy.amt;
        d.copy.release();
        Leg& other = other_of(d);
        if (other.state == State::Copying && other.limit_from == Clock::time_point::max()) {
            start_limit(other, Clock::now());
        }
        maybe_complete();
    }

    // Whether a direction's idle limit runs: while it delivers, and while it copies once the other
    // direction is done.
    static bool idle_runs(const Leg& d) {
        return d.limit_from != Clock::time_point::max() && (d.state == State::Delivering || d.state == State::Copying);
    }

    // When a direction's idle limit passes unless something moves before.
    static Clock::time_point idle_deadline(const Leg& d) {
        return deadline_after(std::max({d.limit_from, d.copy.active, d.moved}), d.idle);
    }

    // Whether the uplink's write limit runs: while an operation of its writer waits (a write, a flush,
    // the shutdown, or its peer's taking of the bytes before the shutdown).
    bool write_runs(const Leg& d) const {
        return &d == &up_ && write_limit_ != Duration::max() && d.copy.write_waiting &&
               (d.state == State::Copying || d.state == State::Delivering);
    }

    // When the write limit passes unless something moves before: from the start of the waiting
    // operation (or the last bytes it moved), or the last change of the writer's progress.
    Clock::time_point write_deadline(const Leg& d) const {
        return deadline_after(std::max(d.copy.write_since, d.moved), write_limit_);
    }

    Duration write_step() const { return std::max<Duration>(write_limit_ / 4, std::chrono::milliseconds(1)); }

    // When the clock next reads a direction's progress. While its idle limit runs: kFirstReading after
    // the limit started, then twice as late each time up to every quarter of the limit, so that bytes
    // that moved are dated at most that late (a stalled peer's last acknowledgements, which come soon
    // after its last bytes were sent, closely); a direction that delivers looks at its peer as well (at
    // least every kLongestLook where no news tells it); one that copies is not read when nothing it
    // wrote could move (it wrote nothing, or the writer cannot tell). While the write limit runs: every
    // quarter of that limit from the start of the waiting operation.
    Clock::time_point next_reading(const Leg& d) const {
        Clock::time_point due = Clock::time_point::max();
        if (idle_runs(d) && !(d.state == State::Copying && (!d.seen || d.copy.amt == 0))) {
            Duration longest = std::max<Duration>(d.idle / 4, kFirstReading);
            if (d.state == State::Delivering && !d.news) longest = std::min(longest, kLongestLook);
            due = deadline_after(d.seen_at, std::clamp<Duration>(d.seen_at - d.limit_from, kFirstReading, longest));
        }
        if (write_runs(d)) due = std::min(due, deadline_after(std::max(d.seen_at, d.copy.write_since), write_step()));
        return due;
    }

    // The earliest time something of a direction is due: a reading of its progress, or one of its limits.
    Clock::time_point due_of(const Leg& d) const {
        Clock::time_point due = next_reading(d);
        if (idle_runs(d)) due = std::min(due, idle_deadline(d));
        if (write_runs(d)) due = std::min(due, write_deadline(d));
        return due;
    }

    // Arms the one timer for what is due next, unless it is armed for that or earlier already.
    void schedule() {
        if (stopping_) return;
        const auto due = on_grid(std::min(due_of(up_), due_of(down_)), Clock::now());
        if (due == Clock::time_point::max()) return;
        if (timer_armed_ && armed_for_ <= due) return;
        timer_.expires_at(due);  // a wait in progress ends with operation_aborted
        armed_for_ = due;
        timer_armed_ = true;
        ++pending_;
        timer_.async_wait([this](boost::system::error_code ec) {
            // Still pending while on_due runs: the relay completes below, never inside it.
            if (!ec) {
                timer_armed_ = false;
                if (!stopping_) on_due();
            }
            --pending_;
            maybe_complete();
        });
    }

    // A limit is judged only on a fresh reading: what moved since the last one counts. A delivering
    // direction looks at its peer first (it may have been done since its last look).
    void on_due() {
        const auto now = Clock::now();
        for (Leg* d : {&up_, &down_}) {
            if (due_of(*d) > now) continue;
            if (d->state == State::Delivering) {
                look(*d, now);
            } else {
                read_progress(*d, now);
            }
            if (stopping_) return;
            if (write_runs(*d) && write_deadline(*d) <= now) {
                fail(IoError(IoErrorKind::TimedOut, "uplink write timed out"));
                return;
            }
            if (!idle_runs(*d) || idle_deadline(*d) > now) continue;
            if (d->state == State::Delivering) {
                // Nothing of what it wrote before its end was taken for the whole limit.
                fail(cut_error(*d, " with bytes not delivered"));
                return;
            }
            // Cut at its wait: the pending one ends, and the direction finishes (see cut_failure).
            d->state = State::Cut;
            cancel(*d);
        }
        schedule();
    }

    // Ends the relay with `e` (the first error wins): every operation still running is cancelled, and
    // the result goes out once all have completed.
    void fail(IoError e) {
        if (stopping_) return;
        stopping_ = true;
        error_ = std::move(e);
        cancel(up_);
        cancel(down_);
        maybe_complete();
    }

    // Ends the operation a direction is in. Only then: a signal must not reach the handler of an
    // operation that has completed.
    static void cancel(Leg& d) {
        if (d.busy) d.cancel.emit(asio::cancellation_type::terminal);
    }

    void maybe_complete() {
        if (starting_ || !done_) return;
        if (!stopping_ && !(up_.state == State::Done && down_.state == State::Done)) return;
        if (timer_armed_) {
            timer_armed_ = false;
            timer_.cancel();  // its handler comes back here
        }
        if (pending_ > 0) return;
        if (slot_.is_connected()) slot_.clear();
        // A shutdown toward a peer that had gone is no failure when that peer's end was read (it closed,
        // or reset the connection after its end); a peer that went without an end failed the link.
        if (!error_) {
            if (up_.unshut && !down_.copy.read_done) {
                error_ = std::move(up_.unshut);
            } else if (down_.unshut && !up_.copy.read_done) {
                error_ = std::move(down_.unshut);
            }
        }
        RelayResult result = error_ ? RelayResult(std::unexpected(std::move(*error_)))
                                    : RelayResult(RelayTotals{up_.total, down_.total});
        auto done = std::move(done_);
        // The last step: the frame that holds this relay may go on (and end) from here.
        done->complete(std::move(result));
    }

    Leg up_;
    Leg down_;
    Duration write_limit_;
    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    std::unique_ptr<RelayDone> done_;
    asio::cancellation_slot slot_;
    std::optional<IoError> error_;
    Clock::time_point armed_for_{};
    std::size_t pending_ = 0;
    bool timer_armed_ = false;
    bool stopping_ = false;
    bool starting_ = false;
};

}  // namespace

asio::awaitable<RelayResult> relay(ProxyStream& lhs, ProxyStream& rhs, std::size_t size, RelayLimits limits) {
    Relay r(lhs, rhs, size, limits, co_await asio::this_coro::executor);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RelayResult)>(
        [&r](auto handler) { r.start(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<RelayResult> relay_link(ProxyStream& lhs, ProxyStream& rhs, std::size_t size, RelayLimits limits,
                                        const std::function<void(const RelayResult&)>& ended) {
    RelayResult r = co_await relay(lhs, rhs, size, limits);
    if (ended) ended(r);
    if (!r) {
        // A stop cancels the task: the await below must not throw before both connections are reset.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await abort_link(lhs, rhs);
    }
    co_return r;
}

asio::awaitable<RelayTotals> copy_bidirectional(ProxyStream& lhs, ProxyStream& rhs, std::size_t size,
                                                Clock::duration uplink_timeout, Clock::duration downlink_timeout) {
    RelayResult r = co_await relay(lhs, rhs, size, RelayLimits{uplink_timeout, downlink_timeout});
    if (!r) throw std::move(r.error());
    co_return *r;
}

asio::awaitable<void> abort_link(ProxyStream& lhs, ProxyStream& rhs) {
    using namespace asio::experimental::awaitable_operators;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        // The task is being cancelled (a stop, a tear-down): each abort sees that and resets at once,
        // one after the other in this task (a group would start its operations afresh).
        co_await lhs.abort();
        co_await rhs.abort();
        co_return;
    }
    co_await (lhs.abort() && rhs.abort());
}

}  // namespace tarn::io
