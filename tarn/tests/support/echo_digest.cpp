#include "support/echo_digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [s = std::move(s)]() mutable -> asio::awaitable<void> {
                std::array<std::uint8_t, 32768> buf{};
                boost::system::error_code e;
                for (;;) {
                    const std::size_t n =
                        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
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

Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Digest::~Digest() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Digest::add(std::span<const std::uint8_t> b) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size());
}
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

}  // namespace tarn::test
