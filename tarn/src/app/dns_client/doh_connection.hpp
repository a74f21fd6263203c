#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/io/stream.hpp"

// The I/O side of DNS over HTTPS: TLS (OpenSSL through asio::ssl) over a TCP connection made by the
// outbound layer, and the HTTP/2 exchange of doh_exchange.hpp over it. Only this file's source sees
// OpenSSL and nghttp2.
namespace tarn::app::dns_client {

// The TLS client context: the system's trust store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR), peer verification on, ALPN "h2", TLS 1.2 at least, and a client
// session cache so that later connections to a server can resume. Shared by every snapshot of a DNS
// client; safe to use from many connections at once.
class DohContext;

// Builds the context (reads the trust store). Error: OpenSSL's reason.
std::expected<std::shared_ptr<DohContext>, std::string> make_doh_context();

// Sends `query` to the server at the other end of `tcp` (a stream of proxy::new_tcp_stream) and
// returns the answer's bytes. The TLS handshake sends `server_name` as SNI and verifies the
// certificate chain and that the certificate is issued for `server_name`. `authority` is the
// request's :authority. Throws IoError: "tls handshake failed: REASON" (a refused certificate names
// OpenSSL's verification result), read and write errors, or the exchange's error text.
boost::asio::awaitable<std::vector<std::uint8_t>> doh_request(DohContext& ctx, AnyStream tcp, std::string server_name,
                                                              std::string authority,
                                                              std::span<const std::uint8_t> query);

}  // namespace tarn::app::dns_client
