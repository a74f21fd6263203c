/*
 * Wraps a stream so that sniffers can look at a connection's first bytes. sniff_tls and sniff_http
 * append reads of the inner stream to one buffer through read_into_buffer and parse what it holds.
 * Later reads drain that buffer from head_ before reaching the inner stream again. The buffer and
 * head_ are the state that sniffing and reading share, and read frees the buffer once it is
 * drained.
 */
#include "common/sniff/sniffing_stream.hpp"

#include <algorithm>
#include <cstring>

#include "common/async/timeout.hpp"
#include "common/sniff/http_sniff.hpp"
#include "common/sniff/tls_sniff.hpp"

namespace tarn::sniff {

asio::awaitable<std::optional<std::size_t>> SniffingStream::read_into_buffer(std::chrono::steady_clock::duration limit,
                                                                             std::size_t size) {
    // The read lands straight behind the bytes already buffered: no scratch copy.
    const std::size_t old = buf_.size();
    // The buffer grows by the full size first so the read can land in place. It is trimmed to the
    // bytes that actually came once the read ends.
    buf_.resize(old + size);
    std::optional<std::size_t> n;
    try {
        // Bytes that a sniffing stream underneath holds come back at once: no time limit to arm.
        const auto* held = dynamic_cast<const SniffingStream*>(inner_.get());
        // An inner SniffingStream with buffered bytes answers from memory without awaiting its own
        // inner stream, so no timer is needed.
        if (held != nullptr && !held->buffered().empty()) {
            n = co_await inner_->read(MutableBytes(buf_.data() + old, size));
        } else {
            n = co_await async::with_timeout(inner_->read(MutableBytes(buf_.data() + old, size)), limit);
        }
    } catch (...) {
        // On a thrown error the unused tail is dropped, so buffered() never shows the zero bytes
        // added by the resize.
        buf_.resize(old);
        throw;
    }
    // A time-out counts as zero bytes, so the whole grown tail is removed. min keeps a larger
    // count from growing the buffer.
    buf_.resize(old + std::min(n.value_or(0), size));
    co_return n;
}

asio::awaitable<std::optional<std::string>> SniffingStream::sniff_tls(std::chrono::steady_clock::duration limit) {
    // Each attempt appends up to kSniffReadSize bytes, and only NeedMore leads to the second. A
    // ClientHello split over more than two reads gives no name. A zero-byte read still parses what
    // is held.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // (The awaited value is named: g++ 12 miscompiles a co_await inside an if condition.)
        const auto n = co_await read_into_buffer(limit);
        if (!n) co_return std::nullopt;  // timed out: no second attempt
        auto r = parse_tls_client_hello(buffered());
        switch (r.status) {
            case TlsSniffStatus::Found: co_return std::move(r.name);
            case TlsSniffStatus::NoName: co_return std::nullopt;
            case TlsSniffStatus::NeedMore: break;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> SniffingStream::sniff_http(Session& sess,
                                                                       std::chrono::steady_clock::duration limit) {
    // There is one deadline for all reads, so each later read waits only for what is left of
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto n = co_await read_into_buffer(limit);
    if (!n) co_return std::nullopt;
    // The loop stops at end of stream (zero bytes), at kSniffReadSize bytes held, or once the head
    // is whole. For example, "GE" in the first read leaves 2046 bytes for the next read.
    while (*n > 0 && buf_.size() < kSniffReadSize && is_partial_request_head(buffered())) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        n = co_await read_into_buffer(left, kSniffReadSize - buf_.size());
        if (!n) break;  // the time is up: what arrived is parsed
    }
    co_return parse_http_request(buffered(), sess);
}

asio::awaitable<std::size_t> SniffingStream::read(MutableBytes buf) {
    if (head_ < buf_.size()) {
        const std::size_t n = std::min(buf.size(), buf_.size() - head_);
        if (n > 0) std::memcpy(buf.data(), buf_.data() + head_, n);
        head_ += n;
        if (head_ == buf_.size()) {
            // Swapping with an empty vector releases the memory, which clear would keep as
            // capacity. Resetting head_ lets a later sniff start at offset 0.
            std::vector<std::uint8_t>().swap(buf_);
            head_ = 0;
        }
        co_return n;
    }
    // With nothing buffered, reads pass straight to the inner stream.
    co_return co_await inner_->read(buf);
}

asio::awaitable<void> SniffingStream::wait_readable() {
    if (head_ < buf_.size()) co_return;
    co_await inner_->wait_readable();
}

asio::awaitable<std::size_t> SniffingStream::write(ConstBytes buf) {
    co_return co_await inner_->write(buf);
}

asio::awaitable<void> SniffingStream::shutdown() {
    co_await inner_->shutdown();
}

}  // namespace tarn::sniff
