#include "app/dns_client/doh_connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/dns_client/doh_exchange.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"

namespace tarn::app::dns_client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

class DohContext {
public:
    DohContext() : ssl_(ssl::context::tls_client) {}
    ssl::context& ssl() { return ssl_; }

private:
    ssl::context ssl_;
};

namespace {

std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

}  // namespace

std::expected<std::shared_ptr<DohContext>, std::string> make_doh_context() {
    auto ctx = std::make_shared<DohContext>();
    SSL_CTX* native = ctx->ssl().native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return std::unexpected(openssl_reason());
    if (SSL_CTX_set_default_verify_paths(native) != 1) return std::unexpected(openssl_reason());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char alpn[] = {2, 'h', '2'};
    if (SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn) != 0) return std::unexpected(openssl_reason());
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT);
    return ctx;
}

asio::awaitable<std::vector<std::uint8_t>> doh_request(DohContext& ctx, AnyStream tcp_stream, std::string server_name,
                                                       std::string authority, std::span<const std::uint8_t> query) {
    auto* plain = dynamic_cast<io::TcpStream*>(tcp_stream.get());
    if (plain == nullptr) throw IoError::other("dns over https needs a tcp connection");
    ssl::stream<tcp::socket> tls(std::move(plain->socket()), ctx.ssl());
    tcp_stream.reset();

    SSL* native = tls.native_handle();
    // SNI and the name the certificate must be issued for (RFC 6125 rules of OpenSSL; a wildcard only
    // as a whole left-most label).
    if (SSL_set_tlsext_host_name(native, server_name.c_str()) != 1 || SSL_set1_host(native, server_name.c_str()) != 1) {
        throw IoError::other("tls handshake failed: " + openssl_reason());
    }
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

    auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hs_ec) {
        const long verify = SSL_get_verify_result(native);
        std::string reason = verify != X509_V_OK
                                 ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                 : hs_ec.message();
        throw IoError(kind_of(hs_ec), "tls handshake failed: " + reason);
    }

    auto exchange = DohExchange::start(authority, query);
    if (!exchange) throw IoError::other(std::move(exchange.error()));
    auto& ex = **exchange;
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
        for (;;) {
            auto out = ex.output();
            if (!out) throw IoError(IoErrorKind::InvalidData, std::move(out.error()));
            if (out->empty()) break;
            auto [ec, n] = co_await asio::async_write(tls, asio::buffer(out->data(), out->size()),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) throw IoError::from(ec, "write failed: ");
        }
        if (ex.finished()) break;
        auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            ex.closed();
            break;
        }
        if (ec) throw IoError::from(ec, "read failed: ");
        if (auto r = ex.input(std::span<const std::uint8_t>(buf.data(), n)); !r) break;
    }
    auto body = ex.result();
    if (!body) throw IoError(IoErrorKind::InvalidData, std::move(body.error()));
    co_return std::move(*body);
}

}  // namespace tarn::app::dns_client
