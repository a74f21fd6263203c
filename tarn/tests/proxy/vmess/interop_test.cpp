// Both parts of the VMess outbound against v2ray's vmess inbound (legacy header, alterId 0) on
// loopback, with each body cipher.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/io/tcp_stream.hpp"
#include "proxy/vmess/tcp.hpp"
#include "proxy/vmess/udp.hpp"
#include "support/echo_digest.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_support.hpp"
#include "support/v2ray_peer.hpp"

namespace tarn::proxy::vmess {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tarn::test::run_coro;

constexpr const char* kUuid = "0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c";

// v2ray's vmess inbound accepts the legacy header only with V2RAY_VMESS_AEAD_DISABLED=true.
std::unique_ptr<tarn::test::V2rayPeer> vmess_server() {
    // The JSON fragment names one client, kUuid with alterId 0, and the environment list is passed
    // to the v2ray process.
    return std::make_unique<tarn::test::V2rayPeer>(
        std::string(R"("protocol": "vmess", "settings": {"clients": [{"id": ")") + kUuid + R"(", "alterId": 0}]})",
        std::vector<std::string>{"V2RAY_VMESS_AEAD_DISABLED=true"});
}

class VmessInterop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // Without a v2ray program the test is skipped rather than failed, and the peer is started
        // only when the program is there.
        if (!tarn::test::have_program(tarn::test::kV2ray)) TARN_SKIP_MISSING(tarn::test::kV2ray << " is not installed");
        server_ = vmess_server();
    }

    asio::io_context io_;
    std::unique_ptr<tarn::test::V2rayPeer> server_;
};

TEST_P(VmessInterop, Tcp20MegabytesEchoedIntact) {
    VmessTcpHandler vmess("127.0.0.1", kUuid, GetParam(), server_->port());
    constexpr std::size_t kTotal = 20 * 1024 * 1024;
    // echo_through pushes kTotal bytes through the stream the lambda opens and reports the
    // received count and the SHA-256 of what was sent and received. The lambda connects to v2ray
    // and wraps that connection in the VMess client.
    const auto result = tarn::test::echo_through(
        io_,
        [&](const Session& sess) -> asio::awaitable<AnyStream> {
            auto server = co_await tarn::test::connect_loopback(server_->port());
            auto s = co_await vmess.handle(sess, std::move(server));
            co_return s;
        },
        kTotal);
    // v2ray's output is printed on failure to show why the echo stopped short.
    EXPECT_EQ(result.received, kTotal) << server_->output();
    EXPECT_EQ(result.received_sha256, result.sent_sha256);
}

TEST_P(VmessInterop, UdpDatagramsEchoedWhole) {
    tarn::test::SocatUdpEcho echo;
    VmessUdpHandler vmess("127.0.0.1", kUuid, GetParam(), server_->port());
    Session sess;
    sess.network = Network::Udp;
    const SocksAddr target = *SocksAddr::try_from("127.0.0.1", echo.port());
    sess.destination = target;
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto server = co_await tarn::test::connect_loopback(server_->port());
        std::optional<OutboundTransport> transport{std::move(server)};
        auto datagram = co_await vmess.handle(sess, std::move(transport));
        // Named first: g++ 12 refuses a braced list inside a co_await expression.
        const std::array<std::size_t, 4> sizes{1, 300, 1400, 300};
        // Sends one datagram of each size to the socat echo through v2ray and expects each to come
        // back whole.
        co_await tarn::test::echo_datagrams(std::move(datagram), target, sizes);
    }());
}

// Runs every test once per body cipher, and the name generator labels the instances aes and chacha
// by their index.
INSTANTIATE_TEST_SUITE_P(Securities, VmessInterop, ::testing::Values("aes-128-gcm", "chacha20-poly1305"),
                         [](const auto& info) { return info.index == 0 ? std::string("aes") : std::string("chacha"); });

}  // namespace
}  // namespace tarn::proxy::vmess
