#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/net.hpp"

namespace tarn::app::dns_client {

// Opens the UDP socket of one server query, bound by the core's socket rules and connected to `server`,
// so that the kernel hands it only datagrams from that address and port.
//
// The family is IPv6 when ENABLE_IPV6 is on or the server is IPv6 (an IPv4 server is then reached at
// its IPv4-mapped address), else IPv4. A loopback server, or ENABLE_IPV6, binds to UNSPECIFIED_BIND_ADDR
// when that is of the socket's family; otherwise the socket is bound to the family's unspecified address
// until the outbound layer's interface binding (OUTBOUND_INTERFACE) takes this over. Errors of creating, binding or
// connecting are thrown as IoError with the system's text.
boost::asio::awaitable<boost::asio::ip::udp::socket> open_server_socket(const SocketAddr& server);

}  // namespace tarn::app::dns_client
