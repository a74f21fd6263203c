#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/io/stream.hpp"
#include "session/session.hpp"

namespace tarn::io {

// Reads exactly one address in the given wire layout from the stream (the SOCKS5 server's requests,
// the Trojan datagram's packets) and nothing after it.
//   PortLast:  | type (1: v4, 3: domain, 4: v6) | addr | port |
//   PortFirst: | port | type (1: v4, 2: domain, 3: v6) | addr |
// addr is 4 bytes, a length byte and that many bytes, or 16 bytes; the port is 2 bytes big-endian.
// Fails with "invalid address type" for an unknown type byte, "invalid domain" for a name that is not
// UTF-8, and with the stream's own error (UnexpectedEof "early eof" at its end) before the address is whole.
asio::awaitable<SocksAddr> read_socks_addr(ProxyStream& stream, SocksAddrWireType layout);

}  // namespace tarn::io
