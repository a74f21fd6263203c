#include "proxy/vmess/stream.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::proxy::vmess {

using io::crypto_error;
using io::early_eof;

asio::awaitable<std::size_t> VmessStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    auto n = sealer_.seal(buf, wbuf_);
    if (!n) throw crypto_error();
    co_await io::write_sealed(*inner_, wbuf_);
    co_return *n;
}

asio::awaitable<std::optional<ConstBytes>> VmessStream::read_chunk() {
    using Status = ChunkOpener::Step::Status;
    pay_len_ = 0;
    for (;;) {
        if (eof_) co_return std::nullopt;
        const auto step = opener_.next(rwin_.pending());
        if (step.status == Status::Invalid) throw crypto_error();
        if (step.status == Status::Done) {
            const std::size_t at = rwin_.start();
            rwin_.consume(step.consumed);
            if (!step.chunk) continue;
            if (step.payload_len == 0) {
                eof_ = true;
                co_return std::nullopt;
            }
            co_return ConstBytes(rwin_.data() + at + step.payload_offset, step.payload_len);
        }
        const std::size_t n = co_await rwin_.fill(*inner_, step.need);
        if (n == 0) {
            // Servers close without an end chunk (v2ray 4.34 ends every response so); between two chunks
            // that is the end of the stream.
            if (rwin_.empty() && opener_.at_boundary()) {
                eof_ = true;
                co_return std::nullopt;
            }
            throw early_eof();
        }
    }
}

asio::awaitable<std::size_t> VmessStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    if (pay_len_ == 0) {
        auto chunk = co_await read_chunk();
        if (!chunk) co_return 0;
        pay_off_ = static_cast<std::size_t>(chunk->data() - rwin_.data());
        pay_len_ = chunk->size();
    }
    const std::size_t k = std::min(pay_len_, buf.size());
    std::memcpy(buf.data(), rwin_.data() + pay_off_, k);
    pay_off_ += k;
    pay_len_ -= k;
    co_return k;
}

asio::awaitable<void> VmessStream::flush() {
    co_await inner_->flush();
}

asio::awaitable<void> VmessStream::shutdown() {
    co_await inner_->shutdown();
}

}  // namespace tarn::proxy::vmess
