#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/async/channel.hpp"
#include "common/io/stream.hpp"
#include "proxy/tun/inbound.hpp"
#include "proxy/tun/stack.hpp"
#include "session/session.hpp"

namespace tarn::app {
class Dispatcher;
class FakeDns;
class NatManager;
struct NatPacket;
}  // namespace tarn::app

// How the TUN inbound hands on what its packet stack terminates: every TCP connection becomes a Session
// for the dispatcher; every UDP datagram is answered by the fake-DNS pool (a DNS query it serves) or goes
// to the NAT table; replies from the NAT table go back into the stack. A fake address is turned back into
// its domain on the way in, and a domain source of a reply into its fake address on the way out.
//
// Log target "tarn::proxy::tun::inbound".
namespace tarn::app::tun_handover {

// Carries one TCP connection to its end (the dispatcher's dispatch_stream, or a test's stand-in).
using DispatchStream = std::function<asio::awaitable<void>(Session, AnyStream)>;

// Replies waiting for the stack; the NAT table's downlinks wait for room.
inline constexpr std::size_t kDownlinkCapacity = 32;

// Takes every accepted connection and starts a task running handle_tcp_stream for it (a task of the
// runtime, on a strand of its own). Never completes on its own.
asio::awaitable<void> accept_tcp(std::unique_ptr<proxy::tun::StackTcpListener> listener, std::string tag,
                                 DispatchStream dispatch, std::shared_ptr<FakeDns> fake_dns);

// One connection: its Session (tcp, source = the application, local address = what it dialled,
// destination = the dialled address, or (domain, port) when that is a fake address of a known domain),
// handed to `dispatch`. A fake address without a known domain is refused (the connection is closed)
// unless the port is 443, where the dispatcher's sniffing may still find the TLS server name.
asio::awaitable<void> handle_tcp_stream(proxy::tun::AcceptedTcp conn, std::string tag, DispatchStream dispatch,
                                        std::shared_ptr<FakeDns> fake_dns);

// The UDP loop: a datagram to port 53 that the pool answers gets its answer from the address it was
// sent to; every other datagram (a query the pool does not serve included) goes to the NAT table with
// its destination (a fake address becomes its domain; one without a domain is dropped). Starts the reply
// task send_downlink. Never completes on its own; one datagram at a time, in arrival order.
asio::awaitable<void> handle_udp(std::unique_ptr<proxy::tun::StackUdpSocket> socket, std::string tag,
                                 std::shared_ptr<NatManager> nat_manager, std::shared_ptr<FakeDns> fake_dns);

// The reply task: every reply of the NAT table into the stack, its domain source turned into the
// domain's fake address (dropped when the pool holds none any more). Ends when every sender is gone.
asio::awaitable<void> send_downlink(async::Receiver<NatPacket> replies, std::shared_ptr<FakeDns> fake_dns,
                                    proxy::tun::StackUdpSender send);

// The TUN runner: the fake-DNS pool of the inbound's filters, then the packet stack with the hand-over
// loops above (to `dispatcher` and `nat_manager`; a null one takes nothing), until the device ends.
asio::awaitable<void> run_inbound(proxy::tun::TunInbound inbound, std::shared_ptr<const Dispatcher> dispatcher,
                                  std::shared_ptr<NatManager> nat_manager);

}  // namespace tarn::app::tun_handover
