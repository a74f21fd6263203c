#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/stream.hpp"
#include "common/io_error.hpp"

// The TLS client under the TLS outbound. The library's types stay inside client.cpp: this header is
// included by the outbound table and the tests.
namespace tarn::proxy::tls {

// A client configuration shared by every connection of one outbound: TLS 1.3 and 1.2 with AEAD suites
// only, X25519/P-256/P-384, no renegotiation, no client certificate, no early data, the ALPN list, and
// the trust anchors (all read-only); and the sessions servers gave, to resume later connections (see
// connect).
class TlsClientConfig;
using SharedTlsClientConfig = std::shared_ptr<const TlsClientConfig>;

// Builds the configuration. With `certificate_file`, the CERTIFICATE sections of that PEM file are the
// only trust anchors, each one an anchor of its own (a chain may end at any of them, a server's own
// certificate included); without it, the system's CA bundle (honouring SSL_CERT_FILE and SSL_CERT_DIR).
// The file is read here, with blocking reads, never per connection. Errors (the text says which):
// the file cannot be opened or read, is not valid PEM, holds a section that is not a certificate; an
// ALPN name that is empty or longer than 255 bytes.
[[nodiscard]] std::expected<SharedTlsClientConfig, IoError> make_client_config(
    const std::vector<std::string>& alpn, const std::optional<std::string>& certificate_file);

// How long a handshake may take before the connection is given up.
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// Runs a TLS client handshake over `inner` with `name` (a checked, lower-case DNS name) as the server
// name indication and as the name the server's certificate must be valid for, and returns the TLS
// stream, which owns `inner`. Reads and writes on it are application data; shutdown sends close_notify
// and then shuts the inner stream's write side; a server that closes without close_notify ends the
// stream like a close_notify when no record was cut short. Throws IoError: TimedOut "tls handshake
// timed out" after `limit`; InvalidData "certificate verify failed: REASON" (an untrusted certificate,
// a name mismatch, an expired one) or the library's reason for other handshake failures; UnexpectedEof
// "tls handshake eof" when the server closes during the handshake; the inner stream's own errors
// unchanged.
//
// Sessions the server gives are kept in the configuration and offered again by later connections to
// the same `name` and `peer` (the address the inner stream goes to, or empty), whose handshake then
// skips the certificate chain; a server that refuses one runs the full handshake.
asio::awaitable<AnyStream> connect(const SharedTlsClientConfig& config, const std::string& name, AnyStream inner,
                                   std::string_view peer = {},
                                   std::chrono::steady_clock::duration limit = kHandshakeLimit);

// The ALPN protocol the server chose on a stream returned by connect; empty when none (or when `stream`
// is not a TLS stream).
std::string negotiated_alpn(const ProxyStream& stream);

}  // namespace tarn::proxy::tls
