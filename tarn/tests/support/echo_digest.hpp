#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/io/datagram.hpp"
#include "common/io/stream.hpp"
#include "session/session.hpp"

// Helpers of the bulk-transfer interop tests: a TCP echo server and a running SHA-256.
namespace tarn::test {

// Accepts on `acceptor` until it fails and echoes every connection, shutting its write side at the end.
boost::asio::awaitable<void> echo_server(boost::asio::ip::tcp::acceptor& acceptor);

// A TCP echo server on 127.0.0.1, started on `io` at once; it accepts until the context ends.
class EchoServer {
public:
    explicit EchoServer(boost::asio::io_context& io);
    SocketAddr address() const;

private:
    boost::asio::ip::tcp::acceptor acceptor_;
};

// A TCP connection to 127.0.0.1:`port` as a stream.
boost::asio::awaitable<AnyStream> connect_loopback(std::uint16_t port);

// Sends one datagram of pseudo-random bytes of each size to `target` through `datagram` and expects
// each to come back whole, in order, from `target`; closes the sending half at the end.
boost::asio::awaitable<void> echo_datagrams(AnyOutboundDatagram datagram, const SocksAddr& target,
                                            std::span<const std::size_t> sizes);

// SHA-256 of everything fed to it, as lowercase hex.
class Digest {
public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void add(std::span<const std::uint8_t> b);
    std::string hex();

private:
    void* ctx_;
};

struct EchoTransfer {
    std::size_t received = 0;
    std::string sent_sha256;
    std::string received_sha256;
};

// Writes `total` pseudo-random bytes through `s` (to an echo server behind it) while reading the echo
// back, until all came back or the stream ended; shuts the write side only then (some servers drop what
// is still on its way back once the client's direction ends).
boost::asio::awaitable<EchoTransfer> echo_transfer(ProxyStream& s, std::size_t total);

// Starts an echo server on a loopback port of `io`, gets a stream from `open` for a session whose
// destination is that server, and runs echo_transfer of `total` bytes through it (within `limit`).
EchoTransfer echo_through(boost::asio::io_context& io,
                          const std::function<boost::asio::awaitable<AnyStream>(const Session&)>& open,
                          std::size_t total, std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace tarn::test
