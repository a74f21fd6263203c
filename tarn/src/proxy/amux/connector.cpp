#include "proxy/amux/connector.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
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

// Bytes of queued data the streams of a connection share: each stream's share is an equal part of it
// (among the streams with frames to go, itself counted), but never less than kMinShare. A frame that
// comes while its stream's queue holds less than its share goes in whole, past the mark; from there on
// the writer waits for the connection's task to take some, and is woken once its queue is down to half
// of its share, so that it has room for a run of writes. What waits in the queues stays small enough to
// be written from the cache, however many streams write.
constexpr std::size_t kQueueBudget = 128 * 1024;
constexpr std::size_t kMinShare = 8 * 1024;
// Frames written to the connection in one go (and one flush).
constexpr std::size_t kMaxBatchFrames = 8;
// Data vectors of frames that went are kept for later writes by size: each holds a power of two from
// 1 KiB to 64 KiB. Each size keeps as many as a batch holds and one more for each stream with frames to
// go, so that busy writers allocate nothing; a connection with nothing to send keeps a batch's worth.
constexpr unsigned kMinSpareBits = 10;
constexpr unsigned kMaxSpareBits = 16;
static_assert(std::size_t{1} << kMaxSpareBits >= kMaxStreamFrameDataLen);
// The receive buffer holds at least one whole frame.
constexpr std::size_t kReadBufferSize = 2 * kMaxFrameLen;

// A first-in first-out queue over one vector that keeps its storage: once it has grown to what a stream
// or a connection holds at most (twice that, at most four times), pushing and popping allocate nothing.
template <typename T>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    void push_back(T v) {
        if (items_.size() == items_.capacity() && head_ * 2 >= items_.size() && head_ > 0) {
            // Full at the back, with at least half of it free at the front: move what is left to the
            // front instead of growing (so each element moves once per pop of another, at most).
            std::move(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), items_.begin());
            items_.resize(items_.size() - head_);
            head_ = 0;
        }
        items_.push_back(std::move(v));
    }
    // Drops the front element (moved from or not).
    void pop_front() {
        items_[head_] = T{};
        if (++head_ == items_.size()) clear();
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    template <typename F>
    void for_each(F f) {
        for (std::size_t i = head_; i < items_.size(); ++i) f(items_[i]);
    }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

// A frame a stream has queued: data, or its Fin.
struct QueuedFrame {
    bool fin = false;
    std::vector<std::uint8_t> data;
};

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

    // Our side sent its Fin (shutdown, drop, or ended for a stalled reader). Set with both
    // Connection::lock and Connection::out_lock held, so either lock guards a reading.
    bool local_fin = false;

    // Everything below is guarded by Connection::out_lock: the sending side of the stream.

    // Our side queued a frame of it (the stream exists on the wire).
    bool opened = false;
    // Its own frames in the order they go, and the data bytes among them. While it holds any, and while
    // its writer was woken for room and has not come back, it is on Connection::ready (`ready`).
    Fifo<QueuedFrame> queue;
    std::size_t queued_bytes = 0;
    bool ready = false;
    bool in_batch = false;  // frames of it are in the batch being written
    // It left the stream map with frames still to go: its id is not drawn again until they went.
    bool draining = false;

    // Its data frames queued and those written and flushed (MuxStream::write_mark and delivered).
    std::uint64_t frames_queued = 0;
    std::uint64_t frames_sent = 0;
    // How far its own bytes have moved (see MuxStream::write_progress), and its wait for news of its
    // frames (MuxStream::wait_delivery).
    std::uint64_t taken = 0;                // bytes of its frames the connection's task wrote and flushed
    std::uint64_t acked = 0;                // the connection's progress seen while it waited on the connection
    std::optional<std::uint64_t> ack_mark;  // the connection's progress at the last such reading
    bool delivery_waiting = false;          // it is in Connection::delivery_waiters
    async::Notify sent;                     // a batch holding its frames was sent, or the writing ended

    // Its writer waits for room in its queue (`writer_waiting`), and has been woken for it (`woken`).
    bool writer_waiting = false;
    bool woken = false;
    async::Notify room;

    // Its writer was woken for room and has not come back yet: it comes with its next frame.
    bool writer_coming() const { return writer_waiting && woken; }

    // Whether its bytes wait on the connection: its writer waits for room, or frames of it are queued or
    // being written. While they do, what the connection moves is its progress (MuxStream::write_progress).
    bool waits_on_connection() const { return writer_waiting || !queue.empty() || in_batch; }

    std::size_t buffered() const { return buf.size() - off; }
};

struct OutFrame {
    std::uint16_t id = 0;
    bool fin = false;
    std::vector<std::uint8_t> data;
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

    // The sending side: each stream queues its own frames, and the streams that have frames to go wait
    // on `ready` in the order they came to have some. The connection's task takes one frame from each in
    // that order, round after round: every stream with frames to go gets one in each round, however
    // fast another writes. Taken after `lock` (never the other way round), never across a wait.
    std::mutex out_lock;
    Fifo<std::shared_ptr<Slot>> ready;
    bool out_closed = false;
    bool task_idle = false;  // the task waits on out_readable for a frame
    // Data vectors of frames that went, for later writes, by size (kMinSpareBits and up).
    std::array<std::vector<std::vector<std::uint8_t>>, kMaxSpareBits - kMinSpareBits + 1> spare;
    // Ids of streams that left the map with frames still to go (Slot::draining).
    std::unordered_set<std::uint16_t> draining;
    // Streams whose wait_delivery() waits for a batch holding their frames (each has one still unsent,
    // so it leaves the list with that batch, or when the writing side ends).
    std::vector<std::shared_ptr<Slot>> delivery_waiters;
    async::Notify out_readable;  // the task waits here for frames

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

    // Queues our Fin for a stream whose local_fin was not set, after its data; false when the writing
    // side has ended. A writer of the stream that waits for room wakes to find its direction over.
    bool queue_fin_locked(const std::shared_ptr<Slot>& slot) {
        bool closed = false;
        bool wake_task = false;
        bool wake_writer = false;
        {
            std::lock_guard g(out_lock);
            slot->local_fin = true;
            closed = out_closed;
            if (!closed) wake_task = push_locked(slot, QueuedFrame{true, {}});
            wake_writer = slot->writer_waiting && !slot->woken;
            if (wake_writer) slot->woken = true;
        }
        if (wake_writer) slot->room.notify();
        if (closed) return false;
        if (wake_task) out_readable.notify();
        return true;
    }

    void linger_locked(std::uint16_t id) { lingering[id] = std::chrono::steady_clock::now() + options.id_linger; }

    // A stream left the map (its Fin queued, if it gets one): while frames of it are still to go, its id
    // is not drawn again, so that a new stream's frames never mix with them on the wire.
    void left_map_locked(Slot& slot) {
        std::lock_guard g(out_lock);
        if (out_closed || (slot.queue.empty() && !slot.in_batch) || slot.draining) return;
        slot.draining = true;
        draining.insert(slot.id);
    }

    // ---- used with `out_lock` held -----------------------------------------------------------

    // Queues a frame of a stream; true when the task waits for one and must be woken. A stream whose
    // bytes did not wait on the connection until now counts the connection's progress from its next
    // reading on.
    bool push_locked(const std::shared_ptr<Slot>& slot, QueuedFrame f) {
        Slot& s = *slot;
        if (!s.waits_on_connection()) s.ack_mark.reset();
        if (!f.fin) {
            s.queued_bytes += f.data.size();
            ++s.frames_queued;
        }
        s.queue.push_back(std::move(f));
        if (!s.ready) {
            s.ready = true;
            ready.push_back(slot);
        }
        if (!task_idle) return false;
        task_idle = false;
        return true;
    }

    // A stream's share of kQueueBudget, with `more` streams besides those on `ready`.
    std::size_t share_locked(std::size_t more) const {
        return std::max(kMinShare, kQueueBudget / std::max<std::size_t>(1, ready.size() + more));
    }

    // Keeps a data vector of a frame that went for a later write, with the others of its size.
    void keep_spare_locked(std::vector<std::uint8_t>& v) {
        if (v.capacity() < (std::size_t{1} << kMinSpareBits)) return;
        const unsigned bits = std::min<unsigned>(std::bit_width(v.capacity()) - 1, kMaxSpareBits);
        auto& kept = spare[bits - kMinSpareBits];
        if (kept.size() >= kMaxBatchFrames + ready.size()) return;
        v.clear();
        kept.push_back(std::move(v));
    }

    // The connection has nothing to send: each size keeps a batch's worth (the ones kept last).
    void trim_spares_locked() {
        for (auto& kept : spare) {
            if (kept.size() > kMaxBatchFrames) {
                kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxBatchFrames));
            }
        }
    }

    // A vector for a frame of `n` bytes (at most kMaxStreamFrameDataLen): the smallest size of kept
    // ones that holds it, the one kept last (still warm in the cache), or a new one of that size.
    std::vector<std::uint8_t> take_spare_locked(std::size_t n) {
        const unsigned need = std::max<unsigned>(std::bit_width(n > 0 ? n - 1 : 0), kMinSpareBits);
        for (unsigned bits = need; bits <= kMaxSpareBits; ++bits) {
            auto& kept = spare[bits - kMinSpareBits];
            if (kept.empty()) continue;
            std::vector<std::uint8_t> v = std::move(kept.back());
            kept.pop_back();
            return v;
        }
        std::vector<std::uint8_t> v;
        v.reserve(std::size_t{1} << need);
        return v;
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
                if (slot.local_fin) {
                    streams.erase(it);
                    left_map_locked(slot);
                }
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
            if (!slot.local_fin) queue_fin_locked(stalled);
            streams.erase(it);
            linger_locked(id);
            left_map_locked(slot);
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
            std::vector<std::shared_ptr<Slot>> writers;
            {
                std::lock_guard g(out_lock);
                out_closed = true;
                // A writer that waits for room has frames queued, so its stream is on `ready`.
                ready.for_each([&](std::shared_ptr<Slot>& s) {
                    s->queue.clear();
                    s->queued_bytes = 0;
                    s->ready = false;
                    if (s->writer_waiting && !s->woken) {
                        s->woken = true;
                        writers.push_back(s);
                    }
                });
                ready.clear();
                draining.clear();
                waiting.swap(delivery_waiters);
                for (auto& s : waiting) s->delivery_waiting = false;
            }
            for (auto& s : writers) s->room.notify();  // each sees the end
            for (auto& s : waiting) s->sent.notify();
        }
    }

    // ---- the sending side --------------------------------------------------------------------

    // Queues a Stream frame of a stream with a copy of `data`. The copy is made at once, while `data`
    // (just read by the caller) is still in the cache, into a kept vector (the one kept last, warm too).
    // The frame goes into the stream's queue while that holds less than the stream's share; else the
    // writer waits until the connection's task has taken enough of it. Returns when the frame is
    // queued. A wait that ends otherwise (the writer's task cancelled, the stream's direction or the
    // connection's writing ended, any other failure) leaves nothing queued: the frame never goes.
    asio::awaitable<void> queue_data(const std::shared_ptr<Slot>& slot, ConstBytes data) {
        Slot& s = *slot;
        std::vector<std::uint8_t> frame;
        {
            std::lock_guard g(out_lock);
            frame = take_spare_locked(data.size());
        }
        frame.assign(data.begin(), data.end());
        for (;;) {
            bool wait = false;
            bool wake_task = false;
            {
                std::lock_guard g(out_lock);
                s.writer_waiting = false;
                s.woken = false;
                throw_if_write_ended_locked(s);
                if (s.queued_bytes < share_locked(s.ready ? 0 : 1)) {
                    s.opened = true;
                    wake_task = push_locked(slot, QueuedFrame{false, std::move(frame)});
                } else {
                    s.writer_waiting = wait = true;
                }
            }
            if (!wait) {
                if (wake_task) out_readable.notify();
                co_return;
            }
            // However the wait ends other than by its wake-up, the writer no longer waits on the
            // connection; after a wake-up the check above decides.
            struct StopWaiting {
                Connection& c;
                Slot& s;
                bool armed = true;
                ~StopWaiting() {
                    if (!armed) return;
                    std::lock_guard g(c.out_lock);
                    s.writer_waiting = false;
                    s.woken = false;
                }
            } stop_waiting{*this, s};
            co_await s.room.wait();
            stop_waiting.armed = false;
        }
    }

    // Throws what a write of a stream meets once its direction is over (after a shutdown, a stall or
    // the connection's end) or the connection's writing has ended.
    void throw_if_write_ended_locked(Slot& s) {
        if (s.local_fin) {
            std::lock_guard sg(s.lock);
            if (s.error) throw *s.error;
            throw broken_pipe();
        }
        if (out_closed) throw broken_pipe();
    }

    // Takes frames for the next batch (at least one, waiting for it), at most kMaxBatchFrames: one from
    // each stream on `ready` in turn, round after round. A writer waiting for room whose stream's queue
    // has come down to half its share is woken. A stream whose frames have all been taken while its
    // writer, woken, has not come back keeps its place: the batch ends at its turn, and the writer comes
    // back with its next frame while the batch is written (otherwise a stream whose writer happened to
    // come back first would take the rounds of the others). Only when nothing else is there to take is
    // such a stream passed over, to the end of the line.
    asio::awaitable<void> take_frames(std::vector<OutFrame>& batch, bool& woke) {
        if (woke) {
            // Writers woken for the last batch come back with their next frames before this one is
            // built: the connection's write may not have waited, and the others' turns come first.
            woke = false;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        for (;;) {
            std::array<Slot*, kMaxBatchFrames> woken{};  // kept alive by the batch's frames
            std::size_t n_woken = 0;
            {
                std::lock_guard g(out_lock);
                const std::size_t resume = share_locked(0) / 2;
                std::size_t passed = 0;  // streams passed over, their writers still to come back
                while (batch.size() < kMaxBatchFrames && !ready.empty() && passed < ready.size()) {
                    if (ready.front()->queue.empty()) {
                        if (!ready.front()->writer_coming()) {
                            ready.front()->ready = false;  // nothing to go, and nothing on its way
                            ready.pop_front();
                            continue;
                        }
                        if (!batch.empty()) break;  // its turn: the batch ends here
                        ++passed;
                    }
                    std::shared_ptr<Slot> slot = std::move(ready.front());
                    ready.pop_front();
                    Slot& s = *slot;
                    if (s.queue.empty()) {
                        ready.push_back(std::move(slot));
                        continue;
                    }
                    QueuedFrame& f = s.queue.front();
                    if (!f.fin) s.queued_bytes -= f.data.size();
                    batch.push_back(OutFrame{s.id, f.fin, std::move(f.data), slot});
                    s.queue.pop_front();
                    s.in_batch = true;
                    if (s.writer_waiting && !s.woken && s.queued_bytes <= resume) {
                        s.woken = true;
                        woken[n_woken++] = &s;
                    }
                    ready.push_back(std::move(slot));  // its next frame in the next round
                }
                if (batch.empty()) {
                    task_idle = true;
                    trim_spares_locked();
                }
            }
            for (std::size_t i = 0; i < n_woken; ++i) woken[i]->room.notify();
            woke = n_woken > 0;
            if (!batch.empty()) co_return;
            co_await out_readable.wait();
        }
    }

    // The batch was written and flushed: its frames are sent, their streams' counts move on and those
    // that wait for the news get it, and the frames' vectors are kept for later writes.
    void recycle(std::vector<OutFrame>& batch) {
        std::array<Slot*, kMaxBatchFrames> woken{};  // kept alive by the batch's frames
        std::size_t n_woken = 0;
        {
            std::lock_guard g(out_lock);
            for (auto& f : batch) {
                Slot& slot = *f.slot;
                slot.taken += f.wire_size();
                slot.in_batch = false;
                if (!f.fin) ++slot.frames_sent;
                if (slot.delivery_waiting) {
                    slot.delivery_waiting = false;
                    std::erase(delivery_waiters, f.slot);
                    woken[n_woken++] = &slot;
                }
                keep_spare_locked(f.data);
                if (slot.draining && slot.queue.empty()) {
                    slot.draining = false;
                    draining.erase(slot.id);
                }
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
    bool woke = false;  // the last batch woke writers
    const bool vectored = s.is_write_vectored();
    try {
        for (;;) {
            co_await c->take_frames(batch, woke);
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
            bool opened = false;
            {
                std::lock_guard og(c_->out_lock);
                opened = slot_->opened;
            }
            // A stream that never sent a frame does not exist for the server: it is forgotten quietly.
            const bool on_wire = opened || slot_->local_fin;
            const bool in_map = it != c_->streams.end() && it->second == slot_;
            if (in_map) {
                c_->streams.erase(it);
                bool server_done = false;
                {
                    std::lock_guard sg(slot_->lock);
                    server_done = slot_->eof;
                }
                // Until the server's Fin, frames for this id may still be on their way.
                if (!server_done && on_wire) c_->linger_locked(id_);
            }
            if (!slot_->local_fin && opened) {
                if (aborted_) {
                    c_->retired.insert(id_);
                } else {
                    c_->queue_fin_locked(slot_);
                }
            }
            if (in_map) c_->left_map_locked(*slot_);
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
        co_await c_->queue_data(slot_, buf.first(n));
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
        return slot_->frames_queued;
    }
    std::expected<bool, IoError> delivered(std::uint64_t mark) override {
        std::lock_guard g(c_->out_lock);
        if (slot_->frames_sent >= mark) return true;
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
            if (c_->out_closed || s.frames_sent >= s.frames_queued) co_return;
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
        if (!c_->queue_fin_locked(slot_)) throw broken_pipe();
        auto it = c_->streams.find(id_);
        if (it != c_->streams.end() && it->second == slot_) {
            bool eof = false;
            {
                std::lock_guard sg(slot_->lock);
                eof = slot_->eof;
            }
            if (eof) {  // both directions are over
                c_->streams.erase(it);
                c_->left_map_locked(*slot_);
            }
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
        std::lock_guard og(c.out_lock);
        if (c.streams.size() + c.lingering.size() + c.retired.size() + c.draining.size() > 0xFFFF) return nullptr;
        auto& rng = thread_rng();
        do {
            id = static_cast<std::uint16_t>(rng());
        } while (c.streams.contains(id) || c.lingering.contains(id) || c.retired.contains(id) ||
                 c.draining.contains(id));
        slot = std::make_shared<detail::Slot>(c.ex, id);
        c.streams.emplace(id, slot);
    }
    ++accepted_;
    c.live.fetch_add(1);
    return std::make_unique<detail::MuxStream>(conn_, std::move(slot), id);
}

}  // namespace tarn::proxy::amux
