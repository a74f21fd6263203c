#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string>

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

}  // namespace tarn::test
