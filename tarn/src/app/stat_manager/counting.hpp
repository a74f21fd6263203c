#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/io/datagram.hpp"
#include "common/io/stream.hpp"
#include "common/io/wrapped_stream.hpp"

namespace tarn::app {

// The four cells of one link's counter. They are shared between the Counter in the StatManager's list
// and the wrapper that updates them, and live until both have let go. The wrapper updates them from the
// link's task while the control API reads them from another, hence atomics; the flags only ever go from
// false to true.
struct CounterCells {
    std::atomic<std::uint64_t> bytes_recvd{0};  // received from the outbound
    std::atomic<std::uint64_t> bytes_sent{0};   // handed to the outbound
    std::atomic<bool> recv_completed{false};
    std::atomic<bool> send_completed{false};

    bool finished() const {
        return recv_completed.load(std::memory_order_acquire) && send_completed.load(std::memory_order_acquire);
    }
};

// Counts the bytes of a TCP link's outbound stream: reads add to bytes_recvd (a read at the end sets
// recv_completed), writes to bytes_sent, a completed shutdown sets send_completed; dropping the stream
// sets both flags. A relay that moves the bytes on the plain socket itself tells it through the notes. Results of the
// inner stream pass through unchanged; failures count nothing.
class CountingStream final : public io::WrappedStream {
public:
    CountingStream(AnyStream inner, std::shared_ptr<CounterCells> cells) noexcept
        : WrappedStream(std::move(inner)), cells_(std::move(cells)) {}
    ~CountingStream() override;

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> shutdown() override;
    // Counting does not touch the bytes: a relay may move them on the socket and note them here.
    io::TcpStream* plain_tcp() noexcept override { return inner_->plain_tcp(); }
    void note_plain_read(std::size_t n) noexcept override;
    void note_plain_written(std::size_t n) noexcept override;
    void note_plain_shutdown() noexcept override;

private:
    std::shared_ptr<CounterCells> cells_;
};

// Counts the datagrams of a UDP flow's outbound: received payload bytes add to bytes_recvd, sent ones
// to bytes_sent. Dropping the receiving half sets recv_completed, dropping the sending half
// send_completed. Dropping a datagram that was never split sets both, so its counter leaves the list.
class CountingDatagram final : public OutboundDatagram {
public:
    CountingDatagram(AnyOutboundDatagram inner, std::shared_ptr<CounterCells> cells) noexcept
        : inner_(std::move(inner)), cells_(std::move(cells)) {}
    ~CountingDatagram() override;

    OutboundDatagramHalves split() && override;

private:
    AnyOutboundDatagram inner_;
    std::shared_ptr<CounterCells> cells_;
    bool split_ = false;
};

}  // namespace tarn::app
