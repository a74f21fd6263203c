// The TLS and Trojan outbounds composed as a conf line's chain composes them (TLS over a TCP connection
// to the server, Trojan over TLS), against real Trojan servers on loopback.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/io/tcp_stream.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/tls/tcp.hpp"
#include "proxy/trojan/tcp.hpp"
#include "proxy/trojan/udp.hpp"
#include "support/echo_digest.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"
#include "trojan_peers.hpp"

namespace tarn::proxy::trojan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tarn::test::run_coro;
using tarn::test::trojan::ServerKind;
using tarn::test::trojan::TrojanServer;

// The single password shared by the server configs and both Trojan outbounds; a mismatch would
// make the servers reject every request.
constexpr const char* kPassword = "correct horse battery staple";

// Runs each test once per server kind; every test gets a fresh certificate set, a fresh server
// process on its own port, and a TLS outbound that trusts that set's CA.
class TrojanInterop : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        // Skips rather than fails on machines without openssl or the server program, since the PKI
        // and the peer both depend on them.
        if (!tarn::test::have_openssl()) GTEST_SKIP() << "openssl is not installed";
        if (!tarn::test::have_program(TrojanServer::program(GetParam()))) {
            GTEST_SKIP() << TrojanServer::program(GetParam()) << " is not installed";
        }
        pki_ = std::make_unique<tarn::test::TestPki>();
        // The server gets the chain and key from the same PKI whose CA the TLS outbound trusts
        // below, so the handshake verifies.
        server_ =
            std::make_unique<TrojanServer>(GetParam(), pki_->file("chain.pem"), pki_->file("server.key"), kPassword);
        auto tls = tls::TlsTcpHandler::create("localhost", {}, pki_->file("ca.pem"));
        // Failing here stops SetUp, so no test body runs with a null tls_.
        ASSERT_TRUE(tls) << tls.error().message();
        tls_ = std::move(*tls);
    }

    // TCP to the server, TLS with the name "localhost" over it, as the chain's first actor sees it.
    asio::awaitable<AnyStream> tls_to_server() {
        Session to_server;
        // The TLS layer sees the server itself as the session's destination, not the target the
        // Trojan layer will ask for.
        to_server.destination = *SocksAddr::try_from("127.0.0.1", server_->port());
        auto tcp = co_await tarn::test::connect_loopback(server_->port());
        auto tls = co_await tls_->handle(to_server, std::move(tcp));
        co_return tls;
    }

    // Every coroutine in a test runs on this one context.
    asio::io_context io_;
    std::unique_ptr<tarn::test::TestPki> pki_;
    std::unique_ptr<TrojanServer> server_;
    std::unique_ptr<tls::TlsTcpHandler> tls_;
};

TEST_P(TrojanInterop, Tcp20MegabytesEchoedIntact) {
    TrojanTcpHandler trojan("127.0.0.1", server_->port(), kPassword);
    // 20 MiB (20,971,520 bytes), enough to cross many TLS records and stream buffers.
    constexpr std::size_t kTotal = 20 * 1024 * 1024;
    const auto result = tarn::test::echo_through(
        io_,
        [&](const Session& sess) -> asio::awaitable<AnyStream> {
            auto tls = co_await tls_to_server();
            auto s = co_await trojan.handle(sess, std::move(tls));
            co_return s;
        },
        kTotal);
    EXPECT_EQ(result.received, kTotal);
    // Equal byte counts alone would miss reordering or corruption, so the digests of both
    // directions are compared too.
    EXPECT_EQ(result.received_sha256, result.sent_sha256);
}

TEST_P(TrojanInterop, UdpDatagramsEchoedWhole) {
    // A UDP echo target on loopback that the server relays the datagrams to.
    tarn::test::SocatUdpEcho echo;
    TrojanUdpHandler trojan("127.0.0.1", server_->port(), kPassword);
    Session sess;
    sess.network = Network::Udp;
    const SocksAddr target = *SocksAddr::try_from("127.0.0.1", echo.port());
    sess.destination = target;
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto tls = co_await tls_to_server();
        // The UDP handler takes an optional transport, so the TLS stream is wrapped before being
        // handed over.
        std::optional<OutboundTransport> transport{std::move(tls)};
        auto datagram = co_await trojan.handle(sess, std::move(transport));
        // Named first: g++ 12 refuses a braced list inside a co_await expression.
        const std::array<std::size_t, 3> sizes{300, 1400, 300};
        co_await tarn::test::echo_datagrams(std::move(datagram), target, sizes);
    }());
}

// The name generator gives each instantiation a readable suffix, "trojan" or "v2ray", instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Servers, TrojanInterop, ::testing::Values(ServerKind::Trojan, ServerKind::V2ray),
                         [](const auto& info) { return info.param == ServerKind::Trojan ? "trojan" : "v2ray"; });

}  // namespace
}  // namespace tarn::proxy::trojan
