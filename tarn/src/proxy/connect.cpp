#include "proxy/connect.hpp"

#include "app/dns_client/dns_client.hpp"
#include "proxy/bind.hpp"
#include "proxy/datagram.hpp"
#include "proxy/dial.hpp"

namespace tarn::proxy {

asio::awaitable<AnyStream> connect_stream_outbound(const Session& sess, std::shared_ptr<const app::DnsClient> dns,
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

asio::awaitable<std::optional<OutboundTransport>> connect_datagram_outbound(const Session& sess,
                                                                            std::shared_ptr<const app::DnsClient> dns,
                                                                            AnyOutboundHandler handler) {
    const auto connect = handler->datagram().connect_addr();
    if (!connect || connect->is_next()) co_return std::nullopt;
    if (connect->is_proxy()) {
        const auto& p = connect->as_proxy();
        if (p.network == Network::Tcp) {
            co_return OutboundTransport(co_await new_tcp_stream(std::move(dns), p.address, p.port));
        }
        auto socket = co_await new_udp_socket(sess.source);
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

}  // namespace tarn::proxy
