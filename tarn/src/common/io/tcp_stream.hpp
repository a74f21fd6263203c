#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/io/stream.hpp"

namespace tarn::io {

// A connected TCP socket as a ProxyStream. Reads and writes go straight to the socket (flush has
// nothing to do); vectored writes become one sendmsg. Dropping the stream closes the socket.
class TcpStream final : public ProxyStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) noexcept;
    ~TcpStream() override;

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> shutdown() override;
    // poll(2) on the socket: at once when bytes, the end or an error are there, else when they arrive.
    bool waits_readable() const noexcept override { return true; }
    asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override;
    asio::awaitable<std::size_t> write_vectored(std::span<const ConstBytes> bufs) override;
    bool is_write_vectored() const noexcept override { return true; }
    TcpStream* plain_tcp() noexcept override { return this; }
    // The bytes the peer acknowledged (TCP_INFO).
    std::optional<std::uint64_t> write_progress() noexcept override;
    // The socket's acknowledged bytes plus its send queue; delivered once the peer acknowledged them, lost
    // once the connection is over (reset) short of them.
    std::optional<std::uint64_t> write_mark() noexcept override;
    std::expected<bool, IoError> delivered(std::uint64_t mark) override;
    // The system wakes a socket's waiters when the state of its connection changes: the peer acknowledged
    // the FIN (and so every byte before it), closed, or reset; so does room freed in a full send queue.
    // Those wake-ups end the wait. (A socket whose write side is shut down reports itself writable for
    // good, so the wait watches it through an epoll set of its own, made at its first wait, in which it
    // reports only such wake-ups; without one the wait is a short sleep.) While this side's end has not
    // gone out (a WebSocket over the socket has no half-close), the acknowledgement of the last bytes
    // wakes nobody: the wait is then a short sleep, 1 ms at first and twice as long each time up to
    // 100 ms.
    bool waits_delivery() const noexcept override { return true; }
    asio::awaitable<void> wait_delivery() override;
    // Waits (up to kAbortDrainLimit) until the peer has acknowledged every byte written, unless the
    // connection is over already (reset or closed) or the awaiting task is being cancelled, then closes
    // the socket with a reset.
    asio::awaitable<void> abort() override;

    asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    struct DeliveryWatch;

    asio::ip::tcp::socket socket_;
    std::unique_ptr<DeliveryWatch> watch_;  // made by the first wait_delivery()
};

inline AnyStream make_tcp_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace tarn::io
