#include "common/io/tcp_stream.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<void> TcpStream::shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) throw IoError::from(ec);
    co_return;
}

}  // namespace tarn::io
