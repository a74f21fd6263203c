/*
 * Gives ProxyStream its default operations and the loops that build whole reads and writes from a
 * stream's single read and write calls.
 */
#include "common/io/stream.hpp"

#include <algorithm>
#include <array>

#include "common/io_error.hpp"

namespace tarn {

namespace {
// A write that took nothing: the kind's own description is the text.
IoError write_whole_error() {
    return IoError(IoErrorKind::WriteZero, "write zero");
}
}  // namespace

// These defaults return at once, for streams with nothing to gather, wait for or reset.
asio::awaitable<void> ProxyStream::flush() {
    co_return;
}

asio::awaitable<void> ProxyStream::wait_readable() {
    co_return;
}

asio::awaitable<void> ProxyStream::wait_delivery() {
    co_return;
}

asio::awaitable<void> ProxyStream::abort() {
    co_return;
}

// Writes only from the first non-empty slice; with none, it writes an empty span, which by the
// contract returns 0.
asio::awaitable<std::size_t> ProxyStream::write_vectored(std::span<const ConstBytes> bufs) {
    for (const auto& b : bufs) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return co_await write(ConstBytes{});
}

asio::awaitable<void> ProxyStream::write_all(ConstBytes buf) {
    while (!buf.empty()) {
        std::size_t n = co_await write(buf);
        if (n == 0) throw write_whole_error();
        buf = buf.subspan(n);
    }
}

asio::awaitable<void> ProxyStream::write_all_vectored(std::span<const ConstBytes> bufs) {
    // A short list is advanced in a local copy so that each call hands the stream everything left.
    constexpr std::size_t kMaxSlices = 16;
    // Without vectored writes, or with more slices than the local array holds, each slice goes out
    // through its own write_all.
    if (!is_write_vectored() || bufs.size() > kMaxSlices) {
        for (const auto& b : bufs) co_await write_all(b);
        co_return;
    }
    std::array<ConstBytes, kMaxSlices> left{};
    std::size_t count = 0;
    for (const auto& b : bufs) {
        // Empty slices are dropped, so first moves past a slice only once its bytes are written.
        if (!b.empty()) left[count++] = b;
    }
    std::size_t first = 0;
    while (first < count) {
        std::size_t n = co_await write_vectored(std::span<const ConstBytes>(left.data() + first, count - first));
        if (n == 0) throw write_whole_error();
        // Spreads the count over the slices: with 3 and 5 bytes left and n = 4, the first is done
        // and the second keeps 4.
        while (n > 0 && first < count) {
            std::size_t take = std::min(n, left[first].size());
            left[first] = left[first].subspan(take);
            n -= take;
            if (left[first].empty()) ++first;
        }
    }
}

asio::awaitable<void> ProxyStream::read_exact(MutableBytes buf) {
    while (!buf.empty()) {
        std::size_t n = co_await read(buf);
        if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "early eof");
        buf = buf.subspan(n);
    }
}

}  // namespace tarn
