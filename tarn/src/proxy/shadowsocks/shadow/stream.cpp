#include "proxy/shadowsocks/shadow/stream.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::proxy::shadowsocks {

namespace {

// A read takes a few full chunks at most.
constexpr std::size_t kReadInitial = 4096;
constexpr std::size_t kReadMax = 64 * 1024;

using io::crypto_error;

}  // namespace

ShadowsocksStream::ShadowsocksStream(AnyStream inner, const CipherKey& key)
    : WrappedStream(std::move(inner)), sealer_(key), opener_(key), rwin_(kReadInitial, kReadMax) {}

asio::awaitable<std::size_t> ShadowsocksStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    const ConstBytes payload = buf.first(std::min(buf.size(), kMaxWriteBatch));
    const std::size_t size = sealer_.sealed_size(payload.size());
    if (wbuf_.size() < size) wbuf_.resize(size);
    auto sealed = sealer_.seal(payload, MutableBytes(wbuf_.data(), size));
    if (!sealed) throw crypto_error();
    co_await io::write_sealed(*inner_, ConstBytes(wbuf_.data(), *sealed));
    co_return payload.size();
}

asio::awaitable<std::size_t> ShadowsocksStream::read(MutableBytes buf) {
    using Status = ChunkOpener::Step::Status;
    if (buf.empty()) co_return 0;
    std::size_t given = 0;
    for (;;) {
        if (pay_len_ > 0) {
            given = io::give_payload(rwin_, pay_off_, pay_len_, buf, given);
            if (given == buf.size()) co_return given;
        }
        if (eof_) co_return given;

        // A block that does not open breaks the stream for good (the nonce has moved on). Payload this
        // call already holds goes out first; the failure comes with the next read.
        const auto step = broken_ ? ChunkOpener::Step{Status::Invalid} : opener_.next(rwin_.pending());
        if (step.status == Status::Invalid) {
            broken_ = true;
            if (given > 0) co_return given;
            throw crypto_error();
        }
        if (step.status == Status::Done) {
            pay_off_ = rwin_.start() + step.payload_offset;
            pay_len_ = step.payload_len;
            rwin_.consume(step.consumed);
            continue;
        }
        // More bytes are needed: hand out what this call has first.
        if (given > 0) co_return given;
        const std::size_t n = co_await rwin_.fill(*inner_, step.need);
        if (n == 0) {
            io::check_clean_end(rwin_, opener_.at_boundary());
            eof_ = true;
            co_return 0;
        }
    }
}

asio::awaitable<void> ShadowsocksStream::wait_readable() {
    if (holds_readable()) co_return;
    rwin_.release();
    co_await inner_->wait_readable();
}

asio::awaitable<void> ShadowsocksStream::shutdown() {
    co_await inner_->shutdown();
}

}  // namespace tarn::proxy::shadowsocks
