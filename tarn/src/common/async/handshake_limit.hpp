#pragma once

#include <chrono>

namespace tarn::async {

// How long a peer may take over a protocol handshake (a SOCKS5 negotiation, a TLS or WebSocket
// handshake, a protocol's first reply) before the session gives up on it: a peer that accepts and never
// answers must not hold the session's sockets for ever. handshake_within (timeout.hpp) applies it.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

}  // namespace tarn::async
