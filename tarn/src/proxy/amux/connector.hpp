#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/io/stream.hpp"

// One multiplexed connection to an amux server and the streams it carries (frame.hpp has the wire
// format).
//
// The connection is driven by a task of its own, spawned on the runtime by the constructor: it decodes
// the server's frames and hands each stream its data, and writes the frames the streams queue. Streams
// belong to sessions on other strands and threads; they meet the task only through the connection's
// shared state (a stream map under a plain mutex, per-stream receive buffers and queues of outgoing
// frames), never holding a lock across a wait.
//
// - Stream ids are drawn at random and are unique on the connection: an id is not drawn again while
//   its stream is in the map, nor, after a stream left without the server's Fin, until that Fin came or
//   a linger time passed.
// - The map holds a stream while either direction is open. The server's Fin ends the stream's reading
//   (the reader gets the end once the data before it is read); data arriving after our own Fin is still
//   delivered until the server's. A stream whose two directions have ended leaves the map; a stream
//   that is dropped sends its Fin (unless it sent one, or never sent anything: then the server does not
//   know it) and leaves at once, and what arrives for it later is discarded.
// - amux has no flow control of its own, only the connection's. Each stream buffers what its reader
//   has not taken, up to a bound; a frame that would go past it waits (and with it the connection's
//   receiving, which holds the server back) until the reader takes some. A reader that takes nothing
//   for the stall limit does not hold up the other streams for longer: its stream is ended on its own
//   (its reader fails, a Fin goes to the server, later frames for it are discarded).
// - A zero-byte write sends nothing. A Stream frame with no data from the server ends the stream's
//   reading, as its Fin does.
// - When the connection ends (the server closes it, a read or write fails, an unknown frame type
//   arrives) every stream's reads return what was buffered and then fail with "broken pipe" (kind
//   interrupted); once the writing side has ended, writes and shutdowns fail the same way.
// - A connection whose write has made no progress for the write stall limit (a server that stopped
//   reading) gives no new streams from then on: new sessions go to another connection instead of
//   queueing behind it. Its streams go on; once all are dropped, the pool lets the connection go.
//   Progress is read at the socket under the connection (the bytes the server acknowledged), so a
//   slow connection whose write of a batch takes long but keeps moving is no stalled one.
// - Each stream queues its own outgoing frames, up to its share of a budget in bytes that the streams
//   with frames to go share equally; a write returns once its frame is in the stream's queue, and a
//   writer whose share is full waits until the connection's task has taken some. The task takes the
//   frames for each write of the connection one a stream, in turns: the streams with frames to go in
//   the order they came to have some, round after round, so every waiting stream gets a frame in each
//   round however fast the others write. A writer whose stream ends, whose task is cancelled or whose
//   connection ends stops waiting without holding up the rest, and its frame is not queued. A stream's
//   frames keep their order, its Fin after its data; while frames of a stream that has gone are still
//   to go, its id is not given to a new stream.
// - A stream's write progress is its own: the bytes of its frames the connection has sent, and what the
//   socket under the connection moved while the stream's bytes waited on it (its writer waiting for
//   room, or frames of it queued or being written). A stream with nothing waiting shows no change however
//   busy the others are, so its session's idle and write limits see its own traffic, and a wait for its
//   turn on a connection that moves is no stall, while one on a connection that moves nothing is. A
//   stream that waits for its bytes to be delivered hears of each batch that carried frames of it, and
//   of the end of the connection's writing.
namespace tarn::proxy::amux {

struct ConnectorOptions {
    // Bytes a stream buffers for its reader before the connection waits for it (one frame more at most).
    std::size_t stream_buffer_limit = 1024 * 1024;
    // How long the connection waits for a reader that takes nothing before that stream is ended.
    std::chrono::steady_clock::duration reader_stall_limit = std::chrono::seconds(5);
    // How long an id whose stream left without the server's Fin is kept from being drawn again.
    std::chrono::steady_clock::duration id_linger = std::chrono::seconds(30);
    // How long a write of the connection may move nothing before the connection takes no new streams.
    std::chrono::steady_clock::duration write_stall_limit = std::chrono::seconds(10);
};

namespace detail {
struct Connection;
}

// A connector: the connection and the count of the streams it gave out. Its owner (the outbound
// handler's pool, under the pool's lock) is the only one that calls it; the streams it made may outlive
// it. Dropping it stops the connection's task, which closes the connection, even while streams exist.
class Connector {
public:
    // Takes the connection (already through the outbound's actors) and spawns its task on `ex`.
    // `max_accepts`: streams this connection may give out in its life; `concurrency`: streams it may
    // carry at once.
    Connector(const asio::any_io_executor& ex, AnyStream connection, std::size_t max_accepts, std::size_t concurrency,
              ConnectorOptions options = {});
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // A new stream, or null when this connection gives no more now: it gave `max_accepts`, it carries
    // `concurrency` streams, its writing has stalled (which sets stalled()), or its connection has ended
    // (which, like having given everything with no stream left in the map, sets done()). Never waits.
    AnyStream new_stream();

    // This connector will never give a stream again.
    bool done() const noexcept { return done_; }
    // A write of this connection moved nothing for the write stall limit: it gives no stream again, and
    // its owner lets it go once every stream it gave is dropped.
    bool stalled() const noexcept { return stalled_; }
    std::size_t accepted() const noexcept { return accepted_; }
    std::size_t max_accepts() const noexcept { return max_accepts_; }
    // Whether every stream given out has been dropped (true when none was).
    bool all_streams_dropped() const noexcept;
    // Names the connection in log lines; never sent.
    std::uint16_t session_id() const noexcept { return session_id_; }

private:
    bool write_stalled() const noexcept;

    std::shared_ptr<detail::Connection> conn_;
    std::size_t max_accepts_;
    std::size_t concurrency_;
    std::size_t accepted_ = 0;
    std::uint16_t session_id_;
    bool done_ = false;
    bool stalled_ = false;
};

}  // namespace tarn::proxy::amux
