#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/io/read_window.hpp"
#include "common/io/stream.hpp"
#include "common/io/wrapped_stream.hpp"
#include "proxy/shadowsocks/shadow/chunk.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"

namespace tarn::proxy::shadowsocks {

// A plain byte stream over a Shadowsocks AEAD stream to a server (chunk.hpp has the wire format).
//
// Writing: each write seals what it is given, up to kMaxWriteBatch bytes, into as many chunks of at
// most 0x3FFF payload bytes as it takes and hands all of them (after the salt, on the first write) to
// the inner stream in one write; it returns the bytes sealed once the inner stream has taken them. A
// write of zero bytes sends nothing (servers take an empty chunk for the end). An inner stream that
// takes 0 bytes fails the write with UnexpectedEof "early eof".
//
// Reading: the server's bytes are read in slices as large as the read buffer allows (whatever is
// waiting), blocks are opened in place and their payload handed out; one read hands out payload of as
// many whole chunks as are already buffered and fit, and waits for the inner stream only while it has
// handed out nothing. Chunks with an empty payload are skipped. The server's end is the end of the
// stream when it falls between two chunks; anywhere else (no salt yet, inside a length or payload
// block) it fails with UnexpectedEof "early eof".
//
// A block that fails to open, or a failed salt, subkey or seal, fails with other "crypto error". Payload of
// good chunks in front of a block that fails is handed out first: the read that holds some returns it,
// and the next read (and every one after it) fails.
// The two directions keep their own cipher and buffer; neither allocates per chunk once its buffer
// has reached the size the traffic needs.
class ShadowsocksStream final : public io::WrappedStream {
public:
    // The largest payload one write takes: four full chunks.
    static constexpr std::size_t kMaxWriteBatch = 4 * kMaxChunkPayload;

    ShadowsocksStream(AnyStream inner, const CipherKey& key);

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> shutdown() override;
    // Holding nothing to hand out, it frees its receive buffer and waits on the inner stream.
    asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override { return holds_readable() || inner_->read_ready(); }

    ProxyStream& inner() noexcept { return *inner_; }

private:
    // Whether a read finds what it returns here: payload, the end, a failure, or received bytes.
    bool holds_readable() const noexcept { return pay_len_ > 0 || eof_ || broken_ || !rwin_.empty(); }

    ChunkSealer sealer_;
    std::vector<std::uint8_t> wbuf_;

    ChunkOpener opener_;
    io::ReadWindow rwin_;
    std::size_t pay_off_ = 0;  // opened payload not yet handed out: rwin_.data()[pay_off_, +pay_len_)
    std::size_t pay_len_ = 0;
    bool eof_ = false;
    bool broken_ = false;  // a block did not open: every later read fails
};

}  // namespace tarn::proxy::shadowsocks
