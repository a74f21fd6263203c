/*
 * Provides loopback echo plumbing and a running SHA-256 for bulk-transfer tests. echo_through
 * starts an EchoServer on the io_context and opens a stream to it through the caller's `open`. It
 * then runs echo_transfer, which writes seeded pseudo-random bytes while reading the echo
 * concurrently. Both directions are hashed with Digest so the test can compare the hex digests.
 * echo_datagrams does the matching round trip for datagrams, checking each reply with gtest
 * expectations.
 */
#include "support/echo_digest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <random>
#include <utility>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        // redirect_error turns an accept failure into ec instead of an exception; any error ends
        // the loop, e.g. once the acceptor is closed.
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto ex = co_await asio::this_coro::executor;
        // Each connection runs in its own detached coroutine that owns the socket, so the loop
        // goes back to accepting while others echo.
        asio::co_spawn(
            ex,
            [s = std::move(s)]() mutable -> asio::awaitable<void> {
                std::array<std::uint8_t, 32768> buf{};
                boost::system::error_code e;
                for (;;) {
                    const std::size_t n =
                        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
                    // End of file or an error ends the echo; shutting the send side afterwards
                    // tells the client nothing more follows.
                    if (e) break;
                    co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                               asio::redirect_error(asio::use_awaitable, e));
                    if (e) break;
                }
                s.shutdown(tcp::socket::shutdown_send, e);
            },
            asio::detached);
    }
}

// The context is held as void* and cast back to EVP_MD_CTX at each use; it is set up for SHA-256
// here.
Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Digest::~Digest() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Digest::add(std::span<const std::uint8_t> b) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size());
}
// hex finalises the context, so call it once, after the last add. Each byte becomes two lowercase
// digits, high nibble first, e.g. 0x3f gives "3f".
std::string Digest::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

asio::awaitable<EchoTransfer> echo_transfer(ProxyStream& s, std::size_t total) {
    using namespace asio::experimental::awaitable_operators;
    Digest sent;
    Digest received;
    EchoTransfer result;
    auto writer = [&]() -> asio::awaitable<void> {
        // The fixed seed makes the byte stream the same on every run, so a failing transfer
        // reproduces.
        std::mt19937 gen(7);
        std::vector<std::uint8_t> chunk(48 * 1024);
        for (std::size_t off = 0; off < total; off += chunk.size()) {
            // The last chunk is shortened: total 100000 with 49152-byte chunks gives 49152, 49152
            // and 1696.
            const std::size_t n = std::min(chunk.size(), total - off);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(gen());
            sent.add(std::span<const std::uint8_t>(chunk.data(), n));
            // Hashing before writing makes the sent digest cover exactly the bytes handed to
            // write_all.
            co_await s.write_all(std::span<const std::uint8_t>(chunk.data(), n));
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(64 * 1024);
        // The reader stops when total bytes came back or a read returns 0. In the second case
        // received stays below total, which the test sees in result.received.
        while (result.received < total) {
            const std::size_t n = co_await s.read(buf);
            if (n == 0) break;
            received.add(std::span<const std::uint8_t>(buf.data(), n));
            result.received += n;
        }
    };
    // Both halves run concurrently and both are awaited. Writing everything before reading could
    // stall once the echoed bytes fill the buffers. If either throws, the other is cancelled.
    co_await (writer() && reader());
    co_await s.shutdown();
    result.sent_sha256 = sent.hex();
    result.received_sha256 = received.hex();
    co_return result;
}

EchoTransfer echo_through(asio::io_context& io, const std::function<asio::awaitable<AnyStream>(const Session&)>& open,
                          std::size_t total, std::chrono::seconds limit) {
    EchoServer echo(io);
    Session sess;
    sess.destination = echo.address();
    EchoTransfer result;
    // result is filled inside the coroutine and read only after run_coro returns.
    run_coro(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await open(sess);
            auto r = co_await echo_transfer(*s, total);
            result = std::move(r);
        }(),
        limit);
    return result;
}

EchoServer::EchoServer(asio::io_context& io) : acceptor_(loopback_acceptor(io)) {
    // Spawned detached: nothing awaits the accept loop, which ends when an accept fails.
    asio::co_spawn(io, echo_server(acceptor_), asio::detached);
}

SocketAddr EchoServer::address() const {
    return SocketAddr(acceptor_.local_endpoint().address(), acceptor_.local_endpoint().port());
}

asio::awaitable<AnyStream> connect_loopback(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    co_return io::make_tcp_stream(std::move(s));
}

asio::awaitable<void> echo_datagrams(AnyOutboundDatagram datagram, const SocksAddr& target,
                                     std::span<const std::size_t> sizes) {
    // One send then one receive per size, so each reply is matched to its payload by order.
    auto halves = split(std::move(datagram));
    // A fixed seed keeps the payloads the same on every run.
    std::mt19937 gen(11);
    for (std::size_t size : sizes) {
        std::vector<std::uint8_t> payload(size);
        for (auto& b : payload) b = static_cast<std::uint8_t>(gen());
        auto n = co_await halves.send->send_to(payload, target);
        EXPECT_EQ(n, size);
        std::array<std::uint8_t, 2048> buf{};
        auto r = co_await halves.recv->recv_from(buf);
        EXPECT_EQ(r.len, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
        EXPECT_EQ(r.from.to_string(), target.to_string());
    }
    // Only the sending half is closed here.
    co_await halves.send->close();
}

}  // namespace tarn::test
