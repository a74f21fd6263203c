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
#include <thread>

#include "common/io/tcp_stream.hpp"
#include "proxy/vmess/tcp.hpp"
#include "proxy/vmess/udp.hpp"
#include "support/echo_digest.hpp"
#include "support/peer_process.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::vmess {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tarn::test::run_coro;

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kUuid = "0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c";

// v2ray with a vmess inbound and a freedom outbound. Its server accepts the legacy header only with
// V2RAY_VMESS_AEAD_DISABLED=true in its environment.
class V2rayVmess {
public:
    V2rayVmess() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            port_ = tarn::test::free_port();
            const std::string conf = dir_.file("server.json");
            tarn::test::write_file(conf, R"({"log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                             std::to_string(port_) + R"(, "protocol": "vmess",
    "settings": {"clients": [{"id": ")" + kUuid +
                                             R"(", "alterId": 0}]}}],
  "outbounds": [{"protocol": "freedom"}]})");
            auto process = std::make_unique<tarn::test::LoggedProcess>(
                std::vector<std::string>{"/usr/bin/env", "V2RAY_VMESS_AEAD_DISABLED=true", kV2ray, "-config", conf});
            if (process->wait_for("started")) {
                for (int i = 0; i < 500 && !tarn::test::accepts_tcp(port_); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (tarn::test::accepts_tcp(port_)) {
                    process_ = std::move(process);
                    return;
                }
            }
            if (attempt == 7) throw std::runtime_error("v2ray did not start: " + process->output());
        }
    }
    std::uint16_t port() const { return port_; }
    std::string output() { return process_->output(); }

private:
    tarn::test::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tarn::test::LoggedProcess> process_;
};

class VmessInterop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!tarn::test::have_program(kV2ray)) TARN_SKIP_MISSING(kV2ray << " is not installed");
        server_ = std::make_unique<V2rayVmess>();
    }

    asio::io_context io_;
    std::unique_ptr<V2rayVmess> server_;
};

TEST_P(VmessInterop, Tcp20MegabytesEchoedIntact) {
    VmessTcpHandler vmess("127.0.0.1", kUuid, GetParam(), server_->port());
    constexpr std::size_t kTotal = 20 * 1024 * 1024;
    const auto result = tarn::test::run_echo_transfer(
        io_,
        [&](const Session& sess) -> asio::awaitable<AnyStream> {
            auto server = co_await tarn::test::connect_loopback(server_->port());
            auto s = co_await vmess.handle(sess, std::move(server));
            co_return s;
        },
        kTotal);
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
        co_await tarn::test::echo_datagrams(std::move(datagram), target, sizes);
    }());
}

INSTANTIATE_TEST_SUITE_P(Securities, VmessInterop, ::testing::Values("aes-128-gcm", "chacha20-poly1305"),
                         [](const auto& info) { return info.index == 0 ? std::string("aes") : std::string("chacha"); });

}  // namespace
}  // namespace tarn::proxy::vmess
