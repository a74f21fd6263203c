// The client half of bench/trojan/trojan.sh on our side: a SOCKS5 listener whose CONNECTs leave through
// the TLS and Trojan outbounds composed as a trojan conf line's chain composes them (TCP to the server,
// TLS over it, Trojan over TLS), relayed with the core's two-way copy. One thread, like tarn-run's
// single-threaded runtime.
//
//   bench_trojan_front LISTEN_PORT SERVER_PORT CA_FILE PASSWORD [BUFFER_KIB]
// BUFFER_KIB is the relay buffer of each direction, 2 by default like LINK_BUFFER_SIZE.
// The server is on 127.0.0.1 and is verified as "localhost" against CA_FILE.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/socks/inbound/tcp.hpp"
#include "proxy/tls/tcp.hpp"
#include "proxy/trojan/tcp.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarn;

namespace {

struct Front {
    std::uint16_t server_port;
    std::unique_ptr<proxy::tls::TlsTcpHandler> tls;
    std::unique_ptr<proxy::trojan::TrojanTcpHandler> trojan;
    std::size_t buffer;
};

asio::awaitable<void> serve(const Front& f, tcp::socket client) {
    try {
        auto ex = co_await asio::this_coro::executor;
        client.set_option(tcp::no_delay(true));
        AnyStream in = io::make_tcp_stream(std::move(client));
        auto request = co_await proxy::socks::inbound::read_request(*in);
        tcp::socket up(ex);
        co_await up.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), f.server_port), asio::use_awaitable);
        up.set_option(tcp::no_delay(true));
        Session to_server;
        to_server.destination = SocketAddr(asio::ip::address_v4::loopback(), f.server_port);
        auto tls = co_await f.tls->handle(to_server, io::make_tcp_stream(std::move(up)));
        Session sess;
        sess.destination = request.destination;
        auto out = co_await f.trojan->handle(sess, std::move(tls));
        co_await proxy::socks::inbound::write_connect_reply(*in, SocketAddr(asio::ip::address_v4::any(), 0));
        auto totals =
            co_await io::copy_bidirectional(*in, *out, f.buffer, std::chrono::seconds(2), std::chrono::seconds(2));
        (void)totals;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session failed: %s\n", e.what());
    }
}

asio::awaitable<void> accept_loop(const Front& f, tcp::acceptor& acceptor) {
    for (;;) {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), serve(f, std::move(s)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT SERVER_PORT CA_FILE PASSWORD [BUFFER_KIB]\n", argv[0]);
        return 2;
    }
    Front f;
    f.server_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    auto tls = proxy::tls::TlsTcpHandler::create("localhost", {}, std::string(argv[3]));
    if (!tls) {
        std::fprintf(stderr, "tls: %s\n", tls.error().message().c_str());
        return 1;
    }
    f.tls = std::move(*tls);
    f.trojan = std::make_unique<proxy::trojan::TrojanTcpHandler>("127.0.0.1", f.server_port, argv[4]);
    f.buffer = (argc > 5 ? static_cast<std::size_t>(std::stoi(argv[5])) : 2) * 1024;

    asio::io_context io;
    tcp::acceptor acceptor(
        io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(argv[1]))));
    asio::co_spawn(io, accept_loop(f, acceptor), asio::detached);
    io.run();
}
