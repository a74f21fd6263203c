#pragma once

#include <memory>

#include "common/async/notify.hpp"
#include "common/io/stream.hpp"

namespace tarn::test {

// Passes everything on to the stream under it and notifies `shut` once its write side has been shut
// down (or the shutdown failed), whether through shutdown() or by a relay on its plain socket: a test
// waits for that moment, when every byte written before is out of the writer's hands.
class ShutWatch final : public ProxyStream {
public:
    ShutWatch(AnyStream inner, async::Notify& shut) : inner_(std::move(inner)), shut_(shut) {}

    boost::asio::awaitable<std::size_t> read(MutableBytes buf) override;
    boost::asio::awaitable<std::size_t> write(ConstBytes buf) override;
    boost::asio::awaitable<void> flush() override;
    boost::asio::awaitable<void> shutdown() override;
    boost::asio::awaitable<void> abort() override { co_await inner_->abort(); }
    boost::asio::awaitable<std::size_t> write_vectored(std::span<const ConstBytes> bufs) override;
    bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }
    io::TcpStream* plain_tcp() noexcept override { return inner_->plain_tcp(); }
    void note_plain_read(std::size_t n) noexcept override { inner_->note_plain_read(n); }
    void note_plain_written(std::size_t n) noexcept override { inner_->note_plain_written(n); }
    void note_plain_shutdown() noexcept override {
        inner_->note_plain_shutdown();
        shut_.notify();
    }
    bool waits_readable() const noexcept override { return inner_->waits_readable(); }
    boost::asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override { return inner_->read_ready(); }
    std::optional<std::uint64_t> write_progress() noexcept override { return inner_->write_progress(); }
    std::optional<std::uint64_t> write_mark() noexcept override { return inner_->write_mark(); }
    std::expected<bool, IoError> delivered(std::uint64_t mark) override { return inner_->delivered(mark); }
    bool waits_delivery() const noexcept override { return inner_->waits_delivery(); }
    boost::asio::awaitable<void> wait_delivery() override { co_await inner_->wait_delivery(); }

private:
    AnyStream inner_;
    async::Notify& shut_;
};

}  // namespace tarn::test
