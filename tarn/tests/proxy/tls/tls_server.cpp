#include "tls_server.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarn::test::tls {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TlsServer::Impl {
    Impl(asio::io_context& io) : ctx(asio::ssl::context::tls_server), acceptor(io) {}

    asio::ssl::context ctx;
    tcp::acceptor acceptor;
    ServerMode mode = ServerMode::Echo;
    std::string payload;
    std::string alpn_choice;
    ServerSeen seen;

    static int on_servername(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        self->seen.sni = name == nullptr ? "" : name;
        return SSL_TLSEXT_ERR_OK;
    }

    static int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        bool offered = false;
        for (unsigned int i = 0; i < inlen;) {
            const unsigned int len = in[i];
            std::string name(reinterpret_cast<const char*>(in + i + 1), len);
            if (name == self->alpn_choice) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                offered = true;
            }
            self->seen.alpn_offered.push_back(std::move(name));
            i += 1 + len;
        }
        return offered ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
    }

    asio::awaitable<void> serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            seen = {};
            asio::ssl::stream<tcp::socket> s(std::move(socket), ctx);
            co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            seen.handshake_done = true;
            seen.resumed = SSL_session_reused(s.native_handle()) == 1;
            if (mode == ServerMode::SendAndClose) {
                co_await asio::async_write(s, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
                s.next_layer().close();
                continue;
            }
            std::array<char, 16384> buf{};
            for (;;) {
                const std::size_t n =
                    co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                seen.echoed += n;
            }
            seen.clean_close = ec == asio::error::eof;
            if (seen.clean_close) co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
};

TlsServer::TlsServer(asio::io_context& io, const std::string& chain, const std::string& key, ServerMode mode,
                     std::string payload, std::string alpn_choice, bool tls12)
    : impl_(std::make_shared<Impl>(io)) {
    impl_->mode = mode;
    impl_->payload = std::move(payload);
    impl_->alpn_choice = std::move(alpn_choice);
    impl_->ctx.use_certificate_chain_file(chain);
    impl_->ctx.use_private_key_file(key, asio::ssl::context::pem);
    SSL_CTX* native = impl_->ctx.native_handle();
    if (tls12) SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_tlsext_servername_callback(native, &Impl::on_servername);
    SSL_CTX_set_tlsext_servername_arg(native, impl_.get());
    SSL_CTX_set_alpn_select_cb(native, &Impl::on_alpn, impl_.get());
    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    impl_->acceptor.listen();
    // The task keeps the server's state: a connection still in its handshake when the server goes ends
    // on the closed acceptor instead of accepting on freed memory.
    asio::co_spawn(
        io, [impl = impl_]() -> asio::awaitable<void> { co_await impl->serve(); }, asio::detached);
}

TlsServer::~TlsServer() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::uint16_t TlsServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

const ServerSeen& TlsServer::seen() const {
    return impl_->seen;
}

}  // namespace tarn::test::tls
