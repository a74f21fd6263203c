#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// An IP socket address (address and port). TCP endpoints are the core's one representation; UDP code
// converts with to_udp / from_udp.
using SocketAddr = boost::asio::ip::tcp::endpoint;
using IpAddr = boost::asio::ip::address;

inline boost::asio::ip::udp::endpoint to_udp(const SocketAddr& a) {
    return {a.address(), a.port()};
}
inline SocketAddr from_udp(const boost::asio::ip::udp::endpoint& a) {
    return {a.address(), a.port()};
}

// "1.2.3.4:80" or "[::1]:443".
std::string to_string(const SocketAddr& addr);

// Parses exactly an IPv4 address in dotted decimal or an IPv6 address (no brackets, no zone).
std::optional<IpAddr> parse_ip(std::string_view text);

// Parses exactly "a.b.c.d:port" or "[v6]:port"; nothing may follow.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace tarn
