/*
 * Goes through a SOCKS5 server: connect_addr asks for a TCP stream to the server, and handle runs
 * CONNECT on it within the handshake time limit, then returns the same stream.
 */
#include "proxy/socks/outbound/tcp.hpp"

#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "proxy/socks/outbound/client.hpp"

namespace tarn::proxy::socks::outbound {

std::optional<OutboundConnect> SocksOutboundStreamHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyStream> SocksOutboundStreamHandler::handle(const Session& sess, AnyStream stream) const {
    // An empty stream is rejected before any negotiation starts.
    if (!stream) throw IoError::other("invalid input");
    co_await async::handshake_within(negotiate_connect(*stream, sess.destination), "socks5", handshake_timeout_);
    co_return stream;
}

}  // namespace tarn::proxy::socks::outbound
