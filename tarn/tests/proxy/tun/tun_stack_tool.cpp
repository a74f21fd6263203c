// Runs the TUN inbound's packet stack on a device of its own, for the end-to-end test and the
// benchmark, inside a network namespace they made:
//
//   tun_stack_tool NAME ADDR PEER MASK
//
// creates the device NAME (MTU 1500) and runs the inbound with a harness in place of the dispatcher:
// every accepted TCP connection, whatever address it was made to, is relayed to 127.0.0.1 on the port
// it dialled, and every UDP datagram is answered with its own payload from the address it was sent to.
// It prints "ready NAME" and runs until SIGINT or SIGTERM, then prints "stopped" and exits 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <string>

#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/tun/inbound.hpp"

namespace asio = boost::asio;
using namespace tarn::proxy::tun;

namespace {

std::optional<Ipv4Octets> octets(const std::string& text) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return a.to_bytes();
}

// As the core relays a link: a failed one ends both connections with a reset, never with a clean end
// that would pass a cut transfer off as a whole one.
asio::awaitable<void> relay(AcceptedTcp acc) {
    try {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), acc.destination.port()}, asio::use_awaitable);
        auto out = tarn::io::make_tcp_stream(std::move(s));
        const auto result = co_await tarn::io::relay(
            *acc.stream, *out, 64 * 1024, tarn::io::RelayLimits{std::chrono::seconds(2), std::chrono::seconds(2)});
        if (!result) {
            std::cerr << "relay to port " << acc.destination.port() << " failed: " << result.error().message() << "\n";
            co_await tarn::io::abort_link(*acc.stream, *out);
        }
    } catch (const std::exception& e) {
        std::cerr << "relay to port " << acc.destination.port() << " ended: " << e.what() << "\n";
    }
}

asio::awaitable<void> accept_tcp(std::unique_ptr<StackTcpListener> listener) {
    for (;;) {
        auto acc = co_await listener->next();
        asio::co_spawn(co_await asio::this_coro::executor, relay(std::move(acc)), asio::detached);
    }
}

asio::awaitable<void> handle_udp(std::unique_ptr<StackUdpSocket> socket) {
    for (;;) {
        auto d = co_await socket->receive();
        socket->send_to(d.payload, d.destination, d.source);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: tun_stack_tool NAME ADDR PEER MASK\n";
        return 2;
    }
    auto addr = octets(argv[2]);
    auto peer = octets(argv[3]);
    auto mask = octets(argv[4]);
    if (!addr || !peer || !mask) {
        std::cerr << "bad address\n";
        return 2;
    }
    auto dev = TunDevice::create(DeviceParams{argv[1], *addr, *peer, *mask, 1500});
    if (!dev) {
        std::cerr << dev.error() << "\n";
        return 1;
    }
    asio::io_context io;
    auto packets = PacketDevice::open(std::move(*dev), io.get_executor());
    if (!packets) {
        std::cerr << packets.error() << "\n";
        return 1;
    }
    TunInbound inbound{{}, FakeDnsMode::Exclude, "tun", std::move(*packets)};
    asio::co_spawn(io, run(std::move(inbound), StackLoops{accept_tcp, handle_udp}), [&](std::exception_ptr e) {
        if (e) std::cerr << "runner failed\n";
        io.stop();
    });
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    std::cout << "ready " << argv[1] << std::endl;
    io.run();
    std::cout << "stopped" << std::endl;
    return 0;
}
