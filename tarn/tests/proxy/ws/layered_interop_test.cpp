// Conf lines of VLESS and VMess, plain and over WebSocket with and without TLS, built by the outbound
// manager as the runtime builds them (the line's chain of layers) and run against v2ray 4.34 on
// loopback: 20 MB through an echo server compared by SHA-256, and UDP datagrams through a socat echo.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>

#include "app/dns_client/dns_client.hpp"
#include "app/outbound/manager.hpp"
#include "config/conf/config.hpp"
#include "proxy/connect.hpp"
#include "support/echo_digest.hpp"
#include "support/socat_udp_echo.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"
#include "support/v2ray_peer.hpp"

namespace tarn::proxy {
namespace {

using tarn::test::run_coro;
constexpr const char* kUuid = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

struct Layers {
    const char* name;
    const char* protocol;  // "vless" or "vmess"
    bool ws;
    bool tls;
};

std::string inbound_json(const Layers& l, const tarn::test::TestPki& pki) {
    std::string settings = std::string(l.protocol) == "vless"
                               ? std::string(R"({"clients": [{"id": ")") + kUuid + R"("}], "decryption": "none"})"
                               : std::string(R"({"clients": [{"id": ")") + kUuid + R"(", "alterId": 0}]})";
    std::string stream = std::string(R"({"network": ")") + (l.ws ? "ws" : "tcp") + R"(")";
    if (l.ws) stream += R"(, "wsSettings": {"path": "/ws"})";
    if (l.tls) {
        stream += R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                  pki.file("chain.pem") + R"(", "keyFile": ")" + pki.file("server.key") + R"("}]})";
    }
    stream += "}";
    return std::string(R"("protocol": ")") + l.protocol + R"(", "settings": )" + settings + R"(, "streamSettings": )" +
           stream;
}

// The conf line's settings. A vless line's TLS layer takes no certificate file: it trusts the CA
// bundle, which SSL_CERT_FILE points at the test CA for this process.
std::string conf_text(const Layers& l, std::uint16_t port, const tarn::test::TestPki& pki) {
    std::string line =
        std::string("P = ") + l.protocol + ", 127.0.0.1, " + std::to_string(port) + ", username=" + kUuid;
    if (std::string(l.protocol) == "vmess") line += ", encrypt-method=aes-128-gcm";
    if (l.ws) line += ", ws=true, ws-path=/ws";
    if (l.tls) line += ", tls=true, sni=localhost, tls-cert=" + pki.file("ca.pem");
    return "[General]\ndns-server = 127.0.0.1\n[Proxy]\n" + line + "\n[Rule]\nFINAL, P\n";
}

class LayeredInterop : public ::testing::TestWithParam<Layers> {
protected:
    void SetUp() override {
        if (!tarn::test::have_program(tarn::test::kV2ray)) TARN_SKIP_MISSING(tarn::test::kV2ray << " is not installed");
        if (!tarn::test::have_openssl()) TARN_SKIP_MISSING("openssl is not installed");
        pki_ = std::make_unique<tarn::test::TestPki>();
        ::setenv("SSL_CERT_FILE", pki_->file("ca.pem").c_str(), 1);
        const Layers& l = GetParam();
        std::vector<std::string> env;
        if (std::string(l.protocol) == "vmess") env.push_back("V2RAY_VMESS_AEAD_DISABLED=true");
        server_ = std::make_unique<tarn::test::V2rayPeer>(inbound_json(l, *pki_), env);

        namespace conf = config::conf;
        auto c = conf::to_internal(conf::from_lines(conf::split_lines(conf_text(l, server_->port(), *pki_))));
        ASSERT_TRUE(c.has_value()) << c.error().message;
        dns_ = app::DnsClient::make(app::DnsClient::Settings{});
        auto m = app::OutboundManager::create(c->outbounds(), dns_);
        ASSERT_TRUE(m.has_value()) << m.error();
        manager_ = std::move(*m);
        handler_ = manager_->get("P");
        ASSERT_NE(handler_, nullptr);
    }

    asio::io_context io_;
    std::unique_ptr<tarn::test::TestPki> pki_;
    std::unique_ptr<tarn::test::V2rayPeer> server_;
    std::shared_ptr<const app::DnsClient> dns_;
    std::shared_ptr<const app::OutboundManager> manager_;
    AnyOutboundHandler handler_;
};

TEST_P(LayeredInterop, Tcp20MegabytesEchoedIntact) {
    constexpr std::size_t kTotal = 20 * 1024 * 1024;
    const auto result = tarn::test::echo_through(
        io_,
        [&](const Session& sess) -> asio::awaitable<AnyStream> {
            auto under = co_await connect_stream_outbound(sess, dns_, handler_);
            auto s = co_await handler_->stream().handle(sess, std::move(under));
            co_return s;
        },
        kTotal);
    EXPECT_EQ(result.received, kTotal) << server_->output();
    EXPECT_EQ(result.received_sha256, result.sent_sha256);
}

// The client's end of sending does not cut what the server still sends back: over WebSocket, which has
// no half-close, a shutdown sends nothing (v2ray would end the whole connection on a close frame).
TEST_P(LayeredInterop, ShutdownAfterSendingKeepsTheReplyWhole) {
    auto acceptor = tarn::test::loopback_acceptor(io_);
    asio::co_spawn(io_, tarn::test::echo_server(acceptor), asio::detached);
    Session sess;
    sess.destination = SocketAddr(acceptor.local_endpoint().address(), acceptor.local_endpoint().port());
    constexpr std::size_t kTotal = 1 << 20;
    std::size_t got = 0;
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto under = co_await connect_stream_outbound(sess, dns_, handler_);
        auto s = co_await handler_->stream().handle(sess, std::move(under));
        std::vector<std::uint8_t> data(kTotal, 7);
        co_await s->write_all(data);
        co_await s->shutdown();
        while (got < kTotal) {
            const std::size_t n = co_await s->read(data);
            if (n == 0) break;
            got += n;
        }
    }());
    EXPECT_EQ(got, kTotal) << server_->output();
}

TEST_P(LayeredInterop, UdpDatagramsEchoedWhole) {
    tarn::test::SocatUdpEcho echo;
    Session sess;
    sess.network = Network::Udp;
    const SocksAddr target = *SocksAddr::try_from("127.0.0.1", echo.port());
    sess.destination = target;
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto transport = co_await connect_datagram_outbound(sess, dns_, handler_);
        auto datagram = co_await handler_->datagram().handle(sess, std::move(transport));
        auto halves = split(std::move(datagram));
        std::mt19937 gen(5);
        // v2ray carries a UDP payload in a 2 KiB buffer: a larger datagram comes back split, and a VMess
        // chunk whose payload, tag and padding pass that size is dropped.
        for (std::size_t size : {1u, 1400u, 300u, 1900u}) {
            std::vector<std::uint8_t> payload(size);
            for (auto& b : payload) b = static_cast<std::uint8_t>(gen());
            auto n = co_await halves.send->send_to(payload, target);
            EXPECT_EQ(n, size);
            std::vector<std::uint8_t> buf(16384);
            auto r = co_await halves.recv->recv_from(buf);
            EXPECT_EQ(r.len, size);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
            EXPECT_EQ(r.from, target);
        }
        co_await halves.send->close();
    }());
}

INSTANTIATE_TEST_SUITE_P(Lines, LayeredInterop,
                         ::testing::Values(Layers{"VlessPlain", "vless", false, false},
                                           Layers{"VlessWsTls", "vless", true, true},
                                           Layers{"VmessWs", "vmess", true, false},
                                           Layers{"VmessWsTls", "vmess", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::proxy
