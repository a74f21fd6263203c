#include "lib/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/outbound/builders.hpp"
#include "app/router/router.hpp"
#include "support/peer_process.hpp"
#include "support/test_support.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;

std::string conf(const std::string&, const std::string& rules) {
    return "[General]\nloglevel = trace\ndns-server = 127.0.0.1\n"
           "[Proxy]\nDirect = direct\nReject = reject\n[Rule]\n" +
           rules + "FINAL, Direct\n";
}

std::size_t rule_count(RuntimeId id) {
    return RUNTIME_MANAGER().with_runtime(id, [](const std::shared_ptr<RuntimeManager>& m) -> std::size_t {
        return m ? m->router->load()->rules().size() : 0;
    });
}

// Starts a runtime from a text on its own thread, reloads it and shuts it down, as a host would.
TEST(Runtime, StartReloadShutdown) {
    test::TempDir dir;
    const RuntimeId id = 31;
    std::expected<void, Error> result = std::unexpected(Error::channel_recv());
    std::thread t([&] {
        StartOptions opts{ConfigSource{ConfigSource::Str{conf("", "DOMAIN, a.test, Reject\n")}},
                          RuntimeOption{RuntimeOption::SingleThread{}}};
        result = start(id, std::move(opts));
    });
    std::int32_t code = 7;
    for (int i = 0; i < 500 && code == 7; ++i) {
        code = request_reload_with_text(id, conf("", "DOMAIN, a.test, Reject\nDOMAIN, b.test, Reject\n"));
        if (code == 7) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, 0);
    // FINAL is the default outbound, not a rule: two rules after the reload.
    EXPECT_EQ(rule_count(id), 2u);

    // A text that does not convert changes nothing.
    EXPECT_EQ(request_reload_with_text(id, "[Proxy]\nV = vless, 192.0.2.1, 443\n"), 2);
    EXPECT_EQ(rule_count(id), 2u);
    // Started from a text: there is no file to reload from.
    EXPECT_EQ(request_reload(id), 8);

    EXPECT_TRUE(request_shutdown(id));
    t.join();
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(RUNTIME_MANAGER().contains(id));
}

// A builder that throws while a reload builds the outbounds fails that reload alone: it is answered as
// a configuration error, nothing changes, and the runtime goes on serving reloads and its shutdown.
TEST(Runtime, ThrowingBuilderFailsOnlyItsReload) {
    const RuntimeId id = 34;
    std::expected<void, Error> result = std::unexpected(Error::channel_recv());
    std::thread t([&] {
        result = start(id, {ConfigSource{ConfigSource::Str{conf("", "DOMAIN, a.test, Reject\n")}},
                            RuntimeOption{RuntimeOption::SingleThread{}}});
    });
    while (!RUNTIME_MANAGER().with_runtime(id, [](const std::shared_ptr<RuntimeManager>& m) { return m != nullptr; })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto throwing = app::outbound::builtin_builders();
    throwing.at("direct").build =
        [](app::outbound::BuildContext&) -> std::expected<app::outbound::BuildOutcome, std::string> {
        throw std::runtime_error("builder exploded");
    };
    RUNTIME_MANAGER().with_runtime(id, [&](const std::shared_ptr<RuntimeManager>& m) {
        m->outbound_builders = &throwing;
        return 0;
    });
    const std::string two_rules = conf("", "DOMAIN, a.test, Reject\nDOMAIN, b.test, Reject\n");
    // Each request is answered, none waits for ever; from a thread of its own, so a hang fails the test.
    auto bounded_reload = [&]() -> std::int32_t {
        auto answer = std::make_shared<std::promise<std::int32_t>>();
        auto got = answer->get_future();
        std::thread([answer, id, two_rules] { answer->set_value(request_reload_with_text(id, two_rules)); }).detach();
        if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "a reload was never answered";
            std::abort();  // the registry is held by the blocked request: nothing else can run
        }
        return got.get();
    };
    EXPECT_EQ(bounded_reload(), 2);
    EXPECT_EQ(bounded_reload(), 2);
    EXPECT_EQ(rule_count(id), 1u);
    RUNTIME_MANAGER().with_runtime(id, [](const std::shared_ptr<RuntimeManager>& m) {
        m->outbound_builders = nullptr;
        return 0;
    });
    EXPECT_EQ(bounded_reload(), 0);
    EXPECT_EQ(rule_count(id), 2u);
    EXPECT_TRUE(request_shutdown(id));
    t.join();
    EXPECT_TRUE(result.has_value());
}

// Connects to the runtime's SOCKS5 inbound, retrying while its listener is not up yet.
asio::ip::tcp::socket connect_inbound(asio::io_context& io, std::uint16_t port) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    for (int i = 0;; ++i) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(ep, ec);
        if (!ec) return s;
        if (i == 500) throw std::runtime_error("the inbound does not listen: " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A SOCKS5 request for an IPv4 address: the reply's bound address, after the no-auth greeting.
asio::ip::udp::endpoint socks5_request(asio::ip::tcp::socket& s, std::uint8_t command, const asio::ip::address_v4& ip,
                                       std::uint16_t port) {
    const std::uint8_t greeting[] = {5, 1, 0};
    asio::write(s, asio::buffer(greeting));
    std::uint8_t choice[2];
    asio::read(s, asio::buffer(choice));
    EXPECT_EQ(choice[1], 0);
    auto b = ip.to_bytes();
    const std::uint8_t req[] = {5, command, 0, 1, b[0], b[1], b[2], b[3], std::uint8_t(port >> 8), std::uint8_t(port)};
    asio::write(s, asio::buffer(req));
    std::uint8_t reply[10];
    asio::read(s, asio::buffer(reply));
    EXPECT_EQ(reply[1], 0) << "request refused";
    const asio::ip::address_v4 bound({reply[4], reply[5], reply[6], reply[7]});
    return {bound, static_cast<std::uint16_t>(reply[8] << 8 | reply[9])};
}

// Whether the peer has closed the connection: reads get the end of the stream or a reset, after what
// it had sent.
bool closed_by_peer(asio::ip::tcp::socket& s) {
    std::array<std::uint8_t, 4096> b{};
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(b), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// The host runs one core after another in the same process. Every stop of a core with links open (a
// relayed connection, a handshake half done, a UDP association with a NAT session) must end each of
// them and free nothing a task still uses; under the sanitizer build a fault here aborts the test.
TEST(Runtime, RepeatedStopsWithOpenLinks) {
    const RuntimeId id = 33;
    asio::io_context io;
    auto server = test::loopback_acceptor(io);
    auto echo = test::loopback_udp_socket(io);
    // A datagram that never arrives fails the test instead of hanging it.
    const timeval limit{20, 0};
    ::setsockopt(echo.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto lo = asio::ip::make_address_v4("127.0.0.1");
    for (const bool threads : {false, true, false}) {
        SCOPED_TRACE(threads ? "worker threads" : "single thread");
        const std::uint16_t port = test::free_port();
        const std::string text =
            "[General]\nloglevel = info\ndns-server = 127.0.0.1\nsocks-interface = 127.0.0.1\n"
            "socks-port = " +
            std::to_string(port) + "\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n";
        RuntimeOption rt{RuntimeOption::SingleThread{}};
        // Three worker threads, each with a loop of its own: the three links below land one on each.
        if (threads) rt.value = RuntimeOption::MultiThread{3, 0};
        std::expected<void, Error> result = std::unexpected(Error::channel_recv());
        std::thread t([&] { result = start(id, {ConfigSource{ConfigSource::Str{text}}, rt}); });

        // A relayed connection that carries a byte each way and stays open.
        auto relayed = connect_inbound(io, port);
        socks5_request(relayed, 1, lo, server.local_endpoint().port());
        auto far_end = server.accept();
        asio::write(relayed, asio::buffer("x", 1));
        char c = 0;
        asio::read(far_end, asio::buffer(&c, 1));
        EXPECT_EQ(c, 'x');
        asio::write(far_end, asio::buffer("y", 1));
        asio::read(relayed, asio::buffer(&c, 1));
        EXPECT_EQ(c, 'y');

        // A handshake that stops after the greeting.
        auto half = connect_inbound(io, port);
        const std::uint8_t greeting[] = {5, 1, 0};
        asio::write(half, asio::buffer(greeting));
        std::uint8_t choice[2];
        asio::read(half, asio::buffer(choice));

        // A UDP association whose first datagram has made a NAT session (it reached the peer).
        auto control = connect_inbound(io, port);
        const auto relay = socks5_request(control, 3, asio::ip::address_v4::any(), 0);
        asio::ip::udp::socket client(io, asio::ip::udp::endpoint(lo, 0));
        auto e = echo.local_endpoint().address().to_v4().to_bytes();
        const auto ep = echo.local_endpoint().port();
        const std::uint8_t datagram[] = {0,  0, 0, 1, e[0], e[1], e[2], e[3], std::uint8_t(ep >> 8), std::uint8_t(ep),
                                         'u'};
        client.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(lo, relay.port()));
        // Read from the socket itself: Asio's own receive waits again when the socket's time limit ends.
        std::uint8_t got[16];
        EXPECT_EQ(::recv(echo.native_handle(), got, sizeof got, 0), 1) << "the datagram did not reach its peer";

        EXPECT_TRUE(request_shutdown(id));
        t.join();
        EXPECT_TRUE(result.has_value());
        EXPECT_FALSE(RUNTIME_MANAGER().contains(id));
        // Every link of the core has ended with it.
        EXPECT_TRUE(closed_by_peer(relayed));
        EXPECT_TRUE(closed_by_peer(half));
        EXPECT_TRUE(closed_by_peer(control));
        EXPECT_TRUE(closed_by_peer(far_end));
    }
}

// A SOCKS5 CONNECT for a domain, after the no-auth greeting; the reply is read.
void socks5_connect_domain(asio::ip::tcp::socket& s, const std::string& name, std::uint16_t port) {
    const std::uint8_t greeting[] = {5, 1, 0};
    asio::write(s, asio::buffer(greeting));
    std::uint8_t choice[2];
    asio::read(s, asio::buffer(choice));
    std::vector<std::uint8_t> req{5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
    req.insert(req.end(), name.begin(), name.end());
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port));
    asio::write(s, asio::buffer(req));
    std::uint8_t reply[10];
    asio::read(s, asio::buffer(reply));
}

// Outbounds that run tasks of their own beside the sessions (the amux outbound's pool monitor and its
// pooled connection, the failover group's health checks) started by a session, then the stop. What they
// hold of the runtime (strands, timers, sockets) must go before the runtime's event loop does; under the
// sanitizer build a fault here aborts the test.
TEST(Runtime, StopsWithBackgroundTasksOfOutbounds) {
    const RuntimeId id = 34;
    asio::io_context io;
    auto server = test::loopback_acceptor(io);
    const std::uint16_t server_port = server.local_endpoint().port();
    struct Case {
        const char* name;
        const char* domain;  // routed to the outbound under test
        bool threads;
    } cases[] = {
        {"amux", "amux.test", false},
        {"amux, worker threads", "amux.test", true},
        {"failover", "failover.test", false},
        {"failover, worker threads", "failover.test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = test::free_port();
        const std::string sp = std::to_string(server_port);
        const std::string text =
            "[General]\nloglevel = info\ndns-server = 127.0.0.1\nsocks-interface = 127.0.0.1\n"
            "socks-port = " +
            std::to_string(port) +
            "\n[Proxy]\nDirect = direct\n"
            "M = vmess, 127.0.0.1, " +
            sp +
            ", username=0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c, amux=true\n"
            "[Proxy Group]\nF = failover, Direct, check-interval=1\n"
            "[Rule]\nDOMAIN, amux.test, M\nDOMAIN, failover.test, F\nFINAL, Direct\n"
            "[Host]\nfailover.test = 127.0.0.1\n";
        RuntimeOption rt{RuntimeOption::SingleThread{}};
        if (c.threads) rt.value = RuntimeOption::MultiThread{2, 0};
        std::expected<void, Error> result = std::unexpected(Error::channel_recv());
        std::thread t([&] { result = start(id, {ConfigSource{ConfigSource::Str{text}}, rt}); });

        auto client = connect_inbound(io, port);
        socks5_connect_domain(client, c.domain, server_port);
        // The session reached the server (the amux connection carries its first frame, the failover
        // group's direct actor relays a byte): its outbound's background task runs by now.
        auto far_end = server.accept();
        asio::write(client, asio::buffer("x", 1));
        char b = 0;
        asio::read(far_end, asio::buffer(&b, 1));

        EXPECT_TRUE(request_shutdown(id));
        t.join();
        EXPECT_TRUE(result.has_value());
        EXPECT_FALSE(RUNTIME_MANAGER().contains(id));
        EXPECT_TRUE(closed_by_peer(far_end));
    }
}

TEST(Runtime, StartFailures) {
    struct Case {
        const char* name;
        StartOptions opts;
        Error::Kind kind;
        const char* message;
    } cases[] = {
        {"missing file", {ConfigSource{ConfigSource::File{"/nonexistent/x.conf"}}, {}}, Error::Kind::Config, nullptr},
        {"bad extension",
         {ConfigSource{ConfigSource::File{"/nonexistent/x.json"}}, {}},
         Error::Kind::Config,
         "config files use extension .json or .conf"},
        {"no workers",
         {ConfigSource{ConfigSource::Str{conf("", "")}}, RuntimeOption{RuntimeOption::MultiThread{0, 0}}},
         Error::Kind::Io,
         "Worker threads cannot be set to 0"},
        // Counts and stacks beyond the bounds (a negative number from the C entry point arrives
        // sign-extended) are refused before a thread or a loop is made.
        {"too many workers",
         {ConfigSource{ConfigSource::Str{conf("", "")}}, RuntimeOption{RuntimeOption::MultiThread{1025, 0}}},
         Error::Kind::Io,
         "worker threads cannot be more than 1024: 1025"},
        {"workers of -1",
         {ConfigSource{ConfigSource::Str{conf("", "")}}, RuntimeOption{RuntimeOption::MultiThread{SIZE_MAX, 0}}},
         Error::Kind::Io,
         "worker threads cannot be more than 1024: 18446744073709551615"},
        {"stack of -1",
         {ConfigSource{ConfigSource::Str{conf("", "")}}, RuntimeOption{RuntimeOption::MultiThread{2, SIZE_MAX}}},
         Error::Kind::Io,
         "worker thread stack size cannot be more than 1073741824 bytes: 18446744073709551615"},
        {"automatic workers, stack too large",
         {ConfigSource{ConfigSource::Str{conf("", "")}},
          RuntimeOption{RuntimeOption::MultiThreadAuto{(std::size_t{1} << 30) + 1}}},
         Error::Kind::Io,
         "worker thread stack size cannot be more than 1073741824 bytes: 1073741825"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start(41, std::move(c.opts));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        if (c.message) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_FALSE(RUNTIME_MANAGER().contains(41));
    }
}

TEST(Runtime, ApiListenMustBeASocketAddress) {
    // API_LISTEN is read once per process: this runs under its own ctest entry.
    if (std::getenv("API_LISTEN") == nullptr) GTEST_SKIP() << "runs under its own ctest entry";
    auto r = start(42, {ConfigSource{ConfigSource::Str{conf("", "")}}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parse SocketAddr failed: invalid IP address syntax");
}

}  // namespace
}  // namespace tarn
