#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "common/io_error.hpp"
#include "common/net.hpp"

// The socket side of the network listeners: binding, and the accept loop that gives every connection a
// task of its own. Log target "tarn::app::inbound::network_listener".
namespace tarn::app::network_listener {

namespace asio = boost::asio;

inline constexpr int kListenBacklog = 1024;

// The work for one accepted connection, run in a task of its own on the connection's strand.
using ConnectionTask = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

// A TCP listener on `addr` (address reuse on, backlog 1024), or the failure of one of those steps.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, boost::system::error_code> bind_tcp(
    const asio::any_io_executor& ex, const SocketAddr& addr);
// A UDP socket bound to `addr`.
[[nodiscard]] std::expected<asio::ip::udp::socket, boost::system::error_code> bind_udp(const asio::any_io_executor& ex,
                                                                                       const SocketAddr& addr);

// What a failed accept means for the loop.
enum class AcceptFailure {
    Client,    // one client's connection went wrong (aborted or reset before it was taken): skip it
    Shortage,  // the process or the system is out of descriptors or memory for now: pause, then go on
    Listener,  // the listening socket itself is unusable: the loop ends
};
AcceptFailure classify_accept_error(const boost::system::error_code& ec);

// The pause after the n-th shortage in a row (n >= 1): 10 ms, doubling up to 1 s.
std::chrono::milliseconds shortage_pause(unsigned n);

// Accepts connections until the listening socket fails or the loop is cancelled. Each accepted
// connection gets TCP keep-alive and then a new task running `task`; the loop neither waits for nor
// counts those tasks. A failure that concerns one client closes only that connection (debug line); a
// shortage is logged at error "accept connection failed: ERROR", the loop pauses and goes on; a failure
// of the listening socket is logged the same way and ends the loop (tasks already started go on).
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, ConnectionTask task);

}  // namespace tarn::app::network_listener
