// Dials through the outbound layer from inside a namespace made by an end-to-end script, so the script
// can see which interface and source address the core's sockets use.
//
//   proxy_dial_tool tcp HOST PORT [--dns IP:PORT] [--host NAME=IP]
//       new_tcp_stream to HOST:PORT; prints what the peer sends until it closes.
//   proxy_dial_tool udp HOST PORT [--dns IP:PORT] [--host NAME=IP] [--payload TEXT]
//       a direct outbound datagram for a session to HOST:PORT; sends the payload and prints
//       "<reported source> <reply>" for the first reply (5 seconds at most).
//
// OUTBOUND_INTERFACE and the other options come from the environment. Exit status 0 on success, 1 with
// "error: ..." on standard error otherwise.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/io_error.hpp"
#include "proxy/connect.hpp"
#include "proxy/dial.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace tarn;

// Handler for the direct datagram path: it asks for no proxy hop and passes on, unchanged, the
// datagram transport that the outbound layer opened for the session.
class DirectDatagram final : public proxy::OutboundDatagramHandler {
public:
    std::optional<proxy::OutboundConnect> connect_addr() const override { return proxy::OutboundConnect::direct(); }
    proxy::DatagramTransportType transport_type() const override { return proxy::DatagramTransportType::Unreliable; }
    asio::awaitable<AnyOutboundDatagram> handle(const Session&,
                                                std::optional<proxy::OutboundTransport> t) const override {
        // The transport is expected to hold an AnyOutboundDatagram; std::get throws if the variant
        // holds another alternative.
        co_return std::move(std::get<AnyOutboundDatagram>(*t));
    }
};

// Copies everything the peer sends to standard output until read returns 0, the peer's close; a
// dial or read error leaves as an exception for the completion handler in main.
asio::awaitable<void> run_tcp(std::shared_ptr<const app::DnsClient> dns, std::string host, std::uint16_t port) {
    AnyStream stream = co_await proxy::new_tcp_stream(std::move(dns), host, port);
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        const std::size_t n = co_await stream->read(MutableBytes(buf));
        if (n == 0) break;
        // fwrite copies raw bytes, so binary data and zero bytes pass through as they are.
        std::fwrite(buf.data(), 1, n, stdout);
    }
    std::fflush(stdout);
}

// Builds a UDP session as if a client sent to HOST:PORT, lets connect_datagram_outbound open the
// transport for the handler, sends one payload and waits for a single reply.
asio::awaitable<void> run_udp(std::shared_ptr<const app::DnsClient> dns, std::string host, std::uint16_t port,
                              std::string payload) {
    auto dest = SocksAddr::try_from(host, port);
    // The error from try_from is thrown as it is, so main prints its text.
    if (!dest) throw dest.error();
    Session sess;
    sess.network = Network::Udp;
    // A fixed client address only fills the session; nothing in this tool uses it as a socket.
    sess.source = SocketAddr(asio::ip::make_address("10.255.0.1"), 4000);
    sess.destination = *dest;
    auto handler =
        proxy::OutboundHandler::create("direct", nullptr, std::make_unique<DirectDatagram>(), TermColor::Named::Green);
    auto transport = co_await proxy::connect_datagram_outbound(sess, dns, handler);
    auto datagram = co_await handler->datagram().handle(sess, std::move(transport));
    auto [recv, send] = split(std::move(datagram));
    co_await send->send_to(ConstBytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                           sess.destination);

    std::vector<std::uint8_t> buf(2048);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
    // Races the first reply against the 5-second timer; the || operator cancels whichever loses,
    // and index 0 means the reply arrived first.
    auto got = co_await (recv->recv_from(MutableBytes(buf)) || timer.async_wait(asio::use_awaitable));
    if (got.index() != 0) throw IoError(IoErrorKind::TimedOut, "no reply");
    const auto& r = std::get<0>(got);
    // Prints the source the reply reports, a space, then exactly r.len bytes of the reply, the
    // "<reported source> <reply>" form from the usage text.
    std::cout << r.from.to_string() << " " << std::string(buf.begin(), buf.begin() + static_cast<long>(r.len))
              << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Fewer than mode, host and port prints usage and exits with 2, kept apart from status 1,
    // which marks a failed dial.
    if (args.size() < 3) {
        std::fprintf(stderr,
                     "usage: proxy_dial_tool tcp|udp HOST PORT [--dns IP:PORT] [--host NAME=IP] [--payload TEXT]\n");
        return 2;
    }
    const std::string mode = args[0], host = args[1];
    const auto port = static_cast<std::uint16_t>(std::stoul(args[2]));
    app::DnsClient::Settings settings;
    std::string payload = "hello";
    // Options are read in pairs from index 3: a trailing flag without a value fails the i + 1 test
    // and is ignored, and an unknown flag is skipped together with its value.
    for (std::size_t i = 3; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dns") {
            auto server = parse_socket_addr(args[i + 1]);
            if (!server) {
                std::fprintf(stderr, "error: bad --dns %s\n", args[i + 1].c_str());
                return 2;
            }
            settings.servers.push_back(*server);
        } else if (args[i] == "--host") {
            const auto eq = args[i + 1].find('=');
            // An argument without '=' is rejected; otherwise the text after the first '=' must
            // parse as an IP.
            auto ip = eq == std::string::npos ? std::nullopt : parse_ip(args[i + 1].substr(eq + 1));
            if (!ip) {
                std::fprintf(stderr, "error: bad --host %s\n", args[i + 1].c_str());
                return 2;
            }
            // Repeating --host for one name appends, so the name gets several addresses in the
            // order given.
            settings.hosts[args[i + 1].substr(0, eq)].push_back(*ip);
        } else if (args[i] == "--payload") {
            payload = args[i + 1];
        }
    }
    auto dns = app::DnsClient::make(std::move(settings));

    asio::io_context io;
    int status = 0;
    // Completion handler of the spawned coroutine: a null exception_ptr means success; any other
    // sets status 1 and prints the exception's what() text.
    auto done = [&](std::exception_ptr e) {
        if (!e) return;
        status = 1;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            std::fprintf(stderr, "error: %s\n", err.what());
        }
    };
    if (mode == "tcp") {
        asio::co_spawn(io, run_tcp(dns, host, port), done);
    } else if (mode == "udp") {
        asio::co_spawn(io, run_udp(dns, host, port, payload), done);
    } else {
        std::fprintf(stderr, "error: unknown mode %s\n", mode.c_str());
        return 2;
    }
    // Returns once the spawned coroutine and its pending operations have finished, so status then
    // holds the outcome.
    io.run();
    return status;
}
