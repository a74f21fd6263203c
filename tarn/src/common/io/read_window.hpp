#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/io/stream.hpp"
#include "common/io_error.hpp"

namespace tarn::io {

// The receive buffer of a stream that opens sealed chunks one after the other (Shadowsocks AEAD,
// VMess): bytes received and not yet taken by the chunk opener lie at [start, end). It starts small,
// so that a link that only ever sees short replies stays small, and doubles while reads fill it, up to
// `max`. A partial chunk moves to the front only when the next block would not fit behind it or
// little room is left, so most reads land behind the pending bytes without a copy.
class ReadWindow {
public:
    ReadWindow(std::size_t initial, std::size_t max) noexcept : initial_(initial), max_(max) {}
    // Starts with `received` pending (bytes that came with an earlier exchange, before the stream).
    ReadWindow(std::vector<std::uint8_t> received, std::size_t initial, std::size_t max) noexcept
        : buf_(std::move(received)), end_(buf_.size()), initial_(initial), max_(max) {}

    // The pending bytes (valid until the next fill()).
    MutableBytes pending() noexcept { return {buf_.data() + start_, end_ - start_}; }
    // Where the pending bytes start in data().
    std::size_t start() const noexcept { return start_; }
    const std::uint8_t* data() const noexcept { return buf_.data(); }
    bool empty() const noexcept { return start_ == end_; }
    // The opener took `n` pending bytes.
    void consume(std::size_t n) noexcept { start_ += n; }
    // Frees the buffer when nothing is pending (an idle stream holds none; the next fill makes one).
    void release() noexcept {
        if (start_ != end_) return;
        std::vector<std::uint8_t>().swap(buf_);
        start_ = end_ = 0;
    }

    // Makes room for a block of `need` bytes counted from the start of the pending ones, then reads
    // once from `inner` behind them. Returns what the read gave: 0 is the end of `inner`.
    asio::awaitable<std::size_t> fill(ProxyStream& inner, std::size_t need);

private:
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t initial_;
    std::size_t max_;
};

// Hands out an opened payload, window.data()[off, off + len), into `out` behind the `given` bytes
// already there, as far as it fits: moves off and len past what it took and returns the new count in out.
inline std::size_t give_payload(const ReadWindow& window, std::size_t& off, std::size_t& len, MutableBytes out,
                                std::size_t given) noexcept {
    const std::size_t k = std::min(len, out.size() - given);
    std::memcpy(out.data() + given, window.data() + off, k);
    off += k;
    len -= k;
    return given + k;
}

// Writes all of a sealed block to `inner`; a write that takes nothing ends the stream with early_eof().
asio::awaitable<void> write_sealed(ProxyStream& inner, ConstBytes block);

// The failures of such streams: a chunk that does not open, and the end of the inner stream in the
// middle of a chunk.
inline IoError crypto_error() {
    return IoError::other("crypto error");
}
inline IoError early_eof() {
    return IoError(IoErrorKind::UnexpectedEof, "early eof");
}

// After a fill that gave nothing: an end between two chunks (`at_boundary`, nothing pending) is the
// stream's clean end; an end inside a chunk throws early_eof().
inline void check_clean_end(const ReadWindow& window, bool at_boundary) {
    if (!window.empty() || !at_boundary) throw early_eof();
}

}  // namespace tarn::io
