#include "common/io/copy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "common/io_error.hpp"

namespace tarn::io {

asio::awaitable<std::uint64_t> copy_buffered(CopyBuffer& b, ProxyStream& reader, ProxyStream& writer) {
    for (;;) {
        if (b.pos == b.cap && !b.read_done) {
            // Flush when the reader may have to wait after new writes. A coroutine cannot ask the reader
            // whether bytes are ready without waiting for them, so this flushes before every read that
            // follows writes; streams that pass bytes on at once return from flush() at once.
            if (b.need_flush) {
                co_await writer.flush();
                b.need_flush = false;
            }
            std::size_t n = co_await reader.read(MutableBytes(b.buf.data(), b.buf.size()));
            if (n > b.buf.size()) throw IoError::other("reader returned more bytes than the buffer holds");
            if (n == 0) {
                b.read_done = true;
            } else {
                b.pos = 0;
                b.cap = n;
                b.active = std::chrono::steady_clock::now();
            }
        }
        while (b.pos < b.cap) {
            std::size_t n = co_await writer.write(ConstBytes(b.buf.data() + b.pos, b.cap - b.pos));
            if (n == 0) throw IoError(IoErrorKind::WriteZero, std::string(kWriteZeroText));
            if (n > b.cap - b.pos) throw IoError::other("writer took more bytes than it was given");
            b.pos += n;
            b.amt += n;
            b.need_flush = true;
            b.active = std::chrono::steady_clock::now();
        }
        if (b.read_done) {
            co_await writer.flush();
            b.need_flush = false;
            co_return b.amt;
        }
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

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
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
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
