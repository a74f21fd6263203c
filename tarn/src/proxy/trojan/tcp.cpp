/*
 * Writes a Trojan connect request over the stream it is given. The digest is computed once, in the
 * constructor, so each handle call only builds the request for its destination and passes it to a
 * held-header stream, which sends it ahead of the first payload.
 */
#include "proxy/trojan/tcp.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "common/io/held_header.hpp"
#include "common/io_error.hpp"
#include "proxy/trojan/codec.hpp"

namespace tarn::proxy::trojan {

TrojanTcpHandler::TrojanTcpHandler(std::string address, std::uint16_t port, std::string_view password)
    : address_(std::move(address)), port_(port), digest_(password_digest(password)) {}

std::optional<OutboundConnect> TrojanTcpHandler::connect_addr() const {
    // The server is reached over TCP; TLS, when wanted, comes from the actor under it.
    return OutboundConnect::proxy(Network::Tcp, address_, port_);
}

asio::awaitable<AnyStream> TrojanTcpHandler::handle(const Session& sess, AnyStream stream) const {
    if (!stream) throw IoError::other("invalid input");
    std::vector<std::uint8_t> request;
    // The digest plus two CR LFs and the command byte around the address.
    request.reserve(digest_.size() + 4 + sess.destination.wire_size() + 1);
    append_request(request, digest_, Command::Connect, sess.destination);
    // The header leaves with the first payload, in one write.
    auto ex = co_await asio::this_coro::executor;
    AnyStream held = io::hold_header(std::move(stream), ex);
    co_await held->write_all(request);
    co_return held;
}

}  // namespace tarn::proxy::trojan
