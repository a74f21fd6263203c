#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/io/stream.hpp"

namespace tarn::io {

// A connected TCP socket as a ProxyStream. Reads and writes go straight to the socket (flush has
// nothing to do); vectored writes become one sendmsg. Dropping the stream closes the socket.
class TcpStream final : public ProxyStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) noexcept : socket_(std::move(socket)) {}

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
    // Waits (up to kAbortDrainLimit) until the peer has acknowledged every byte written, then closes the
    // socket with a reset.
    asio::awaitable<void> abort() override;

    asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

inline AnyStream make_tcp_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace tarn::io
