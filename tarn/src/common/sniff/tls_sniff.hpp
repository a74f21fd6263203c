#pragma once

#include <cstdint>
#include <span>
#include <string>

// Finding the server name in the first bytes of a TLS connection (RFC 8446 4.1.2, RFC 6066 3).
namespace tarn::sniff {

enum class TlsSniffStatus {
    Found,     // name holds the server name
    NeedMore,  // the bytes so far are too short or do not fit together yet: more may arrive
    NoName,    // not TLS, or a server name entry of another type: no name will be found
};

struct TlsSniffResult {
    TlsSniffStatus status = TlsSniffStatus::NeedMore;
    std::string name;
};

// Parses the buffered bytes from their start as one TLS record carrying a ClientHello:
//
//   record:       type 0x16 (1) | version major 3, minor (2) | length rec (2)
//   handshake:    type (1) | length (3) | client_version (2) | random (32)         -> offset 43
//   session id:   length sid (1, at most 32) | sid bytes
//   cipher suites: length cs (2) | cs bytes
//   compression:  length cm (1) | cm bytes
//   extensions:   length el (2) | { type (2) | length (2) | data }...
//   server_name:  list length (2) | name type (1, 0 = host_name) | name length (2) | name
//
// Every length is checked against the bytes present before it is used; only the first record is read.
// The name is taken as UTF-8 (bad sequences replaced) without white space at its ends; an empty name is
// no name.
TlsSniffResult parse_tls_client_hello(std::span<const std::uint8_t> buf);

}  // namespace tarn::sniff
