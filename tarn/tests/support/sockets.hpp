#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace tarn::test {

// Two TCP sockets connected to each other over 127.0.0.1 (first: the connecting side, second: the
// accepted side). Made with blocking calls; both are then used asynchronously on io.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_tcp_pair(boost::asio::io_context& io);

// Makes a close of the socket send a reset instead of a normal end.
void set_linger_zero(boost::asio::ip::tcp::socket& s);

}  // namespace tarn::test
