#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/io/stream.hpp"
#include "common/io/wrapped_stream.hpp"
#include "session/session.hpp"

namespace tarn::sniff {

// Time limit of one sniff read, and its size.
inline constexpr std::chrono::milliseconds kSniffReadTimeout{100};
inline constexpr std::size_t kSniffReadSize = 2048;

// A stream that first hands out the bytes that sniffing has read from its inner stream, then reads the
// inner stream. Writes, flushes and shutdowns go straight to the inner stream.
//
// Reads: while buffered bytes are left, a read returns only buffered bytes (as many as fit) and does
// not touch the inner stream; the first read after the buffer is empty goes to the inner stream. So the
// bytes delivered are exactly the buffered ones followed by the inner stream's; with two nested
// SniffingStreams the outer buffer comes first, then the inner one, then the innermost stream.
// Bytes are taken off the buffer's front without moving the rest; the buffer is freed once it is empty.
class SniffingStream final : public io::WrappedStream {
public:
    explicit SniffingStream(AnyStream inner) noexcept : WrappedStream(std::move(inner)) {}

    // Looks for a TLS ClientHello and returns its server name. Reads the inner stream (at most twice,
    // kSniffReadSize bytes each, each waiting at most `limit`) and keeps what it read in the buffer. No
    // name after a read that timed out, after bytes that are not a TLS handshake record, or after two
    // reads without a whole ClientHello. A failed read throws its IoError.
    asio::awaitable<std::optional<std::string>> sniff_tls(
        std::chrono::steady_clock::duration limit = kSniffReadTimeout);

    // Looks for an HTTP/1 request and returns its Host (parse_http_request, which also sets
    // sess.protocol and sess.attrs). Reads the inner stream once (kSniffReadSize bytes, waiting at most
    // `limit`); when the inner stream is the SniffingStream that sniff_tls used, that read returns the
    // bytes it buffered first. No host after a time-out of that read. While what it holds is the start
    // of a request head that has not arrived whole (is_partial_request_head: a client that sent "GE" and
    // the rest a moment later), it reads on until `limit` has passed since the call, within
    // kSniffReadSize bytes in all, and parses what it has then. A failed read throws its IoError.
    asio::awaitable<std::optional<std::string>> sniff_http(
        Session& sess, std::chrono::steady_clock::duration limit = kSniffReadTimeout);

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> shutdown() override;
    // Buffered bytes are readable at once; once they are out, the inner stream tells.
    asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override { return head_ < buf_.size() || inner_->read_ready(); }
    // Plain once every sniffed byte has been handed out.
    io::TcpStream* plain_tcp() noexcept override { return head_ < buf_.size() ? nullptr : inner_->plain_tcp(); }

    // The bytes read while sniffing that no reader has taken yet.
    ConstBytes buffered() const noexcept { return ConstBytes(buf_.data() + head_, buf_.size() - head_); }

private:
    // One read of at most `size` bytes of the inner stream appended to the buffer: the byte count, or
    // nullopt on time-out.
    asio::awaitable<std::optional<std::size_t>> read_into_buffer(std::chrono::steady_clock::duration limit,
                                                                 std::size_t size = kSniffReadSize);

    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
};

}  // namespace tarn::sniff
