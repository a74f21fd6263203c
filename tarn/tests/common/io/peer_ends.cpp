#include "peer_ends.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/tls/client.hpp"
#include "proxy/ws/stream.hpp"
#include "support/memory_stream.hpp"

namespace tarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string_view name_of(StreamKind kind) {
    switch (kind) {
        case StreamKind::Plain: return "plain";
        case StreamKind::WebSocket: return "websocket";
        case StreamKind::Tls: return "tls";
        case StreamKind::Memory: return "memory";
    }
    return "?";
}

namespace {

void set_int(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw std::runtime_error(std::string("setsockopt failed: ") + std::strerror(errno));
    }
}

}  // namespace

// ---- TLS -------------------------------------------------------------------------------------------

TlsServerEnd::TlsServerEnd(tcp::socket socket, const std::string& chain, const std::string& key)
    : socket_(std::move(socket)), ssl_(nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1) {
        ssl_ = SSL_new(ctx);
    }
    SSL_CTX_free(ctx);  // the connection holds a reference of its own
    if (ssl_ == nullptr) throw std::runtime_error("tls server set-up failed");
    socket_.non_blocking(true);
    SSL_set_fd(ssl_, socket_.native_handle());  // the socket is closed by socket_, not by the library
    SSL_set_accept_state(ssl_);
}

TlsServerEnd::~TlsServerEnd() {
    SSL_free(ssl_);
}

asio::awaitable<void> TlsServerEnd::wait_for(int r) {
    // Called right after the library met a socket that could not go on: the next edge wakes the wait.
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
        co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    } else if (e == SSL_ERROR_WANT_WRITE) {
        co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
    } else {
        const int err = errno;
        throw IoError(e == SSL_ERROR_SYSCALL && err != 0 ? IoError::from_errno(err).kind() : IoErrorKind::Other,
                      "tls server end: error " + std::to_string(e));
    }
}

asio::awaitable<void> TlsServerEnd::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) co_return;
        co_await wait_for(r);
    }
}

asio::awaitable<std::size_t> TlsServerEnd::read(MutableBytes buf) {
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (r == 1) co_return n;
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) co_return 0;
        co_await wait_for(r);
    }
}

asio::awaitable<std::size_t> TlsServerEnd::write(ConstBytes buf) {
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
        if (r == 1) co_return n;
        co_await wait_for(r);
    }
}

asio::awaitable<void> TlsServerEnd::shutdown() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_shutdown(ssl_);  // 0: close_notify sent, the client's not read (nor waited for)
        if (r >= 0) break;
        co_await wait_for(r);
    }
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> TlsServerEnd::send_last_and_close_notify(ConstBytes last) {
    // Corked, the record and the alert leave together when the cork comes out (far below the segment
    // size of loopback).
    set_int(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, 1);
    co_await write_all(last);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_shutdown(ssl_);
        if (r >= 0) break;
        co_await wait_for(r);
    }
    set_int(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, 0);
}

// ---- WebSocket -------------------------------------------------------------------------------------

asio::awaitable<std::size_t> WsServerEnd::read(MutableBytes buf) {
    for (;;) {
        if (closed_) co_return 0;
        if (payload_left_ > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), payload_left_));
            const std::size_t n = co_await inner_->read(buf.first(want));
            if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "early eof inside a frame");
            for (std::size_t i = 0; i < n; ++i) buf[i] ^= mask_[(offset_ + i) % 4];
            offset_ += n;
            payload_left_ -= n;
            co_return n;
        }
        std::array<std::uint8_t, 8> head{};
        const std::size_t first = co_await inner_->read(MutableBytes(head.data(), 1));
        if (first == 0) co_return 0;  // the end between frames
        co_await inner_->read_exact(MutableBytes(head.data() + 1, 1));
        const unsigned opcode = head[0] & 0x0Fu;
        const bool masked = (head[1] & 0x80u) != 0;
        std::uint64_t len = head[1] & 0x7Fu;
        if (len >= 126) {
            const std::size_t width = len == 126 ? 2 : 8;
            co_await inner_->read_exact(MutableBytes(head.data(), width));
            len = 0;
            for (std::size_t i = 0; i < width; ++i) len = len << 8 | head[i];
        }
        if (masked) co_await inner_->read_exact(mask_);
        offset_ = 0;
        if (opcode >= 0x8) {  // a control frame: a close ends the stream, others are skipped
            std::array<std::uint8_t, 125> skip{};
            co_await inner_->read_exact(MutableBytes(skip.data(), static_cast<std::size_t>(len)));
            if (opcode == 0x8) closed_ = true;
            continue;
        }
        payload_left_ = len;
    }
}

asio::awaitable<std::size_t> WsServerEnd::write(ConstBytes buf) {
    if (buf.empty()) co_return 0;
    std::array<std::uint8_t, 10> head{0x82};
    std::size_t hsize = 2;
    if (buf.size() < 126) {
        head[1] = static_cast<std::uint8_t>(buf.size());
    } else if (buf.size() <= 0xFFFF) {
        head[1] = 126;
        head[2] = static_cast<std::uint8_t>(buf.size() >> 8);
        head[3] = static_cast<std::uint8_t>(buf.size());
        hsize = 4;
    } else {
        head[1] = 127;
        for (std::size_t i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(buf.size() >> (8 * (7 - i)));
        hsize = 10;
    }
    const std::array<ConstBytes, 2> parts{ConstBytes(head.data(), hsize), buf};
    co_await inner_->write_all_vectored(parts);
    co_return buf.size();
}

asio::awaitable<void> WsServerEnd::shutdown() {
    const std::array<std::uint8_t, 4> close{0x88, 0x02, 0x03, 0xE8};  // normal closure
    co_await inner_->write_all(close);
}

// ---- pairs -----------------------------------------------------------------------------------------

asio::awaitable<PeerPair> peer_pair(StreamKind kind, asio::io_context& io, const PeerOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    PeerPair p;
    if (kind == StreamKind::Memory) {
        MemoryStreamOptions near;
        near.capacity = options.memory_capacity;
        auto m = memory_stream_pair(io.get_executor(), near, {});
        p.near = std::move(m.a);
        p.far = std::move(m.b);
        co_return p;
    }
    auto [c, s] = connected_tcp_pair(io, options.buffers);
    switch (kind) {
        case StreamKind::Plain: {
            auto far = std::make_unique<io::TcpStream>(std::move(s));
            p.far_socket = &far->socket();
            p.far = std::move(far);
            p.near = io::make_tcp_stream(std::move(c));
            break;
        }
        case StreamKind::WebSocket: {
            auto inner = std::make_unique<io::TcpStream>(std::move(s));
            p.far_socket = &inner->socket();
            p.far = std::make_unique<WsServerEnd>(std::move(inner));
            p.near = proxy::ws::make_ws_stream(io::make_tcp_stream(std::move(c)), {}, io.get_executor());
            break;
        }
        case StreamKind::Tls: {
            auto far = std::make_unique<TlsServerEnd>(std::move(s), options.chain, options.key);
            p.far_socket = &far->socket();
            auto config = proxy::tls::make_client_config({}, options.ca);
            if (!config) throw config.error();
            // The client's handshake ends before the server's: its last flight waits for its first
            // records or its first read.
            auto done = co_await (proxy::tls::connect(*config, "localhost", io::make_tcp_stream(std::move(c))) ||
                                  far->handshake());
            if (done.index() != 0) throw std::runtime_error("the tls client did not finish its handshake");
            p.near = std::move(std::get<0>(done));
            // A read sends that flight before it waits; it is given up once the server's end is through,
            // so that the server may send first even before anyone reads.
            std::array<std::uint8_t, 1> byte{};
            auto through = co_await (p.near->read(byte) || far->handshake());
            if (through.index() != 1) throw std::runtime_error("the tls server did not finish its handshake");
            p.far = std::move(far);
            break;
        }
        case StreamKind::Memory: break;
    }
    co_return p;
}

}  // namespace tarn::test
