#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "common/io/stream.hpp"

// Helpers of the bulk-transfer interop tests: a TCP echo server and a running SHA-256.
namespace tarn::test {

// Accepts on `acceptor` until it fails and echoes every connection, shutting its write side at the end.
boost::asio::awaitable<void> echo_server(boost::asio::ip::tcp::acceptor& acceptor);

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

}  // namespace tarn::test
