#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/io/stream.hpp"
#include "session/session.hpp"

// The SOCKS5 client negotiation over a connected stream: the method selection (only method 0, no
// authentication, is offered), then one request. Each reads exactly the server's replies, so the stream
// is left right after the last reply byte.
//
// Every failure, an I/O error of the stream or a protocol violation (codec.hpp), is thrown as an
// IoError of kind other with that failure's text.
namespace tarn::proxy::socks::outbound {

// CONNECT to `destination` (a name travels as a name). Returns the bound address of the reply.
asio::awaitable<SocksAddr> negotiate_connect(ProxyStream& stream, const SocksAddr& destination);

// UDP ASSOCIATE naming 0.0.0.0:0. Returns the relay address of the reply, as the server sent it.
asio::awaitable<SocksAddr> negotiate_associate(ProxyStream& stream);

}  // namespace tarn::proxy::socks::outbound
