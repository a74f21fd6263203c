#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/io/read_window.hpp"
#include "common/io/stream.hpp"
#include "common/io/wrapped_stream.hpp"
#include "proxy/vmess/body.hpp"

namespace tarn::proxy::vmess {

// The VMess body over the stream to the server, after the request header went out.
//
// Writes: one chunk per call, of at most 16368 - P payload bytes; a write of 0 bytes sends nothing (an
// empty chunk would end the direction for the server). Reads: the response header is checked on the
// first read (other "crypto error" when it is not the server's answer to this request); then the
// chunks' payloads are handed out, one read taking the payload of every chunk already received as far
// as the caller's buffer holds it (a download goes on in large writes). An empty chunk, or the server closing the
// connection between two chunks, is the end of the stream; the connection ending inside the response header or a chunk
// is UnexpectedEof "early eof"; a chunk that does not open is "crypto error", raised by the read that reaches it with
// nothing to hand out (a read that holds payload of good chunks in front of it returns that first) and by every read
// after it. shutdown() and flush() pass through (no end chunk: the server sees the connection's end).
class VmessStream final : public io::WrappedStream {
public:
    VmessStream(AnyStream inner, ChunkSealer sealer, ChunkOpener opener)
        : WrappedStream(std::move(inner)), sealer_(std::move(sealer)), opener_(std::move(opener)) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> shutdown() override;
    // Returns at once while received bytes are held; otherwise waits on the inner stream.
    asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override { return holds_readable() || inner_->read_ready(); }

    // The payload of the next whole chunk (valid until the next read), or nothing at the end of the
    // stream. Payload of a chunk that read() began to hand out is not returned again.
    asio::awaitable<std::optional<ConstBytes>> read_chunk();

private:
    // Whether a read finds what it returns here: payload, the end, a failure, or received bytes.
    bool holds_readable() const noexcept { return pay_len_ > 0 || eof_ || broken_ || !rwin_.empty(); }
    enum class Opened : std::uint8_t { Ready, NeedMore, Broken };
    // Opens what the received bytes hold (the response header, sizes, whole chunks) until a chunk with
    // payload is open (pay_off_, pay_len_) or the end chunk came (eof_): Ready; or until more bytes are
    // needed (need_ from the front): NeedMore. Broken once something did not open, and from then on.
    Opened open_buffered();
    // One read from the inner stream for need_ bytes; its end between two chunks is the end of this
    // stream (eof_), anywhere else "early eof".
    asio::awaitable<void> receive();

    ChunkSealer sealer_;
    ChunkOpener opener_;
    std::vector<std::uint8_t> wbuf_;  // one chunk, reused
    // A whole chunk (its size field allows 65535 bytes) plus a read's worth behind it.
    io::ReadWindow rwin_{4096, 2 * 65536};
    std::size_t pay_off_ = 0;  // payload of the current chunk not yet handed out
    std::size_t pay_len_ = 0;
    std::size_t need_ = 0;  // bytes from the front of the received ones the opener needs next
    bool eof_ = false;
    bool broken_ = false;  // the header or a chunk did not open: every later read fails with "crypto error"
};

}  // namespace tarn::proxy::vmess
