#pragma once

#include <cstdint>
#include <vector>

#include "common/io_error.hpp"
#include "common/uuid.hpp"
#include "session/session.hpp"

// The VLESS wire forms. VLESS adds no encryption of its own (a TLS layer under it does that).
//
// Request, the first bytes the client sends:
//   | version 0 (1) | user id (16) | addons length 0 (1) | command (1: 1 TCP, 2 UDP) | destination |
//   destination (port first): | port (2, BE) | type (1: IPv4, 2: domain, 3: IPv6) | 4 / 1 + len / 16 |
// Response, the first bytes the server sends:
//   | version 0 (1) | addons length 0 (1) |
// After that the payload passes unchanged; for UDP each packet, both ways, is
//   | length (2, BE) | payload (length) |
namespace tarn::proxy::vless {

enum class Command : std::uint8_t { Tcp = 1, Udp = 2 };

// The request for `destination`: 26 bytes for IPv4, 38 for IPv6, 23 + L for a domain of L bytes.
std::vector<std::uint8_t> make_request(const Uuid& id, Command command, const SocksAddr& destination);

// Checks the response's two bytes: other "invalid vless version: V" when the version is not 0, else
// other "unsupport vless addons: N" when addons follow.
void check_response(std::uint8_t version, std::uint8_t addons);

}  // namespace tarn::proxy::vless
