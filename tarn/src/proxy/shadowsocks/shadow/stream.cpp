#include "proxy/shadowsocks/shadow/stream.hpp"

#include <algorithm>
#include <cstring>

#include "common/io_error.hpp"

namespace tarn::proxy::shadowsocks {

namespace {

// The read buffer starts small, so that a link that only ever sees short replies stays small, and
// doubles while reads fill it, up to a size that takes a few full chunks per read.
constexpr std::size_t kReadInitial = 4096;
constexpr std::size_t kReadMax = 64 * 1024;

IoError crypto_error() {
    return IoError::other("crypto error");
}
IoError early_eof() {
    return IoError(IoErrorKind::UnexpectedEof, "early eof");
}

}  // namespace

ShadowsocksStream::ShadowsocksStream(AnyStream inner, const CipherKey& key)
    : inner_(std::move(inner)), sealer_(key), opener_(key) {}

asio::awaitable<std::size_t> ShadowsocksStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    const ConstBytes payload = buf.first(std::min(buf.size(), kMaxWriteBatch));
    const std::size_t size = sealer_.sealed_size(payload.size());
    if (wbuf_.size() < size) wbuf_.resize(size);
    auto sealed = sealer_.seal(payload, MutableBytes(wbuf_.data(), size));
    if (!sealed) throw crypto_error();
    ConstBytes out(wbuf_.data(), *sealed);
    while (!out.empty()) {
        const std::size_t n = co_await inner_->write(out);
        if (n == 0) throw early_eof();
        out = out.subspan(std::min(n, out.size()));
    }
    co_return payload.size();
}

asio::awaitable<std::size_t> ShadowsocksStream::read(MutableBytes buf) {
    using Status = ChunkOpener::Step::Status;
    if (buf.empty()) co_return 0;
    std::size_t given = 0;
    for (;;) {
        if (pay_len_ > 0) {
            const std::size_t k = std::min(pay_len_, buf.size() - given);
            std::memcpy(buf.data() + given, rbuf_.data() + pay_off_, k);
            pay_off_ += k;
            pay_len_ -= k;
            given += k;
            if (given == buf.size()) co_return given;
        }
        if (eof_) co_return given;

        const auto step = opener_.next(MutableBytes(rbuf_.data() + rstart_, rend_ - rstart_));
        if (step.status == Status::Invalid) throw crypto_error();
        if (step.status == Status::Done) {
            pay_off_ = rstart_ + step.payload_offset;
            pay_len_ = step.payload_len;
            rstart_ += step.consumed;
            continue;
        }
        // More bytes are needed: hand out what this call has first.
        if (given > 0) co_return given;
        if (rstart_ == rend_) rstart_ = rend_ = 0;
        if (rbuf_.size() < step.need) {
            rbuf_.resize(std::max({step.need, kReadInitial, std::min(kReadMax, rbuf_.size() * 2)}));
        }
        // Move the partial block to the front when the block would not fit behind it, or when little
        // room is left for the next read.
        if (rstart_ > 0 && (rbuf_.size() - rstart_ < step.need || rbuf_.size() - rend_ < rbuf_.size() / 4)) {
            std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
            rend_ -= rstart_;
            rstart_ = 0;
        }
        const std::size_t room = rbuf_.size() - rend_;
        const std::size_t n = co_await inner_->read(MutableBytes(rbuf_.data() + rend_, room));
        if (n == 0) {
            if (rstart_ == rend_ && opener_.at_boundary()) {
                eof_ = true;
                co_return 0;
            }
            throw early_eof();
        }
        rend_ += std::min(n, room);
        // A read that filled all the room suggests more is waiting: read in larger slices next time.
        if (n >= room && rbuf_.size() < kReadMax) rbuf_.resize(std::min(kReadMax, rbuf_.size() * 2));
    }
}

asio::awaitable<void> ShadowsocksStream::flush() {
    co_await inner_->flush();
}

asio::awaitable<void> ShadowsocksStream::shutdown() {
    co_await inner_->shutdown();
}

}  // namespace tarn::proxy::shadowsocks
