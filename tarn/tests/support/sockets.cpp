/*
 * Builds loopback TCP pairs with a blocking connect followed by accept. This works on one thread
 * because the listening socket queues the connection before accept is called.
 */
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

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connected_tcp_pair(asio::io_context& io,
                                                                           SocketBuffers buffers) {
    using asio::ip::tcp;
    tcp::acceptor acc(io);
    acc.open(tcp::v4());
    // Set on the acceptor before listen, so the accepted socket takes it from the acceptor and the
    // window scale agreed in the handshake reflects it.
    if (buffers.receive > 0) acc.set_option(asio::socket_base::receive_buffer_size(buffers.receive));
    acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc.listen();
    tcp::socket client(io);
    client.open(tcp::v4());
    // Set before connect for the same reason: the handshake fixes the window scale.
    if (buffers.send > 0) client.set_option(asio::socket_base::send_buffer_size(buffers.send));
    client.connect(acc.local_endpoint());
    // No delay is set only after the connection exists, because the accepted socket is created by
    // accept.
    client.set_option(tcp::no_delay(true));
    tcp::socket server = acc.accept();
    server.set_option(tcp::no_delay(true));
    return {std::move(client), std::move(server)};
}

void set_linger_zero(asio::ip::tcp::socket& s) {
    // Linger on with a zero timeout also discards any data still unsent at close.
    s.set_option(asio::socket_base::linger(true, 0));
}

}  // namespace tarn::test
