#include "support/sockets.hpp"

#include "support/test_support.hpp"

namespace tarn::test {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connected_tcp_pair(asio::io_context& io) {
    auto acc = loopback_acceptor(io);
    asio::ip::tcp::socket client(io);
    client.connect(acc.local_endpoint());
    asio::ip::tcp::socket server = acc.accept();
    return {std::move(client), std::move(server)};
}

void set_linger_zero(asio::ip::tcp::socket& s) {
    s.set_option(asio::socket_base::linger(true, 0));
}

}  // namespace tarn::test
