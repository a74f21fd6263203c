#pragma once

#include <utility>

#include "common/io/stream.hpp"

namespace tarn::io {

// The base of every stream that wraps a transport (the stream under it, inner_): a protocol, a
// cipher, a framing, a counter or a buffer over another stream. Each query of the stream contract
// passes on to inner_ unless the wrapper answers it otherwise, so that no wrapper can miss one: a
// relay over a stream that did not pass on waits_delivery() never heard of its peer's
// acknowledgements, and only saw a delivery end at its idle clock's next look, up to a second late.
//
// The defaults:
// - Passed on to inner_ (the connection, its socket and its peer are the transport's):
//   write_progress, write_mark, delivered, waits_delivery, wait_delivery and abort; waits_readable,
//   wait_readable and read_ready, right for a wrapper that holds nothing a read could return without
//   the transport; flush, so that whatever under it gathers writes hands them on; and the
//   note_plain_* notes, so that a pass-through wrapper that shows the socket lets the streams under
//   it count what a relay moved on it (the notes come only from a caller that had the socket from
//   plain_tcp(), so a wrapper that keeps plain_tcp() null never gets them).
// - plain_tcp() stays null: bytes on the socket under a framing, enciphering or buffering wrapper are
//   not this stream's bytes, and a relay that spliced them would bypass the wrapper. Only a wrapper
//   that passes every byte unchanged and holds none (a counter, a sniffed buffer once it is out, a
//   header once it is sent) overrides it, with inner_->plain_tcp().
// - write_vectored and is_write_vectored stay ProxyStream's (slice by slice): a wrapper that writes
//   several slices in one call of its own overrides both.
// - read, write and shutdown are each wrapper's own: what its bytes and its end are on the transport.
//
// A wrapper overrides only what it changes, and its override asks inner_ wherever it has nothing of
// its own to say: one that holds received or decoded bytes answers read_ready() and wait_readable()
// from them while it holds some and asks inner_ otherwise; one that may have read nothing the caller
// could use yet (a response header still to check) answers them itself until then; a WebSocket keeps
// its own write_mark(), which leaves out the control frames sent after its last data.
//
// The forwards are plain virtual calls; the awaitable ones hand back inner_'s own operation rather
// than a coroutine of their own, so a pass-through costs no frame.
class WrappedStream : public ProxyStream {
public:
    explicit WrappedStream(AnyStream inner) noexcept : inner_(std::move(inner)) {}

    asio::awaitable<void> flush() override { return inner_->flush(); }
    asio::awaitable<void> abort() override { return inner_->abort(); }

    void note_plain_read(std::size_t n) noexcept override { inner_->note_plain_read(n); }
    void note_plain_written(std::size_t n) noexcept override { inner_->note_plain_written(n); }
    void note_plain_shutdown() noexcept override { inner_->note_plain_shutdown(); }

    bool waits_readable() const noexcept override { return inner_->waits_readable(); }
    asio::awaitable<void> wait_readable() override { return inner_->wait_readable(); }
    bool read_ready() noexcept override { return inner_->read_ready(); }

    std::optional<std::uint64_t> write_progress() noexcept override { return inner_->write_progress(); }
    std::optional<std::uint64_t> write_mark() noexcept override { return inner_->write_mark(); }
    std::expected<bool, IoError> delivered(std::uint64_t mark) override { return inner_->delivered(mark); }
    bool waits_delivery() const noexcept override { return inner_->waits_delivery(); }
    asio::awaitable<void> wait_delivery() override { return inner_->wait_delivery(); }

protected:
    AnyStream inner_;
};

}  // namespace tarn::io
