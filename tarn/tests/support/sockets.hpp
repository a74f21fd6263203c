#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace tarn::test {

// Two TCP sockets connected to each other over 127.0.0.1 (first: the connecting side, second: the
// accepted side). Made with blocking calls; both are then used asynchronously on io.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_tcp_pair(boost::asio::io_context& io);

// Socket buffers of a connection whose sizes a test needs to know (0: the system's choice): the send
// buffer of the connecting side and the receive buffer of the accepted side (the system doubles both),
// set before the connection is made so that the window scaling follows them.
struct SocketBuffers {
    int send = 0;
    int receive = 0;
};

// connected_tcp_pair with those buffers, and TCP_NODELAY on both sockets (as the core sets on its own).
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_tcp_pair(boost::asio::io_context& io,
                                                                                         SocketBuffers buffers);

// Makes a close of the socket send a reset instead of a normal end.
void set_linger_zero(boost::asio::ip::tcp::socket& s);

}  // namespace tarn::test
