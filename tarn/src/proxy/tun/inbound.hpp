#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/tun/packet_device.hpp"
#include "proxy/tun/settings.hpp"
#include "proxy/tun/stack.hpp"

namespace tarn::config {
class Inbound;
}

namespace tarn::proxy::tun {

// The TUN inbound as built at start: the open device and what its packet pumps and hand-over need.
struct TunInbound {
    std::vector<std::string> filters;  // the fake-DNS filter domains
    FakeDnsMode mode = FakeDnsMode::Exclude;
    std::string tag;  // the inbound tag of every session of this inbound
    PacketDevice device;
};

// Builds the "tun" inbound: decodes its settings, checks them (plan_inbound), then takes the given
// descriptor (TUN_PACKET_INFO says whether it carries packet information) or creates and configures a
// device, automatically (DEFAULT_TUN_NAME, DEFAULT_TUN_IPV4_ADDR, DEFAULT_TUN_IPV4_GW,
// DEFAULT_TUN_IPV4_MASK, MTU 1500) or from the settings, and registers it with `ex`'s reactor.
// Errors: the settings decoder's text, plan_inbound's texts, or "create tun failed: " followed by the
// device's text. Logs nothing (the caller decides); changes no route.
[[nodiscard]] std::expected<TunInbound, std::string> new_inbound(const config::Inbound& inbound,
                                                                 const boost::asio::any_io_executor& ex);

// The two loops that hand the stack's connections and datagrams on (the runtime's hand-over to its
// dispatcher and NAT table, or a test's harness). Each owns what it is given and normally never completes.
struct StackLoops {
    std::function<boost::asio::awaitable<void>(std::unique_ptr<StackTcpListener>)> accept_tcp;
    std::function<boost::asio::awaitable<void>(std::unique_ptr<StackUdpSocket>)> handle_udp;
};

// The runner's body: builds the packet stack, logs "start tun inbound" and drives the two packet
// pumps and the two loops until the first of them completes (the device's end of stream, in
// practice); the others are then cancelled and the device, listener and UDP socket dropped. A failure
// of the device under the output pump ends it with the device's error (IoError).
// Connections already handed on keep the stack alive until they end.
boost::asio::awaitable<void> run(TunInbound inbound, StackLoops loops, StackOptions options = {});

// The packets the device pump reads at most per wake-up before the stack takes them.
inline constexpr std::size_t kReadBatch = 64;

// Device -> stack: every packet read is handed to the stack, a batch at a time; frames that cannot be
// read are skipped. Completes at the device's end of stream.
boost::asio::awaitable<void> tun_to_stack(PacketDevice& device, TunStack& stack);
// Stack -> device: every packet the stack emits is written, whatever is queued at a time; a packet the
// device refuses is dropped. When the device itself fails, its error is kept in `failed` and the pump
// completes.
boost::asio::awaitable<void> stack_to_tun(TunStack& stack, PacketDevice& device, std::exception_ptr& failed);

}  // namespace tarn::proxy::tun
