/*
 * Fills a sealed-chunk stream's receive window from `inner`, growing and compacting one buffer,
 * and writes sealed blocks whole.
 */
#include "common/io/read_window.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::io {

asio::awaitable<std::size_t> ReadWindow::fill(ProxyStream& inner, std::size_t need) {
    if (start_ == end_) start_ = end_ = 0;
    // For example, an empty buffer with need 50, initial 1024 and max 65536 gives max(50, 1024,
    // 0), so 1024 bytes.
    if (buf_.size() < need) buf_.resize(std::max({need, initial_, std::min(max_, buf_.size() * 2)}));
    // Compacts when the block would overrun the buffer, or when under a quarter of it is free
    // behind the pending bytes.
    if (start_ > 0 && (buf_.size() - start_ < need || buf_.size() - end_ < buf_.size() / 4)) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const std::size_t room = buf_.size() - end_;
    const std::size_t n = co_await inner.read(MutableBytes(buf_.data() + end_, room));
    // Clamped so that end never passes the buffer's size.
    end_ += std::min(n, room);
    // A read that filled all the room suggests more is waiting: read in larger slices next time.
    if (n >= room && buf_.size() < max_) buf_.resize(std::min(max_, buf_.size() * 2));
    co_return n;
}

asio::awaitable<void> write_sealed(ProxyStream& inner, ConstBytes block) {
    while (!block.empty()) {
        const std::size_t n = co_await inner.write(block);
        if (n == 0) throw early_eof();
        block = block.subspan(std::min(n, block.size()));
    }
}

}  // namespace tarn::io
