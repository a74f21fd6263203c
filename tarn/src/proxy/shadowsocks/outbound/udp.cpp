/*
 * Builds the Shadowsocks datagram for a session. The cipher key is derived once at construction.
 * Each handle call checks, in turn, the server address, the transport and the key before wrapping
 * the socket.
 */
#include "proxy/shadowsocks/outbound/udp.hpp"

#include "common/io_error.hpp"
#include "proxy/shadowsocks/outbound/tcp.hpp"
#include "proxy/shadowsocks/shadow/datagram.hpp"

namespace tarn::proxy::shadowsocks {

ShadowsocksUdpHandler::ShadowsocksUdpHandler(std::string address, std::string method, std::string password,
                                             std::uint16_t port)
    : address_(std::move(address)), method_(std::move(method)), port_(port), key_(CipherKey::make(method_, password)) {}

std::optional<OutboundConnect> ShadowsocksUdpHandler::connect_addr() const {
    return OutboundConnect::proxy(Network::Udp, address_, port_);
}

asio::awaitable<AnyOutboundDatagram> ShadowsocksUdpHandler::handle(const Session& sess,
                                                                   std::optional<OutboundTransport> transport) const {
    // The server address is checked first, so a name that is too long fails the session even when
    // the transport is missing too.
    auto server = SocksAddr::try_from(address_, port_);
    if (!server) throw server.error();
    if (!transport || !std::holds_alternative<AnyOutboundDatagram>(*transport) ||
        !std::get<AnyOutboundDatagram>(*transport)) {
        throw IoError::other("invalid ss input");
    }
    if (!key_) throw cipher_error(key_.error());
    std::optional<SocksAddr> destination;
    // Only a session to a name keeps its destination, which replies then report as their source;
    // an IP destination uses the address each reply carries.
    if (sess.destination.is_domain()) destination = sess.destination;
    co_return std::make_unique<ShadowsocksDatagram>(*key_, std::move(std::get<AnyOutboundDatagram>(*transport)),
                                                    std::move(destination), std::move(*server));
}

}  // namespace tarn::proxy::shadowsocks
