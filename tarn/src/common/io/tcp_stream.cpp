#include "common/io/tcp_stream.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/io_error.hpp"

namespace tarn::io {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::size_t> TcpStream::read(MutableBytes buf) {
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw IoError::from(ec);
    co_return n;
}

asio::awaitable<std::size_t> TcpStream::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) throw IoError::from(ec);
    co_return n;
}

asio::awaitable<std::size_t> TcpStream::write_vectored(std::span<const ConstBytes> bufs) {
    // One sendmsg for up to 16 slices (more are left for the next call, as a short write would be).
    std::array<asio::const_buffer, 16> seq;
    std::size_t count = 0;
    for (const auto& b : bufs) {
        if (count == seq.size()) break;
        if (!b.empty()) seq[count++] = asio::const_buffer(b.data(), b.size());
    }
    if (count == 0) co_return 0;
    auto [ec, n] = co_await socket_.async_write_some(std::span<const asio::const_buffer>(seq.data(), count), kTuple);
    if (ec) throw IoError::from(ec);
    co_return n;
}

asio::awaitable<void> TcpStream::wait_readable() {
    // A peek first: the reactor reports edges, so a wait alone would miss bytes (or the end) that are
    // there already. (An asynchronous peek would not do: one that finds the end makes the reactor skip
    // the next read's first try.) A failure is left for the read to report.
    std::uint8_t byte = 0;
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
        if (errno != EINTR) break;
    }
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
    (void)ec;
}

asio::awaitable<void> TcpStream::shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) throw IoError::from(ec);
    co_return;
}

}  // namespace tarn::io
