// The Shadowsocks outbound against independent servers on the loopback: ss-server (shadowsocks-libev)
// and v2ray's shadowsocks inbound. TCP: 20 MB through the server to an echo server and back, compared
// by SHA-256. UDP: datagrams through the server to a socat echo, over the socket the outbound layer
// makes for the server (connect_datagram_outbound), also with an IPv6 server and an IPv4 client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/bind.hpp"
#include "proxy/connect.hpp"
#include "proxy/shadowsocks/outbound/tcp.hpp"
#include "proxy/shadowsocks/outbound/udp.hpp"
#include "proxy/socks/socks_peers.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::shadowsocks {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using test::run_coro;
using test::socks::LoggedProcess;
using Bytes = std::vector<std::uint8_t>;

// The shared secret given to every server process and to every handler.
constexpr const char* kPassword = "interop-pw";

// Tells whether ::1 can be bound. It is false if the IPv6 socket cannot be created or the bind
// fails; SetUp uses it to skip the v6 case.
bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Waits until something accepts TCP connections at host:port.
bool wait_listening(const std::string& host, std::uint16_t port) {
    // Up to 200 tries, 50 ms apart, so about ten seconds. Each try uses a fresh io_context and
    // socket.
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A Shadowsocks server process on host:port with TCP and UDP.
class Server {
public:
    enum class Kind { SsServer, V2ray };

    // Starts the server on a free port chosen just before. Only TCP listening is awaited; UDP
    // readiness is never checked.
    Server(Kind kind, const std::string& method, const std::string& host) : host_(host) {
        port_ = test::socks::free_port();
        if (kind == Kind::SsServer) {
            // -d names the resolver it would use for names; the tests send only IP addresses.
            process_ = std::make_unique<LoggedProcess>(std::vector<std::string>{"/usr/bin/ss-server", "-s", host, "-p",
                                                                                std::to_string(port_), "-k", kPassword,
                                                                                "-m", method, "-u", "-d", "127.0.0.1"});
        } else {
            // Writes a v2ray config: one shadowsocks inbound on host:port with the method and
            // password for TCP and UDP, and a freedom outbound that reaches the echo servers
            // directly.
            const std::string conf = dir_.file("v2ray.json");
            std::ofstream(conf) << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" << host << R"(","port":)"
                                << port_ << R"(,"protocol":"shadowsocks","settings":{"method":")" << method
                                << R"(","password":")" << kPassword
                                << R"(","network":"tcp,udp"}}],"outbounds":[{"protocol":"freedom"}]})";
            process_ = std::make_unique<LoggedProcess>(std::vector<std::string>{"/usr/bin/v2ray", "-config", conf});
        }
        // If the server never listens, ready_ stays false and SetUp fails the test with the
        // process output.
        ready_ = wait_listening(host, port_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string output() { return process_->output(); }

private:
    test::TempDir dir_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::unique_ptr<LoggedProcess> process_;
    bool ready_ = false;
};

// A TCP echo server on 127.0.0.1, run by the test's io_context.
asio::awaitable<void> echo_one(tcp::socket s) {
    // Echoes whatever arrives, up to 64 KiB per read.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Any read error, the peer's end of stream included, stops the loop; the shutdown below
        // then sends our end to the peer.
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Spawns one detached echo per accepted connection, so the echoes run beside each other. The loop
// ends on the first accept error.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), echo_one(std::move(s)), asio::detached);
    }
}

std::string sha256(const Bytes& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    // Each of the 32 digest bytes becomes two lowercase hex digits, so a good digest gives 64
    // characters.
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

void tcp_round_trip(const std::string& method, Server& server, const std::string& host) {
    asio::io_context io;
    auto acceptor = test::loopback_acceptor(io);
    const auto echo_port = acceptor.local_endpoint().port();
    asio::co_spawn(io, echo_server(acceptor), asio::detached);

    // 20 MiB is a multiple of 8, so the loop fills every byte. The fixed seed 42 makes the data
    // the same in every run.
    Bytes data(20 * 1024 * 1024);
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const auto v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    // The handler does not dial on its own: the test opens the TCP socket to the server and hands
    // it over through handle.
    ShadowsocksTcpHandler handler(host, method, kPassword, server.port());
    Session sess;
    // The destination is the local echo server, given as an IP address, so the Shadowsocks server
    // never has to resolve a name.
    sess.destination = SocketAddr(*parse_ip("127.0.0.1"), echo_port);

    Bytes received;
    run_coro(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket s(io);
            s.connect(tcp::endpoint(asio::ip::make_address(host), server.port()));
            // From here on, bytes written to `stream` are encrypted for the server, which sends
            // them on to the echo server.
            AnyStream stream = co_await handler.handle(sess, std::make_unique<io::TcpStream>(std::move(s)));
            ProxyStream& ss = *stream;
            // The writer runs beside the reader; the stream is full duplex.
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    // Writes of a relay-sized 16 KiB at a time.
                    for (std::size_t off = 0; off < data.size(); off += 16384) {
                        co_await ss.write_all(
                            ConstBytes(data.data() + off, std::min<std::size_t>(16384, data.size() - off)));
                    }
                },
                asio::detached);
            // The reader stops once as many bytes as were sent have come back, or when read
            // returns 0 early. A short count then fails the size check below.
            received.reserve(data.size());
            Bytes buf(16384);
            while (received.size() < data.size()) {
                const std::size_t n = co_await ss.read(buf);
                if (n == 0) break;
                received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }(),
        std::chrono::seconds(120));
    EXPECT_EQ(received.size(), data.size());
    EXPECT_EQ(sha256(received), sha256(data));
}

// Sends datagrams through the Shadowsocks server to a socat echo and checks that each one comes
// back, from the target address, unchanged.
void udp_round_trip(const std::string& method, Server& server, const std::string& host) {
    asio::io_context io;
    test::SocatUdpEcho echo;
    // The handler has only a datagram part, which is all connect_datagram_outbound and
    // datagram().handle need here.
    auto handler = OutboundHandler::create(
        "ss", nullptr, std::make_unique<ShadowsocksUdpHandler>(host, method, kPassword, server.port()),
        TermColor::Named::Magenta);
    Session sess;
    sess.network = Network::Udp;
    // The client is IPv4 even in the ::1 case, so the path across address families is tested.
    sess.source = SocketAddr(*parse_ip("127.0.0.1"), 40000);  // an IPv4 client, whatever the server's family
    const SocksAddr target(SocketAddr(*parse_ip("127.0.0.1"), echo.port()));
    sess.destination = target;
    run_coro(
        io,
        [&]() -> asio::awaitable<void> {
            // The outbound layer makes the socket to the server; the handler then wraps it with
            // Shadowsocks packet sealing before it is split into halves.
            auto transport = co_await connect_datagram_outbound(sess, nullptr, handler);
            auto dg = co_await handler->datagram().handle(sess, std::move(transport));
            auto halves = split(std::move(dg));
            // Sizes within what the servers relay by default (ss-server's packet buffer is about 1400 bytes).
            for (std::size_t size : {1u, 100u, 1300u}) {
                // Each byte is i*7+size, cut to 8 bits, so every size has its own pattern. For
                // example, size 100 starts 100, 107, 114.
                Bytes payload(size);
                for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
                // UDP may lose a datagram even on the loopback: a few tries, each with its own wait.
                bool got_it = false;
                for (int attempt = 0; attempt < 5 && !got_it; ++attempt) {
                    // Each try sends again, and send_to must report the whole payload as sent.
                    EXPECT_EQ(co_await halves.send->send_to(payload, target), size);
                    Bytes buf(65536);
                    asio::steady_timer timer(io, std::chrono::seconds(2));
                    // Races the receive against a 2-second timer. The `||` operator cancels the
                    // loser, and index 0 of the result means the datagram won.
                    auto r =
                        co_await (halves.recv->recv_from(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                    if (r.index() == 0) {
                        const auto& got = std::get<0>(r);
                        EXPECT_EQ(got.from, target);
                        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len)), payload);
                        got_it = true;
                    }
                }
                EXPECT_TRUE(got_it) << "no echo of " << size << " bytes";
            }
        }(),
        std::chrono::seconds(60));
}

struct Param {
    Server::Kind kind;
    const char* method;
    const char* host;
};

// Builds a gtest-legal name. For example, SsServer, "aes-256-gcm", "::1" gives
// "ss_server_aes_256_gcm_v6"; dashes become underscores because gtest allows only letters, digits
// and underscores.
std::string param_name(const testing::TestParamInfo<Param>& p) {
    std::string n = std::string(p.param.kind == Server::Kind::SsServer ? "ss_server_" : "v2ray_") + p.param.method +
                    (std::string(p.param.host) == "::1" ? "_v6" : "");
    for (auto& c : n) {
        if (c == '-') c = '_';
    }
    return n;
}

class ShadowsocksInterop : public testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        const char* program = GetParam().kind == Server::Kind::SsServer ? "/usr/bin/ss-server" : "/usr/bin/v2ray";
        // A missing binary or a missing IPv6 loopback skips the test instead of failing it.
        if (!test::socks::have_program(program)) TARN_SKIP_MISSING(program << " is not installed");
        if (std::string(GetParam().host) == "::1" && !has_ipv6_loopback()) TARN_SKIP_MISSING("no IPv6 loopback");
        server_ = std::make_unique<Server>(GetParam().kind, GetParam().method, GetParam().host);
        ASSERT_TRUE(server_->ready()) << server_->output();
    }
    std::unique_ptr<Server> server_;
};

TEST_P(ShadowsocksInterop, Tcp20MegabytesEchoedIntact) {
    tcp_round_trip(GetParam().method, *server_, GetParam().host);
}

TEST_P(ShadowsocksInterop, UdpDatagramsEchoed) {
    udp_round_trip(GetParam().method, *server_, GetParam().host);
}

// Six cases in all. ss-server runs three methods over IPv4 and aes-256-gcm over ::1; v2ray runs
// two methods, including chacha20-poly1305, the method name it accepts.
INSTANTIATE_TEST_SUITE_P(Servers, ShadowsocksInterop,
                         testing::Values(Param{Server::Kind::SsServer, "aes-128-gcm", "127.0.0.1"},
                                         Param{Server::Kind::SsServer, "aes-256-gcm", "127.0.0.1"},
                                         Param{Server::Kind::SsServer, "chacha20-ietf-poly1305", "127.0.0.1"},
                                         Param{Server::Kind::SsServer, "aes-256-gcm", "::1"},
                                         Param{Server::Kind::V2ray, "aes-128-gcm", "127.0.0.1"},
                                         Param{Server::Kind::V2ray, "chacha20-poly1305", "127.0.0.1"}),
                         param_name);

}  // namespace
}  // namespace tarn::proxy::shadowsocks
