#include "proxy/vmess/stream.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::proxy::vmess {

using io::crypto_error;

asio::awaitable<std::size_t> VmessStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    auto n = sealer_.seal(buf, wbuf_);
    if (!n) throw crypto_error();
    co_await io::write_sealed(*inner_, wbuf_);
    co_return *n;
}

VmessStream::Opened VmessStream::open_buffered() {
    using Status = ChunkOpener::Step::Status;
    if (broken_) return Opened::Broken;
    for (;;) {
        const auto step = opener_.next(rwin_.pending());
        if (step.status == Status::Invalid) {
            // The opener's counters and masks have moved on: nothing behind this point can be opened.
            broken_ = true;
            return Opened::Broken;
        }
        if (step.status == Status::NeedMore) {
            need_ = step.need;
            return Opened::NeedMore;
        }
        const std::size_t at = rwin_.start();
        rwin_.consume(step.consumed);
        if (!step.chunk) continue;
        if (step.payload_len == 0) {
            eof_ = true;
        } else {
            pay_off_ = at + step.payload_offset;
            pay_len_ = step.payload_len;
        }
        return Opened::Ready;
    }
}

asio::awaitable<void> VmessStream::receive() {
    const std::size_t n = co_await rwin_.fill(*inner_, need_);
    if (n > 0) co_return;
    // Servers close without an end chunk (v2ray 4.34 ends every response so); between two chunks that
    // is the end of the stream.
    io::check_clean_end(rwin_, opener_.at_boundary());
    eof_ = true;
}

asio::awaitable<std::optional<ConstBytes>> VmessStream::read_chunk() {
    pay_len_ = 0;
    for (;;) {
        if (eof_) co_return std::nullopt;
        const Opened opened = open_buffered();
        if (opened == Opened::Broken) throw crypto_error();
        if (opened == Opened::Ready) {
            if (eof_) co_return std::nullopt;
            const ConstBytes payload(rwin_.data() + pay_off_, pay_len_);
            pay_len_ = 0;
            co_return payload;
        }
        co_await receive();
    }
}

asio::awaitable<std::size_t> VmessStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    // The payload of every chunk already received goes out in this one read, as far as it fits.
    std::size_t given = 0;
    for (;;) {
        if (pay_len_ > 0) {
            given = io::give_payload(rwin_, pay_off_, pay_len_, buf, given);
            if (given == buf.size()) co_return given;
        }
        if (eof_) co_return given;
        const Opened opened = open_buffered();
        if (opened == Opened::Ready) continue;
        // Payload this call already holds goes out first; a chunk that did not open fails the next read.
        if (given > 0) co_return given;
        if (opened == Opened::Broken) throw crypto_error();
        co_await receive();
    }
}

asio::awaitable<void> VmessStream::wait_readable() {
    // The receive buffer stays: a busy download empties it after every read, and it keeps the size it
    // grew to.
    if (holds_readable()) co_return;
    co_await inner_->wait_readable();
}

asio::awaitable<void> VmessStream::shutdown() {
    co_await inner_->shutdown();
}

}  // namespace tarn::proxy::vmess
