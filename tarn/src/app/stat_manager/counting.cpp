/*
 * Wraps a link's outbound stream or datagram so its I/O goes through unchanged while byte counts
 * and end flags are written into cells shared with the stat list. Counts are added only after the
 * inner call returns, so a call that throws adds nothing. A datagram that is split hands its cells
 * to a receiving and a sending half, and each half marks its own direction finished when dropped.
 */
#include "app/stat_manager/counting.hpp"

namespace tarn::app {

namespace {

// Counters need only their totals, so relaxed adds suffice; flags are stored with release to pair
// with the acquire loads in `finished()`.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kRelease = std::memory_order_release;

class CountingRecvHalf final : public OutboundDatagramRecvHalf {
public:
    CountingRecvHalf(AnyOutboundDatagramRecvHalf inner, std::shared_ptr<CounterCells> cells) noexcept
        : inner_(std::move(inner)), cells_(std::move(cells)) {}
    // Dropping the receive half is what ends this direction of a split datagram.
    ~CountingRecvHalf() override { cells_->recv_completed.store(true, kRelease); }

    asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
        DatagramRecv r = co_await inner_->recv_from(buf);
        // `r.len` is the payload length of one datagram.
        cells_->bytes_recvd.fetch_add(r.len, kRelaxed);
        co_return r;
    }

private:
    AnyOutboundDatagramRecvHalf inner_;
    std::shared_ptr<CounterCells> cells_;
};

class CountingSendHalf final : public OutboundDatagramSendHalf {
public:
    CountingSendHalf(AnyOutboundDatagramSendHalf inner, std::shared_ptr<CounterCells> cells) noexcept
        : inner_(std::move(inner)), cells_(std::move(cells)) {}
    ~CountingSendHalf() override { cells_->send_completed.store(true, kRelease); }

    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
        std::size_t n = co_await inner_->send_to(payload, target);
        cells_->bytes_sent.fetch_add(n, kRelaxed);
        co_return n;
    }
    asio::awaitable<void> close() override { co_await inner_->close(); }

private:
    AnyOutboundDatagramSendHalf inner_;
    std::shared_ptr<CounterCells> cells_;
};

}  // namespace

CountingStream::~CountingStream() {
    cells_->recv_completed.store(true, kRelease);
    cells_->send_completed.store(true, kRelease);
}

asio::awaitable<std::size_t> CountingStream::read(MutableBytes buf) {
    const std::size_t n = co_await inner_->read(buf);
    // A zero read into a non-empty buffer is end of stream; a zero read from an empty buffer says
    // nothing about the end.
    if (n > 0) {
        cells_->bytes_recvd.fetch_add(n, kRelaxed);
    } else if (!buf.empty()) {
        cells_->recv_completed.store(true, kRelease);
    }
    co_return n;
}

asio::awaitable<std::size_t> CountingStream::write(ConstBytes buf) {
    const std::size_t n = co_await inner_->write(buf);
    cells_->bytes_sent.fetch_add(n, kRelaxed);
    co_return n;
}

void CountingStream::note_plain_read(std::size_t n) noexcept {
    inner_->note_plain_read(n);
    if (n > 0) {
        cells_->bytes_recvd.fetch_add(n, kRelaxed);
    } else {
        cells_->recv_completed.store(true, kRelease);
    }
}

void CountingStream::note_plain_written(std::size_t n) noexcept {
    inner_->note_plain_written(n);
    cells_->bytes_sent.fetch_add(n, kRelaxed);
}

void CountingStream::note_plain_shutdown() noexcept {
    inner_->note_plain_shutdown();
    cells_->send_completed.store(true, kRelease);
}

asio::awaitable<void> CountingStream::shutdown() {
    co_await inner_->shutdown();
    // Set only once the inner shutdown completes; if it throws, the flag waits for the destructor.
    cells_->send_completed.store(true, kRelease);
}

CountingDatagram::~CountingDatagram() {
    // After a split the halves own the flags; setting them here would let the counter be removed
    // while both halves still move data.
    if (!split_) {
        cells_->recv_completed.store(true, kRelease);
        cells_->send_completed.store(true, kRelease);
    }
}

OutboundDatagramHalves CountingDatagram::split() && {
    split_ = true;
    auto halves = tarn::split(std::move(inner_));
    // Each half holds `cells_`, so the cells outlive this wrapper for as long as either half
    // lives.
    return {std::make_unique<CountingRecvHalf>(std::move(halves.recv), cells_),
            std::make_unique<CountingSendHalf>(std::move(halves.send), cells_)};
}

}  // namespace tarn::app
