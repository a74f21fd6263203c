#include "proxy/amux/connector.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/random.hpp"
#include "log/log.hpp"
#include "proxy/amux/frame.hpp"

namespace tarn::proxy::amux {

namespace detail {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::amux");
    return lg;
}

IoError broken_pipe() {
    return IoError(IoErrorKind::Interrupted, "broken pipe");
}

bool is_cancel(const IoError& e) {
    return e.kind() == IoErrorKind::Cancelled;
}

// Bytes of queued outgoing data from which on writers wait their turn for the connection's task to take
// some (a frame that comes while the queue holds less goes in whole, past the mark).
constexpr std::size_t kQueueBudget = 128 * 1024;
// Frames written to the connection in one go (and one flush).
constexpr std::size_t kMaxBatchFrames = 8;
// Data vectors kept for reuse by later writes.
constexpr std::size_t kMaxSpare = 4;
// The receive buffer holds at least one whole frame.
constexpr std::size_t kReadBufferSize = 2 * kMaxFrameLen;

}  // namespace

// What the connection keeps of one stream.
struct Slot {
    Slot(const asio::any_io_executor& ex, std::uint16_t stream_id)
        : id(stream_id), readable(ex), drained(ex), sent(ex), room(ex) {}

    const std::uint16_t id;

    // Guarded by `lock`: what the reader takes.
    std::mutex lock;
    std::vector<std::uint8_t> buf;  // received, not read yet: [off, buf.size())
    std::size_t off = 0;
    bool eof = false;              // the server ended this direction: reads give the end after buf
    std::optional<IoError> error;  // reads fail with it once buf is empty (unless eof)
    bool recv_waiting = false;     // the receiving side waits for the reader to take some of buf
    async::Notify readable;        // the reader waits here
    async::Notify drained;         // the receiving side waits here

    // Guarded by Connection::lock: our side sent a frame (the stream exists on the wire), and our side
    // sent its Fin (shutdown, drop, or ended for a stalled reader).
    bool opened = false;
    bool local_fin = false;

    // Guarded by Connection::out_lock: the number of this stream's last data frame (0: none yet).
    std::uint64_t last_frame = 0;
    // Also guarded by Connection::out_lock: how far this stream's own bytes have moved (see
    // MuxStream::write_progress), and its wait for news of its frames (MuxStream::wait_delivery).
    std::uint64_t taken = 0;                // bytes of its frames the connection's task wrote and flushed
    std::uint64_t acked = 0;                // the connection's progress seen while it waited on the connection
    std::optional<std::uint64_t> ack_mark;  // the connection's progress at the last such reading
    std::size_t queued = 0;                 // frames of it in the queue, not yet taken into a batch
    bool in_batch = false;                  // frames of it are in the batch being written
    bool delivery_waiting = false;          // it is in Connection::delivery_waiters
    async::Notify sent;                     // a batch holding its frames was sent, or the writing ended

    // Also guarded by Connection::out_lock: its writer's turn (Connection::line). While it is in the
    // line, `waiting` holds the frame's data; the connection's task moves it into the queue when the
    // turn comes (`admitted`: the writer's write is done) and wakes the writer through `room`. A writer
    // taken out of the line otherwise (its stream ended, the connection's writing ended) wakes unadmitted.
    bool in_line = false;
    bool admitted = false;
    std::vector<std::uint8_t> waiting;
    async::Notify room;

    // Whether its bytes wait on the connection: its writer waits its turn, or frames of it are queued or
    // being written. While they do, what the connection moves is its progress (MuxStream::write_progress).
    bool waits_on_connection() const { return in_line || queued > 0 || in_batch; }

    std::size_t buffered() const { return buf.size() - off; }
};

struct OutFrame {
    std::uint16_t id = 0;
    bool fin = false;
    std::vector<std::uint8_t> data;
    std::uint64_t number = 0;    // frames are numbered from 1 in the order they were queued
    std::shared_ptr<Slot> slot;  // its stream, told when the frame goes

    std::size_t wire_size() const { return fin ? kFinLen : kStreamHeaderLen + data.size(); }
};

struct Connection {
    Connection(const asio::any_io_executor& e, ConnectorOptions o, std::uint16_t sid)
        : ex(e), options(o), session_id(sid), out_readable(e), write_started(e), stop(e) {}

    asio::any_io_executor ex;
    const ConnectorOptions options;
    const std::uint16_t session_id;

    // The stream map and the ids kept back. Taken before a slot's or the queue's lock, never across a
    // wait.
    std::mutex lock;
    std::unordered_map<std::uint16_t, std::shared_ptr<Slot>> streams;
    std::unordered_map<std::uint16_t, std::chrono::steady_clock::time_point> lingering;
    // Streams that ended abortively after they were opened: no Fin of ours ever ended them on the
    // server, which may keep them open, so their ids are not used again on this connection.
    std::unordered_set<std::uint16_t> retired;

    // The outgoing frames, in the order they go on the wire.
    std::mutex out_lock;
    std::deque<OutFrame> out;
    std::size_t out_bytes = 0;
    bool out_closed = false;
    std::uint64_t queued_frames = 0;  // the number of the last frame queued
    std::uint64_t sent_frames = 0;    // every frame up to this number was written and flushed
    std::vector<std::vector<std::uint8_t>> spare;
    // Streams whose wait_delivery() waits for a batch holding their frames (each has one still unsent,
    // so it leaves the list with that batch, or when the writing side ends).
    std::vector<std::shared_ptr<Slot>> delivery_waiters;
    // Writers that wait for room, one frame each, in the order they began to wait. The connection's
    // task lets them in, in that order, with the room it frees. A writer that finds others waiting joins
    // the end of the line even when there is room, and so does one while writers let in have not come
    // back from their writes yet (`let_in_out`): those come back with their next frame, and the one that
    // happened to come back first must not take the room they left. So each gets a frame in every round,
    // however fast one of them writes.
    std::deque<std::shared_ptr<Slot>> line;
    std::size_t let_in_out = 0;                 // writers let in whose writes have not returned yet
    std::vector<std::shared_ptr<Slot>> let_in;  // the task's scratch: writers whose turn came
    async::Notify out_readable;                 // the task waits here for frames

    std::atomic<bool> recv_ended{false};
    std::atomic<bool> send_ended{false};
    // When the write under way began (steady clock ticks), 0 when none is under way; and when the watch
    // of the connection's progress last saw its bytes move toward the server (see watch_progress).
    std::atomic<std::chrono::steady_clock::rep> write_since{0};
    std::atomic<std::chrono::steady_clock::rep> moved_at{0};
    async::Notify write_started;       // a write began: the progress watch has something to watch
    std::atomic<std::size_t> live{0};  // streams given out and not dropped
    async::Notify stop;                // the connector is gone: the task ends

    // The connection's stream while its task runs; cleared (under the lock) before the stream goes
    // (CarrierGuard).
    std::mutex carrier_lock;
    ProxyStream* carrier = nullptr;

    // How far the connection's bytes have moved toward the server (ProxyStream::write_progress), from
    // any thread; nullopt once the connection has ended.
    std::optional<std::uint64_t> write_progress() {
        std::lock_guard g(carrier_lock);
        return carrier != nullptr ? carrier->write_progress() : std::nullopt;
    }

    // ---- used with `lock` held ---------------------------------------------------------------

    // Queues our Fin for a stream whose local_fin was not set; false when the writing side has ended. A
    // writer of the stream that waits its turn leaves the line: its frame would come after the end.
    bool queue_fin_locked(const std::shared_ptr<Slot>& slot, std::uint16_t id) {
        slot->local_fin = true;
        bool left = false;
        bool closed = false;
        {
            std::lock_guard g(out_lock);
            left = leave_line_locked(*slot);
            closed = out_closed;
            if (!closed) push_locked(slot, id, true, {});
        }
        if (left) slot->room.notify();
        if (closed) return false;
        out_readable.notify();
        return true;
    }

    void linger_locked(std::uint16_t id) { lingering[id] = std::chrono::steady_clock::now() + options.id_linger; }

    // ---- used with `out_lock` held -----------------------------------------------------------

    // Queues a frame of a stream. A stream whose bytes did not wait on the connection until now counts
    // the connection's progress from its next reading on.
    void push_locked(const std::shared_ptr<Slot>& slot, std::uint16_t id, bool fin, std::vector<std::uint8_t> data) {
        if (!slot->waits_on_connection()) slot->ack_mark.reset();
        out_bytes += data.size();
        out.push_back(OutFrame{id, fin, std::move(data), ++queued_frames, slot});
        ++slot->queued;
        if (!fin) slot->last_frame = queued_frames;
    }

    // Whether the queue has room for another frame.
    bool room_locked() const { return out_bytes < kQueueBudget; }

    // Takes a writer that waits its turn out of the line, unadmitted (its data goes back to the spares);
    // false when it was not in the line.
    bool leave_line_locked(Slot& slot) {
        if (!slot.in_line) return false;
        slot.in_line = false;
        std::erase_if(line, [&](const std::shared_ptr<Slot>& s) { return s.get() == &slot; });
        keep_spare_locked(slot.waiting);
        return true;
    }

    void keep_spare_locked(std::vector<std::uint8_t>& v) {
        if (v.capacity() > 0 && spare.size() < kMaxSpare) {
            v.clear();
            spare.push_back(std::move(v));
        }
        v = {};
    }

    // ---- the receiving side ------------------------------------------------------------------

    // Hands one frame from the server to its stream. When the stream's reader has not taken enough of
    // what came before, the frame is not taken: the stream is returned, and the caller waits until its
    // reader takes some and offers the frame again.
    std::shared_ptr<Slot> deliver(const FrameView& f) {
        std::shared_ptr<Slot> wake;
        {
            std::lock_guard g(lock);
            auto it = streams.find(f.stream_id);
            if (it == streams.end()) {
                // Late data for a stream that is gone is dropped; its Fin frees the id.
                if (f.type == FrameType::Fin) lingering.erase(f.stream_id);
                return nullptr;
            }
            Slot& slot = *it->second;
            std::unique_lock sg(slot.lock);
            if (slot.eof) return nullptr;  // nothing comes after the end
            if (f.type == FrameType::Fin || f.data.empty()) {
                slot.eof = true;
                wake = it->second;
                sg.unlock();
                if (slot.local_fin) streams.erase(it);
            } else if (slot.buffered() > 0 && slot.buffered() + f.data.size() > options.stream_buffer_limit) {
                slot.recv_waiting = true;
                return it->second;
            } else {
                if (slot.off == slot.buf.size()) {
                    slot.buf.clear();
                    slot.off = 0;
                } else if (slot.off >= kMaxFrameLen && slot.off * 2 >= slot.buf.size()) {
                    slot.buf.erase(slot.buf.begin(), slot.buf.begin() + static_cast<std::ptrdiff_t>(slot.off));
                    slot.off = 0;
                }
                slot.buf.insert(slot.buf.end(), f.data.begin(), f.data.end());
                wake = it->second;
            }
        }
        if (wake) wake->readable.notify();
        return nullptr;
    }

    // Ends a stream whose reader took nothing for the stall limit while the connection waited for it:
    // its reader fails, the server gets its Fin, later frames for it are dropped.
    void end_stalled(std::uint16_t id, const std::shared_ptr<Slot>& stalled) {
        {
            std::lock_guard g(lock);
            auto it = streams.find(id);
            if (it == streams.end() || it->second != stalled) return;
            Slot& slot = *stalled;
            {
                std::lock_guard sg(slot.lock);
                logger().debug(
                    "mux stream {} (session {}) took nothing of {} bytes for {} ms, ending it", id, session_id,
                    slot.buffered(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(options.reader_stall_limit).count());
                slot.buf.clear();
                slot.off = 0;
                slot.error = IoError(IoErrorKind::Other, "mux stream reader stalled");
            }
            if (!slot.local_fin) queue_fin_locked(stalled, id);
            streams.erase(it);
            linger_locked(id);
        }
        stalled->readable.notify();
    }

    // The connection has ended (one side, or both when `writes` is set): every stream in the map reads
    // what it has and then "broken pipe"; with `writes`, queued frames are dropped, writers fail, and
    // the streams that wait for news of their frames hear that they will not go.
    void end_streams(bool writes) {
        std::vector<std::shared_ptr<Slot>> woken;
        {
            std::lock_guard g(lock);
            woken.reserve(streams.size());
            for (auto& [id, slot] : streams) {
                std::lock_guard sg(slot->lock);
                if (!slot->error) slot->error = broken_pipe();
                woken.push_back(slot);
            }
            streams.clear();
        }
        for (auto& s : woken) s->readable.notify();
        if (writes) {
            std::vector<std::shared_ptr<Slot>> waiting;
            std::deque<std::shared_ptr<Slot>> writers;
            {
                std::lock_guard g(out_lock);
                out_closed = true;
                for (auto& f : out) f.slot->queued = 0;
                out.clear();
                out_bytes = 0;
                waiting.swap(delivery_waiters);
                for (auto& s : waiting) s->delivery_waiting = false;
                writers.swap(line);
                for (auto& s : writers) {
                    s->in_line = false;
                    s->waiting = {};
                }
            }
            for (auto& s : writers) s->room.notify();  // each sees the end
            for (auto& s : waiting) s->sent.notify();
        }
    }

    // ---- the sending side --------------------------------------------------------------------

    std::vector<std::uint8_t> take_spare() {
        std::lock_guard g(out_lock);
        if (spare.empty()) return {};
        auto v = std::move(spare.back());
        spare.pop_back();
        return v;
    }

    // Queues one Stream frame with a copy of `data`: at once when there is room and no writer waits for
    // its turn, else at the end of the line, and returns when the frame is in the queue. A writer whose
    // wait is cancelled leaves the line (its frame is not sent), unless its turn came already: then the
    // frame goes and the write is done.
    asio::awaitable<void> queue_data(const std::shared_ptr<Slot>& slot, std::uint16_t id, ConstBytes data) {
        std::vector<std::uint8_t> copy = take_spare();
        copy.assign(data.begin(), data.end());
        bool was_opened = false;
        bool in_line = false;  // it joined the line: `copy` went with it
        for (;;) {
            bool queued = false;
            bool joined = false;
            {
                std::lock_guard g(lock);
                std::lock_guard og(out_lock);
                if (slot->admitted) {
                    slot->admitted = false;
                    --let_in_out;
                    co_return;
                }
                if (slot->local_fin) {
                    // Our direction is over: after a shutdown, a stall or the connection's end.
                    std::lock_guard sg(slot->lock);
                    if (slot->error) throw *slot->error;
                    throw broken_pipe();
                }
                if (out_closed) throw broken_pipe();
                if (in_line && !slot->in_line) throw broken_pipe();  // taken out of the line without its turn
                if (!in_line) {
                    was_opened = slot->opened;
                    slot->opened = true;
                    if (line.empty() && let_in_out == 0 && room_locked()) {
                        push_locked(slot, id, false, std::move(copy));
                        queued = true;
                    } else {
                        if (!slot->waits_on_connection()) slot->ack_mark.reset();
                        slot->in_line = in_line = true;
                        slot->waiting = std::move(copy);
                        line.push_back(slot);
                        joined = true;
                    }
                }
            }
            // Frames to take, or a writer in the line while there may be room: the task sees to it.
            if (queued || joined) out_readable.notify();
            if (queued) co_return;
            std::optional<IoError> cancelled;
            try {
                co_await slot->room.wait();
            } catch (const IoError& e) {
                if (!is_cancel(e)) throw;
                cancelled = e;
            }
            if (cancelled) {
                std::lock_guard g(lock);
                std::lock_guard og(out_lock);
                if (!slot->admitted) {
                    // A frame that never went does not put the stream on the wire.
                    if (leave_line_locked(*slot) && !was_opened) slot->opened = false;
                    throw *cancelled;
                }
                // Its turn came first: the write is done (at the top of the loop).
            }
        }
    }

    // Takes the frames queued now (at least one, waiting for it), at most kMaxBatchFrames, and lets the
    // writers whose turn it is put theirs into the room that frees: one frame each, in the line's order.
    asio::awaitable<void> take_frames(std::vector<OutFrame>& batch) {
        for (;;) {
            {
                std::lock_guard g(out_lock);
                while (!out.empty() && batch.size() < kMaxBatchFrames) {
                    OutFrame& f = out.front();
                    out_bytes -= f.data.size();
                    f.slot->in_batch = true;
                    --f.slot->queued;
                    batch.push_back(std::move(f));
                    out.pop_front();
                }
                while (!line.empty() && room_locked()) {
                    std::shared_ptr<Slot> w = std::move(line.front());
                    line.pop_front();
                    // Its progress goes on counting from the readings while it waited.
                    push_locked(w, w->id, false, std::move(w->waiting));
                    w->waiting = {};
                    w->in_line = false;
                    w->admitted = true;
                    ++let_in_out;
                    let_in.push_back(std::move(w));
                }
            }
            const bool let_any_in = !let_in.empty();
            for (auto& w : let_in) w->room.notify();
            let_in.clear();
            if (!batch.empty()) co_return;
            if (let_any_in) continue;  // their frames are queued now
            co_await out_readable.wait();
        }
    }

    // The batch was written and flushed: its frames are sent, their streams' counts move on and those
    // that wait for the news get it, and the frames' vectors are kept for reuse.
    void recycle(std::vector<OutFrame>& batch) {
        std::array<Slot*, kMaxBatchFrames> woken{};  // kept alive by the batch's frames
        std::size_t n_woken = 0;
        {
            std::lock_guard g(out_lock);
            if (!batch.empty()) sent_frames = batch.back().number;
            for (auto& f : batch) {
                Slot& slot = *f.slot;
                slot.taken += f.wire_size();
                slot.in_batch = false;
                if (slot.delivery_waiting) {
                    slot.delivery_waiting = false;
                    std::erase(delivery_waiters, f.slot);
                    woken[n_woken++] = &slot;
                }
                keep_spare_locked(f.data);
            }
        }
        for (std::size_t i = 0; i < n_woken; ++i) woken[i]->sent.notify();
        batch.clear();
    }
};

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> wait_drained(std::shared_ptr<Slot> slot) {
    co_await slot->drained.wait();
    co_return true;
}

// Decodes the server's frames and hands them to the streams, until the connection ends, a read fails
// or a frame is not understood. Returns then; a cancellation is thrown on.
asio::awaitable<void> recv_loop(std::shared_ptr<Connection> c, ProxyStream& s) {
    std::vector<std::uint8_t> buf(kReadBufferSize);
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<IoError> failure;
    try {
        for (;;) {
            auto r = decode_frame(std::span<const std::uint8_t>(buf.data() + start, end - start));
            if (const auto* f = std::get_if<FrameView>(&r)) {
                if (auto full = c->deliver(*f)) {
                    // Reading no further holds the server back (through the connection's own flow
                    // control) until this stream's reader catches up; a reader that takes nothing for
                    // the stall limit is ended instead, so that it cannot hold up the other streams.
                    const std::uint16_t id = f->stream_id;
                    auto woken = co_await async::with_timeout(wait_drained(full), c->options.reader_stall_limit);
                    if (!woken) c->end_stalled(id, full);
                    continue;  // the same frame again
                }
                start += f->size;
                if (start == end) start = end = 0;
                continue;
            }
            if (const auto* bad = std::get_if<FrameInvalid>(&r)) {
                throw IoError(IoErrorKind::Interrupted, "unknown frame type " + std::to_string(bad->type));
            }
            const std::size_t total = std::get<FrameNeedMore>(r).total;
            if (buf.size() - start < total) {
                std::memmove(buf.data(), buf.data() + start, end - start);
                end -= start;
                start = 0;
            }
            const std::size_t n = co_await s.read(MutableBytes(buf.data() + end, buf.size() - end));
            if (n == 0) throw broken_pipe();
            end += n;
        }
    } catch (const IoError& e) {
        if (is_cancel(e)) throw;
        failure = e;
    }
    logger().debug("receiving frame failed: {}", failure->message());
    c->recv_ended = true;
    c->end_streams(false);
}

// Writes the queued frames, a batch at a time followed by a flush, until a write fails. Returns then; a
// cancellation is thrown on.
asio::awaitable<void> send_loop(std::shared_ptr<Connection> c, ProxyStream& s) {
    std::vector<OutFrame> batch;
    batch.reserve(kMaxBatchFrames);
    std::vector<std::array<std::uint8_t, kStreamHeaderLen>> heads(kMaxBatchFrames);
    std::vector<ConstBytes> slices;
    slices.reserve(2 * kMaxBatchFrames);
    std::vector<std::uint8_t> wbuf;
    const bool vectored = s.is_write_vectored();
    try {
        for (;;) {
            co_await c->take_frames(batch);
            slices.clear();
            wbuf.clear();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const OutFrame& f = batch[i];
                if (f.fin) {
                    const auto fin = fin_frame(f.id);
                    std::copy(fin.begin(), fin.end(), heads[i].begin());
                    slices.emplace_back(heads[i].data(), kFinLen);
                } else {
                    heads[i] = stream_frame_head(f.id, f.data.size());
                    slices.emplace_back(heads[i].data(), kStreamHeaderLen);
                    slices.emplace_back(f.data);
                }
            }
            c->write_since.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
            c->write_started.notify();
            if (vectored) {
                co_await s.write_all_vectored(slices);
            } else {
                // One write for the batch: a layer such as TLS makes a record per write.
                for (const auto& b : slices) wbuf.insert(wbuf.end(), b.begin(), b.end());
                co_await s.write_all(wbuf);
            }
            co_await s.flush();
            c->write_since.store(0, std::memory_order_relaxed);
            c->recycle(batch);
        }
    } catch (const IoError& e) {
        if (is_cancel(e)) throw;
    }
    c->send_ended = true;
    c->end_streams(true);
}

// While a write of the connection is under way, reads every quarter of the write stall limit how far
// its bytes have moved toward the server (at the socket under the connection, ProxyStream::
// write_progress) and notes when they last did in moved_at. Bytes that moved between two readings are
// dated at the later one, and so is what may have moved before the first reading of a write: a write
// counts as stalled only when the limit has surely passed since its last byte moved. While no write is
// under way (an idle connection) it sleeps until one starts. A connection with no socket under it
// cannot tell: its writes are measured from their start, and this waits for ever.
asio::awaitable<void> watch_progress(std::shared_ptr<Connection> c) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!c->write_progress()) {
        timer.expires_at(Clock::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
    }
    const auto step = std::max<Clock::duration>(c->options.write_stall_limit / 4, std::chrono::milliseconds(1));
    std::optional<std::uint64_t> mark;
    Clock::rep marked_write = 0;  // the write whose progress `mark` holds
    for (;;) {
        if (c->write_since.load(std::memory_order_relaxed) == 0) {
            co_await c->write_started.wait();
            continue;
        }
        timer.expires_after(step);
        co_await timer.async_wait(asio::use_awaitable);
        const Clock::rep since = c->write_since.load(std::memory_order_relaxed);
        if (since == 0) continue;
        const auto moved = c->write_progress();
        if (!moved) continue;
        if (since != marked_write || *moved != *mark) {
            c->moved_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            marked_write = since;
            mark = moved;
        }
    }
}

// Makes a connection's stream its carrier for as long as the guard lives. The connection's task holds
// one beside its stream and declared after it, so the carrier is cleared before the stream goes however
// the task ends: normally, by an exception, or with its frame destroyed while suspended (a context
// destroyed under it), where no code after the suspension runs.
class CarrierGuard {
public:
    CarrierGuard(Connection& c, ProxyStream& s) : c_(c) {
        std::lock_guard g(c_.carrier_lock);
        c_.carrier = &s;
    }
    ~CarrierGuard() {
        std::lock_guard g(c_.carrier_lock);
        c_.carrier = nullptr;
    }
    CarrierGuard(const CarrierGuard&) = delete;
    CarrierGuard& operator=(const CarrierGuard&) = delete;

private:
    Connection& c_;
};

// The connection's task: both loops until both have ended or the connector is dropped. The connection
// closes when it ends.
asio::awaitable<void> drive(std::shared_ptr<Connection> c, AnyStream s) {
    {
        const CarrierGuard carrier(*c, *s);
        try {
            co_await ((recv_loop(c, *s) && send_loop(c, *s)) || watch_progress(c) || c->stop.wait());
        } catch (...) {
            // Cancelled by the runtime's tear-down; the streams are ended below all the same.
        }
    }
    c->recv_ended = true;
    c->send_ended = true;
    c->end_streams(true);
}

// One logical stream of the connection, handed to a session.
class MuxStream final : public ProxyStream {
public:
    MuxStream(std::shared_ptr<Connection> c, std::shared_ptr<Slot> slot, std::uint16_t id)
        : c_(std::move(c)), slot_(std::move(slot)), id_(id) {
        logger().trace("new mux stream {} (session {})", id_, c_->session_id);
    }

    ~MuxStream() override {
        logger().trace("drop mux stream {} (session {})", id_, c_->session_id);
        {
            std::lock_guard g(c_->lock);
            auto it = c_->streams.find(id_);
            // A stream that never sent a frame does not exist for the server: it is forgotten quietly.
            const bool on_wire = slot_->opened || slot_->local_fin;
            if (it != c_->streams.end() && it->second == slot_) {
                c_->streams.erase(it);
                bool server_done = false;
                {
                    std::lock_guard sg(slot_->lock);
                    server_done = slot_->eof;
                }
                // Until the server's Fin, frames for this id may still be on their way.
                if (!server_done && on_wire) c_->linger_locked(id_);
            }
            if (!slot_->local_fin && slot_->opened) {
                if (aborted_) {
                    c_->retired.insert(id_);
                } else {
                    c_->queue_fin_locked(slot_, id_);
                }
            }
        }
        slot_->drained.notify();  // the receiving side may wait for this stream's reader
        c_->live.fetch_sub(1);
    }

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (buf.empty()) co_return 0;
        for (;;) {
            {
                std::lock_guard g(slot_->lock);
                Slot& s = *slot_;
                if (s.buffered() > 0) {
                    const std::size_t n = std::min(buf.size(), s.buffered());
                    std::memcpy(buf.data(), s.buf.data() + s.off, n);
                    s.off += n;
                    if (s.off == s.buf.size()) {
                        s.buf.clear();
                        s.off = 0;
                    }
                    if (s.recv_waiting) {
                        s.recv_waiting = false;
                        s.drained.notify();
                    }
                    co_return n;
                }
                if (s.eof) co_return 0;
                if (s.error) throw *s.error;
            }
            co_await slot_->readable.wait();
        }
    }

    asio::awaitable<std::size_t> write(ConstBytes buf) override {
        if (buf.empty()) co_return 0;
        const std::size_t n = std::min(buf.size(), kMaxStreamFrameDataLen);
        co_await c_->queue_data(slot_, id_, buf.first(n));
        co_return n;
    }

    // How far this stream's own bytes have moved toward the server: the bytes of its frames (heads
    // included) that the connection's task has written and flushed, plus what the connection under it
    // moved (ProxyStream::write_progress of the connection, read here) between two readings while the
    // stream's bytes waited on the connection: its writer waiting its turn, or frames of it queued or in
    // the batch being written. Those wait on the connection, not on their server, so a stream whose
    // frames wait in a long write, or whose writer waits for room while the others' frames go, sees them
    // move with the connection; a connection that moves nothing shows no change to them. A stream with
    // nothing waiting shows no change however busy the other streams are. The count only grows; bytes
    // the connection moved before this stream's first reading while it waits are not in it (a batch's
    // end counts its frames). nullopt when the connection cannot tell, or once it has ended.
    std::optional<std::uint64_t> write_progress() noexcept override {
        const auto moved = c_->write_progress();
        if (!moved) return std::nullopt;
        std::lock_guard g(c_->out_lock);
        Slot& s = *slot_;
        if (s.waits_on_connection() && !c_->out_closed) {
            if (!s.ack_mark) {
                s.ack_mark = moved;
            } else if (*moved > *s.ack_mark) {
                s.acked += *moved - *s.ack_mark;
                s.ack_mark = moved;
            }
        }
        return s.taken + s.acked;
    }

    // The stream's bytes are delivered once none of its data frames is still queued: the connection
    // wrote and flushed them all. A connection whose writing ended drops what was queued.
    std::optional<std::uint64_t> write_mark() noexcept override {
        std::lock_guard g(c_->out_lock);
        return slot_->last_frame;
    }
    std::expected<bool, IoError> delivered(std::uint64_t mark) override {
        std::lock_guard g(c_->out_lock);
        if (c_->sent_frames >= mark) return true;
        if (c_->out_closed) {
            return std::unexpected(
                IoError(IoErrorKind::Interrupted, "mux connection ended with the stream's frames queued"));
        }
        return false;
    }

    // News comes when the connection's task has written and flushed a batch holding frames of this
    // stream, or when its writing side has ended; the wait returns at once when every frame of the
    // stream has gone or the writing has ended already. Several batches may pass before the one with
    // its last frame, and a wait that was cancelled may leave its news for the next one: the caller asks
    // delivered() after each return.
    bool waits_delivery() const noexcept override { return true; }
    asio::awaitable<void> wait_delivery() override {
        {
            std::lock_guard g(c_->out_lock);
            Slot& s = *slot_;
            if (c_->out_closed || c_->sent_frames >= s.last_frame) co_return;
            // The frame that is still to go keeps it on the list until a batch sends it (or the end).
            if (!s.delivery_waiting) {
                s.delivery_waiting = true;
                c_->delivery_waiters.push_back(slot_);
            }
        }
        co_await slot_->sent.wait();
    }

    // The stream goes without its Fin (amux has no reset): the server never reads its end. Frames it
    // queued before still go.
    asio::awaitable<void> abort() override {
        aborted_ = true;
        co_return;
    }

    // Sends this stream's Fin once; reading goes on until the server's Fin.
    asio::awaitable<void> shutdown() override {
        std::lock_guard g(c_->lock);
        if (slot_->local_fin) co_return;
        if (!c_->queue_fin_locked(slot_, id_)) throw broken_pipe();
        auto it = c_->streams.find(id_);
        if (it != c_->streams.end() && it->second == slot_) {
            std::lock_guard sg(slot_->lock);
            if (slot_->eof) c_->streams.erase(it);  // both directions are over
        }
    }

private:
    std::shared_ptr<Connection> c_;
    std::shared_ptr<Slot> slot_;
    std::uint16_t id_;
    bool aborted_ = false;
};

}  // namespace

}  // namespace detail

Connector::Connector(const asio::any_io_executor& ex, AnyStream connection, std::size_t max_accepts,
                     std::size_t concurrency, ConnectorOptions options)
    : max_accepts_(max_accepts), concurrency_(concurrency), session_id_(static_cast<std::uint16_t>(thread_rng()())) {
    conn_ = std::make_shared<detail::Connection>(ex, options, session_id_);
    async::spawn(ex, detail::drive(conn_, std::move(connection)));
    detail::logger().trace("new mux connector {} (max_accepts: {}, concurrency: {})", session_id_, max_accepts_,
                           concurrency_);
}

Connector::~Connector() {
    conn_->stop.notify();
    detail::logger().trace("drop mux connector {}", session_id_);
}

bool Connector::all_streams_dropped() const noexcept {
    return conn_->live.load() == 0;
}

bool Connector::write_stalled() const noexcept {
    const auto since = conn_->write_since.load(std::memory_order_relaxed);
    if (since == 0) return false;
    // The write's start, or the last time its bytes were seen moving.
    const auto from = std::max(since, conn_->moved_at.load(std::memory_order_relaxed));
    const auto waited = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(from);
    if (waited < conn_->options.write_stall_limit) return false;
    detail::logger().debug("mux connector {} takes no new streams: its write has moved nothing for {} ms", session_id_,
                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    return true;
}

AnyStream Connector::new_stream() {
    if (done_ || stalled_) return nullptr;
    if (accepted_ >= max_accepts_ && all_streams_dropped()) return nullptr;
    if (conn_->recv_ended.load() || conn_->send_ended.load()) {
        done_ = true;
        return nullptr;
    }
    if (write_stalled()) {
        stalled_ = true;
        return nullptr;
    }
    auto& c = *conn_;
    std::shared_ptr<detail::Slot> slot;
    std::uint16_t id = 0;
    {
        std::lock_guard g(c.lock);
        if (accepted_ >= max_accepts_) {
            if (c.streams.empty()) done_ = true;
            return nullptr;
        }
        if (c.streams.size() >= concurrency_) return nullptr;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(c.lingering, [now](const auto& e) { return e.second <= now; });
        if (c.streams.size() + c.lingering.size() + c.retired.size() > 0xFFFF) return nullptr;
        auto& rng = thread_rng();
        do {
            id = static_cast<std::uint16_t>(rng());
        } while (c.streams.contains(id) || c.lingering.contains(id) || c.retired.contains(id));
        slot = std::make_shared<detail::Slot>(c.ex, id);
        c.streams.emplace(id, slot);
    }
    ++accepted_;
    c.live.fetch_add(1);
    return std::make_unique<detail::MuxStream>(conn_, std::move(slot), id);
}

}  // namespace tarn::proxy::amux
