#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/nat_manager/nat_manager.hpp"
#include "common/async/channel.hpp"
#include "common/net.hpp"
#include "proxy/inbound.hpp"
#include "session/session.hpp"

// The listeners of the inbounds that listen on an ordinary socket address (the SOCKS5 server): a TCP
// runner that accepts connections and gives each a task of its own, a UDP runner that hands its bound
// socket to the inbound's datagram handler, and the common step that carries whatever the inbound
// handler returns on to the dispatcher or the datagram loop. Log target
// "tarn::app::inbound::network_listener".
namespace tarn::app {

class Dispatcher;

struct NetworkInboundListener {
    std::string address;  // as configured, unparsed
    std::uint16_t port = 0;
    proxy::AnyInboundHandler handler;
    std::shared_ptr<const Dispatcher> dispatcher;
    std::shared_ptr<NatManager> nat_manager;

    // `address` read as an IPv4 address, else as an IPv6 address, with `port`. Error: "invalid IP
    // address syntax" (a host name is not accepted).
    [[nodiscard]] std::expected<SocketAddr, std::string> socket_addr() const;

    // The TCP runner: binds `addr`, logs "inbound listening tcp ADDR" and accepts until the listening
    // socket fails or the runner is cancelled. A failed bind is logged at error "inbound listen tcp ADDR
    // failed: REASON" and ends the runner.
    static asio::awaitable<void> listen_tcp(proxy::AnyInboundHandler handler,
                                            std::shared_ptr<const Dispatcher> dispatcher,
                                            std::shared_ptr<NatManager> nat_manager, SocketAddr addr);
    // The UDP runner: binds `addr`, logs "inbound listening udp ADDR", hands the socket to the handler's
    // datagram part and carries the result on; it ends when that ends. A failed bind is logged at error
    // "inbound listen udp ADDR failed: REASON" and ends the runner.
    static asio::awaitable<void> listen_udp(proxy::AnyInboundHandler handler,
                                            std::shared_ptr<const Dispatcher> dispatcher,
                                            std::shared_ptr<NatManager> nat_manager, SocketAddr addr);
};

namespace network_listener {

// The TCP runner over a listener that is already bound (listen_tcp after its bind; tests bind port 0).
asio::awaitable<void> serve_tcp(asio::ip::tcp::acceptor acceptor, proxy::AnyInboundHandler handler,
                                std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<NatManager> nat_manager);
// The UDP runner over a socket that is already bound.
asio::awaitable<void> serve_udp(asio::ip::udp::socket socket, proxy::AnyInboundHandler handler,
                                std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<NatManager> nat_manager);

// The task of one accepted connection: builds its Session (source, local address, inbound tag; an
// address that cannot be read is UNSPECIFIED_BIND_ADDR), runs the inbound handler on it and carries the
// result on. A handler failure is logged at debug "handle inbound tcp failed: ERROR" and closes the
// connection.
asio::awaitable<void> handle_tcp_connection(asio::ip::tcp::socket socket, proxy::AnyInboundHandler handler,
                                            std::shared_ptr<const Dispatcher> dispatcher,
                                            std::shared_ptr<NatManager> nat_manager);

// Carries an inbound handler's result on, in the calling task: a stream is dispatched, a datagram runs
// the inbound datagram loop, the items of an incoming sequence each get a task of their own (the step
// ends with the sequence, not with those tasks), and nothing is done for an empty result.
asio::awaitable<void> handle_inbound_transport(std::string inbound_tag, proxy::InboundTransport transport,
                                               std::shared_ptr<const Dispatcher> dispatcher,
                                               std::shared_ptr<NatManager> nat_manager);

// The inbound datagram loop over one socket: every datagram goes to the NAT table, one at a time in the
// order received, with the socket's reply channel (room for 100 replies); a task running send_downlink
// sends the replies out through the socket's send half. A receive that loses one datagram (Warning) is
// logged at debug "Warning when receiving datagram: ERROR" and the loop goes on; any other receive
// failure is logged at debug "Fatal error when receiving datagram: ERROR" and ends the loop, while the
// replies of sessions still open keep going out until the last of them ends.
asio::awaitable<void> handle_inbound_datagram(std::string inbound_tag, proxy::AnyInboundDatagram datagram,
                                              std::optional<Session> sess, std::shared_ptr<NatManager> nat_manager);

// Sends every reply of the channel to its client (the packet's destination) as coming from its source,
// until the channel has no sender left; then closes the send half. A failed send loses that reply
// (debug "Send datagram failed: ERROR"); a failed close is logged at debug "Failed to close inbound
// datagram: ERROR".
asio::awaitable<void> send_downlink(async::Receiver<NatPacket> replies, proxy::AnyInboundDatagramSendHalf send);

}  // namespace network_listener

}  // namespace tarn::app
