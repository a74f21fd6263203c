#include "app/dns_client/udp_socket.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/io_error.hpp"
#include "option/option.hpp"

namespace tarn::app::dns_client {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<udp::socket> open_server_socket(const SocketAddr& server) {
    auto ex = co_await asio::this_coro::executor;
    const IpAddr dest = server.address();
    const bool v6 = option::ENABLE_IPV6() || dest.is_v6();
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) throw IoError::from(ec);

    // UNSPECIFIED_BIND_ADDR follows ENABLE_IPV6, so it can be of the other family than a socket opened
    // for an IPv6 server (::1 without ENABLE_IPV6); binding across families would fail every query.
    udp::endpoint local(v6 ? udp::v6() : udp::v4(), 0);
    if (dest.is_loopback() || option::ENABLE_IPV6()) {
        const auto configured = to_udp(option::UNSPECIFIED_BIND_ADDR());
        if (configured.address().is_v6() == v6) local = configured;
    }
    socket.bind(local, ec);
    if (ec) throw IoError::from(ec);

    udp::endpoint remote = to_udp(server);
    if (v6 && dest.is_v4()) {
        remote = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dest.to_v4()), server.port());
    }
    // Connecting a UDP socket only records the peer; it does not wait on the network.
    socket.connect(remote, ec);
    if (ec) throw IoError::from(ec);
    co_return socket;
}

}  // namespace tarn::app::dns_client
