#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/io/stream.hpp"
#include "proxy/tls/client.hpp"

// The I/O side of DNS over HTTPS: the outbound layer's TLS client over a TCP connection made by
// proxy::new_tcp_stream, and the HTTP/2 exchange of doh_exchange.hpp over it.
namespace tarn::app::dns_client {

// The TLS client configuration of DNS over HTTPS: the system's trust store (honouring SSL_CERT_FILE
// and SSL_CERT_DIR), ALPN "h2". Reads the trust store (blocking): made once, at the start.
[[nodiscard]] std::expected<proxy::tls::SharedTlsClientConfig, std::string> make_doh_tls_config();

// Sends `query` to the server at the other end of `tcp` and returns the answer's bytes. The TLS
// handshake sends `server_name` as SNI and verifies the certificate chain and that the certificate is
// issued for `server_name`. `authority` is the request's :authority. Throws IoError: InvalidInput
// "invalid dnsname" (`server_name` is not a DNS name), the TLS client's errors ("certificate verify
// failed: REASON", ...), read and write errors, or the exchange's error text.
boost::asio::awaitable<std::vector<std::uint8_t>> doh_request(const proxy::tls::SharedTlsClientConfig& tls,
                                                              AnyStream tcp, std::string server_name,
                                                              std::string authority,
                                                              std::span<const std::uint8_t> query);

}  // namespace tarn::app::dns_client
