#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/io/stream.hpp"
#include "support/sockets.hpp"

struct ssl_st;

// The relay's outbound stream in each of the forms a link meets, with the far end driven by a test as
// the server: a plain TCP connection, a WebSocket over TCP, TLS over TCP, or a pair of memory streams.
// The far ends are independent of the client code under test: the WebSocket end reads and writes raw
// frames, the TLS end is the library's own server over the socket. On the TUN road the relay's inbound
// stream is a flow of the packet stack, whose client is a kernel socket through a TUN device (TunRoad).
namespace tarn::test {

// TunFlow: the inbound is a flow of the packet stack, the outbound a plain TCP connection.
enum class StreamKind { Plain, WebSocket, Tls, Memory, TunFlow };

std::string_view name_of(StreamKind kind);

// The server's end of a TLS connection over a TCP socket. shutdown() sends close_notify and then the
// TCP end; dropping it closes the socket.
class TlsServerEnd final : public ProxyStream {
public:
    // `chain` and `key`: PEM files of the certificate chain to present and its key.
    TlsServerEnd(boost::asio::ip::tcp::socket socket, const std::string& chain, const std::string& key);
    ~TlsServerEnd() override;

    boost::asio::awaitable<void> handshake();
    boost::asio::awaitable<std::size_t> read(MutableBytes buf) override;
    boost::asio::awaitable<std::size_t> write(ConstBytes buf) override;
    boost::asio::awaitable<void> shutdown() override;
    // Sends `last` and close_notify in one TCP segment, keeping the TCP connection open: the client
    // receives the end of the stream together with the last record.
    boost::asio::awaitable<void> send_last_and_close_notify(ConstBytes last);
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    // Waits for what the library asked for after a call returned `r`; throws for anything else.
    boost::asio::awaitable<void> wait_for(int r);

    boost::asio::ip::tcp::socket socket_;
    ssl_st* ssl_;
};

// The server's end of a WebSocket connection whose opening handshake is taken as done: it reads the
// client's masked frames (a close frame reads as the end) and writes each write as one unmasked binary
// frame; shutdown() sends a close frame.
class WsServerEnd final : public ProxyStream {
public:
    explicit WsServerEnd(AnyStream inner) : inner_(std::move(inner)) {}

    boost::asio::awaitable<std::size_t> read(MutableBytes buf) override;
    boost::asio::awaitable<std::size_t> write(ConstBytes buf) override;
    boost::asio::awaitable<void> shutdown() override;

private:
    AnyStream inner_;
    std::uint64_t payload_left_ = 0;
    std::uint64_t offset_ = 0;
    std::array<std::uint8_t, 4> mask_{};
    bool closed_ = false;
};

// The relay's stream (near) and the test's end of it (far) for one kind. `far_socket` is the TCP socket
// under the far end (null for memory); it lives as long as `far`.
struct PeerPair {
    AnyStream near;
    AnyStream far;
    boost::asio::ip::tcp::socket* far_socket = nullptr;
};

struct PeerOptions {
    SocketBuffers buffers;            // of the TCP connection under the relay's stream
    std::size_t memory_capacity = 0;  // for memory pairs: bytes in flight before a write waits (0: no limit)
    // For TLS: the trust anchor the client checks the server's certificate against, the server's chain
    // and key.
    std::string ca, chain, key;
    // When set, wraps the TCP stream under the relay's stream (before a WebSocket or TLS layer goes on
    // top; for plain and TUN, the relay's stream itself), so that a test sees what reaches the socket.
    std::function<AnyStream(AnyStream)> wrap_tcp;
};

// Makes the pair for `kind` on `io`; a TLS pair has finished its handshake on both ends. (For TunFlow,
// the plain outbound.)
boost::asio::awaitable<PeerPair> peer_pair(StreamKind kind, boost::asio::io_context& io, const PeerOptions& options);

// Moves the calling thread (and the threads it starts later) into a network namespace of its own, with
// its loopback up, so that a test may make devices and routes that nobody else sees; the namespace goes
// with the process. False (nothing changed) when the process may not (not root).
bool enter_private_network();

// The TUN inbound's road in this process: a TUN device (in the private network) whose packets the packet
// stack takes, run as the inbound's runner on `io` as a task of its own (test::end_tasks ends it), with
// every accepted flow kept for connect(). Connections to the device's peer address, whatever the port,
// reach the stack.
class TunRoad {
public:
    explicit TunRoad(boost::asio::io_context& io);
    ~TunRoad();
    TunRoad(const TunRoad&) = delete;
    TunRoad& operator=(const TunRoad&) = delete;

    // A kernel socket (far, with `buffers.receive` as its receive buffer) connected through the device,
    // and the stack's flow of it (near).
    boost::asio::awaitable<PeerPair> connect(SocketBuffers buffers);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::test
