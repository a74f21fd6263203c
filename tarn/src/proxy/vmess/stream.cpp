#include "proxy/vmess/stream.hpp"

#include <algorithm>
#include <cstring>

#include "common/io_error.hpp"

namespace tarn::proxy::vmess {

namespace {

constexpr std::size_t kReadInitial = 4096;
// A whole chunk (its size field allows 65535 bytes) plus a read's worth behind it.
constexpr std::size_t kReadMax = 2 * 65536;

IoError crypto_error() {
    return IoError::other("crypto error");
}
IoError early_eof() {
    return IoError(IoErrorKind::UnexpectedEof, "early eof");
}

}  // namespace

asio::awaitable<std::size_t> VmessStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    auto n = sealer_.seal(buf, wbuf_);
    if (!n) throw crypto_error();
    ConstBytes out(wbuf_);
    while (!out.empty()) {
        const std::size_t k = co_await inner_->write(out);
        if (k == 0) throw early_eof();
        out = out.subspan(std::min(k, out.size()));
    }
    co_return *n;
}

asio::awaitable<std::optional<ConstBytes>> VmessStream::read_chunk() {
    using Status = ChunkOpener::Step::Status;
    pay_len_ = 0;
    for (;;) {
        if (eof_) co_return std::nullopt;
        const auto step = opener_.next(MutableBytes(rbuf_.data() + rstart_, rend_ - rstart_));
        if (step.status == Status::Invalid) throw crypto_error();
        if (step.status == Status::Done) {
            const std::size_t at = rstart_;
            rstart_ += step.consumed;
            if (!step.chunk) continue;
            if (step.payload_len == 0) {
                eof_ = true;
                co_return std::nullopt;
            }
            co_return ConstBytes(rbuf_.data() + at + step.payload_offset, step.payload_len);
        }
        if (rstart_ == rend_) rstart_ = rend_ = 0;
        if (rbuf_.size() < step.need) {
            rbuf_.resize(std::max({step.need, kReadInitial, std::min(kReadMax, rbuf_.size() * 2)}));
        }
        if (rstart_ > 0 && (rbuf_.size() - rstart_ < step.need || rbuf_.size() - rend_ < rbuf_.size() / 4)) {
            std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
            rend_ -= rstart_;
            rstart_ = 0;
        }
        const std::size_t room = rbuf_.size() - rend_;
        const std::size_t n = co_await inner_->read(MutableBytes(rbuf_.data() + rend_, room));
        if (n == 0) {
            // Servers close without an end chunk (v2ray 4.34 ends every response so); between two chunks
            // that is the end of the stream.
            if (rstart_ == rend_ && opener_.at_boundary()) {
                eof_ = true;
                co_return std::nullopt;
            }
            throw early_eof();
        }
        rend_ += std::min(n, room);
        if (n >= room && rbuf_.size() < kReadMax) rbuf_.resize(std::min(kReadMax, rbuf_.size() * 2));
    }
}

asio::awaitable<std::size_t> VmessStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    if (pay_len_ == 0) {
        auto chunk = co_await read_chunk();
        if (!chunk) co_return 0;
        pay_off_ = static_cast<std::size_t>(chunk->data() - rbuf_.data());
        pay_len_ = chunk->size();
    }
    const std::size_t k = std::min(pay_len_, buf.size());
    std::memcpy(buf.data(), rbuf_.data() + pay_off_, k);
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
