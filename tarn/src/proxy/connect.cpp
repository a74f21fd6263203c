#include "proxy/connect.hpp"

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "proxy/bind.hpp"
#include "proxy/datagram.hpp"
#include "proxy/dial.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy {

namespace {

// The address a proxy server is reached at: an IP literal as it is, a name at the first address the DNS
// client gives for it (the one the datagram socket's sends will use).
asio::awaitable<SocketAddr> server_address(const ResolverPtr& dns, const std::string& address,
                                           std::uint16_t port) {
    if (auto ip = parse_ip(address)) co_return SocketAddr(*ip, port);
    if (!dns) throw IoError::other("no dns client");
    std::vector<IpAddr> ips;
    try {
        ips = co_await dns->lookup(address);
    } catch (const IoError& e) {
        throw IoError::other(fmt::format("lookup {} failed: {}", address, e.message()));
    }
    if (ips.empty()) throw IoError(IoErrorKind::InvalidInput, "could not resolve to any address");
    co_return SocketAddr(ips.front(), port);
}

}  // namespace

asio::awaitable<AnyStream> connect_stream_outbound(const Session& sess, ResolverPtr dns,
                                                   AnyOutboundHandler handler) {
    const auto connect = handler->stream().connect_addr();
    if (!connect) co_return nullptr;
    if (connect->is_proxy()) {
        const auto& p = connect->as_proxy();
        co_return co_await new_tcp_stream(std::move(dns), p.address, p.port);
    }
    if (connect->is_direct()) {
        co_return co_await new_tcp_stream(std::move(dns), sess.destination.host(), sess.destination.port());
    }
    co_return nullptr;  // Next
}

asio::awaitable<std::optional<OutboundTransport>> connect_datagram_outbound(const Session& sess, ResolverPtr dns,
                                                                            AnyOutboundHandler handler) {
    const auto connect = handler->datagram().connect_addr();
    if (!connect || connect->is_next()) co_return std::nullopt;
    if (connect->is_proxy()) {
        const auto& p = connect->as_proxy();
        if (p.network == Network::Tcp) {
            co_return OutboundTransport(co_await new_tcp_stream(std::move(dns), p.address, p.port));
        }
        // The socket talks to the server, so it takes the server's family (an IPv4 client may use an
        // IPv6 server and the reverse).
        const SocketAddr server = co_await server_address(dns, p.address, p.port);
        auto socket = co_await new_udp_socket_for_peer(server);
        co_return OutboundTransport(AnyOutboundDatagram(
            std::make_unique<SimpleOutboundDatagram>(std::move(socket), std::nullopt, std::move(dns))));
    }
    // Direct: replies to a session for a name are reported as coming from that name.
    auto socket = co_await new_udp_socket(sess.source);
    std::optional<SocksAddr> destination;
    if (sess.destination.is_domain()) destination = sess.destination;
    co_return OutboundTransport(AnyOutboundDatagram(
        std::make_unique<SimpleOutboundDatagram>(std::move(socket), std::move(destination), std::move(dns))));
}

asio::awaitable<AnyStream> connect_and_handle_stream(const Session& sess, ResolverPtr dns, AnyOutboundHandler actor) {
    if (!dns) throw IoError::other("no dns client");
    const AnyOutboundHandler a = resolve_stream_handler(std::move(actor), sess);
    AnyStream transport = co_await connect_stream_outbound(sess, std::move(dns), a);
    AnyStream out = co_await a->stream().handle(sess, std::move(transport));
    co_return out;
}

asio::awaitable<AnyOutboundDatagram> connect_and_handle_datagram(const Session& sess, ResolverPtr dns,
                                                                 AnyOutboundHandler actor) {
    if (!dns) throw IoError::other("no dns client");
    const AnyOutboundHandler a = resolve_datagram_handler(std::move(actor), sess);
    std::optional<OutboundTransport> transport = co_await connect_datagram_outbound(sess, std::move(dns), a);
    AnyOutboundDatagram out = co_await a->datagram().handle(sess, std::move(transport));
    co_return out;
}

}  // namespace tarn::proxy
