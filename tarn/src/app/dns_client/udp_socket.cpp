#include "app/dns_client/udp_socket.hpp"

#include "common/io_error.hpp"
#include "proxy/bind.hpp"

namespace tarn::app::dns_client {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<udp::socket> open_server_socket(const SocketAddr& server) {
    udp::socket socket = co_await proxy::new_udp_socket_for_peer(server);
    const bool v6 = proxy::is_v6_socket(socket.native_handle());
    boost::system::error_code ec;
    // Connecting a UDP socket only records the peer; it does not wait on the network.
    socket.connect(proxy::endpoint_for_socket(server, v6), ec);
    if (ec) throw IoError::from(ec);
    co_return socket;
}

}  // namespace tarn::app::dns_client
