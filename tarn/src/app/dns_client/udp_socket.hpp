#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/net.hpp"

namespace tarn::app::dns_client {

// Opens the UDP socket of one server query, connected to `server` so that the kernel hands it only
// datagrams from that address and port.
//
// The socket is made by the outbound layer (proxy::new_udp_socket_for_peer), so that it is bound by
// OUTBOUND_INTERFACE and in TUN mode leaves through the physical interface; a loopback server is
// reached from the loopback address. An IPv4 server on an IPv6 socket (ENABLE_IPV6) is reached at its
// IPv4-mapped address. Errors of creating, binding or connecting are thrown as IoError.
boost::asio::awaitable<boost::asio::ip::udp::socket> open_server_socket(const SocketAddr& server);

}  // namespace tarn::app::dns_client
