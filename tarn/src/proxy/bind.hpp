#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/net.hpp"

// Where outbound sockets come from: the bind list of OUTBOUND_INTERFACE and the rules that bind every
// outbound TCP and UDP socket by it, so that in TUN mode the core's own traffic leaves through the
// physical interface instead of looping back into the TUN device.
//
// OUTBOUND_INTERFACE is read anew at every bind (the start code appends the default interface once the
// TUN device is up); it is read under the process-wide environment lock, so a concurrent change is seen
// whole or not at all.
namespace tarn::proxy {

namespace asio = boost::asio;

// One entry of the bind list: a local address (port 0; an IPv6 entry may carry a numeric scope id), or
// the name of an interface that the socket is tied to.
struct BindAddress {
    struct Interface {
        std::string name;
        bool operator==(const Interface&) const = default;
    };
    std::variant<SocketAddr, Interface> value;

    bool is_address() const { return std::holds_alternative<SocketAddr>(value); }
    const SocketAddr& address() const { return std::get<SocketAddr>(value); }
    const std::string& interface_name() const { return std::get<Interface>(value).name; }
    bool operator==(const BindAddress&) const = default;
};

// The bind list of a text: entries split at ",", each trimmed of blanks; an IPv4 or IPv6 address (an
// IPv6 address may be followed by "%" and a decimal scope id) gives an address entry, anything else
// (an empty piece included) an interface entry of that name. Never fails.
std::vector<BindAddress> parse_bind_addresses(std::string_view text);

// The bind list of OUTBOUND_INTERFACE as it stands now ("0.0.0.0,::" when unset or not UTF-8).
std::vector<BindAddress> bind_addresses();

// Binds a socket that is open but not yet bound, for traffic mostly towards `indicator`:
// - towards ::1 from ::1, towards 127.0.0.0/8 from 127.0.0.1 (an interface-bound socket could not reach
//   the loopback);
// - otherwise by the bind list in order: an address entry of the indicator's family is bound (the other
//   family's entries are skipped); an interface entry ties the socket to that interface
//   (SO_BINDTODEVICE); the first entry that works wins.
// Throws IoError: the last entry's error when every entry failed; InvalidInput "could not bind to any
// address or interface" when no entry applied.
// A TCP socket is about to connect: its port is left for connect() to choose per destination
// (IP_BIND_ADDRESS_NO_PORT); a UDP socket gets its port at the bind.
void bind_socket(asio::ip::tcp::socket& socket, const SocketAddr& indicator);
void bind_socket(asio::ip::udp::socket& socket, const SocketAddr& indicator);

// A non-blocking UDP socket for outbound traffic mostly towards `indicator`, registered with the
// current executor: IPv6 when ENABLE_IPV6 is on or the indicator is IPv6 (IPv4 peers are then reached
// at their IPv4-mapped addresses), else IPv4. It is bound by bind_socket, with UNSPECIFIED_BIND_ADDR
// standing for the indicator when that is a loopback address or ENABLE_IPV6 is on, so that a client on
// the loopback gets a socket bound by the bind list rather than to the loopback. Throws IoError.
asio::awaitable<asio::ip::udp::socket> new_udp_socket(SocketAddr indicator);

// A UDP socket that talks to one peer only (a DNS server). A loopback peer gets a socket of the peer's
// family bound to the loopback address (an interface-bound socket cannot reach the loopback); any other
// peer a socket bound as by new_udp_socket. The caller connects it to the peer: its port is chosen then
// (IP_BIND_ADDRESS_NO_PORT), as for every TCP socket bind_socket binds. Throws IoError.
asio::awaitable<asio::ip::udp::socket> new_udp_socket_for_peer(SocketAddr peer);

// Whether an open socket descriptor is of the IPv6 family.
bool is_v6_socket(int fd);

// The address to send to `target` on a socket of the given family: an IPv4 target on an IPv6 socket
// becomes its IPv4-mapped address.
asio::ip::udp::endpoint endpoint_for_socket(const SocketAddr& target, bool socket_is_v6);

}  // namespace tarn::proxy
