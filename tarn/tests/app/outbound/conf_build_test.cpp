// Building from whole configuration texts, through the parser and the conversion, as the runtime does.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/outbound/manager.hpp"
#include "config/conf/config.hpp"
#include "outbound_test_support.hpp"
#include "proxy/amux/tcp.hpp"
#include "support/test_pki.hpp"

namespace tarn::app {
namespace {

config::Config convert(std::string_view text) {
    namespace conf = config::conf;
    auto c = conf::to_internal(conf::from_lines(conf::split_lines(text)));
    if (!c) {
        ADD_FAILURE() << "conversion failed: " << c.error().message;
        return {};
    }
    return std::move(*c);
}

// tag -> the tag of the record that serves it.
std::map<std::string, std::string> records(const OutboundManager& m) {
    std::map<std::string, std::string> out;
    for (const auto& [tag, h] : m.handlers()) out[tag] = h->tag();
    return out;
}

TEST(OutboundManagerConf, WholeConfiguration) {
    const config::Config c = convert(R"([General]
dns-server = 127.0.0.1
[Proxy]
Direct = direct
Reject = reject
Redir = redirect, 127.0.0.1, 5353
Again = direct
S5 = socks, 127.0.0.1, 1080
V = vmess, 192.0.2.1, 443, username=00000000-0000-0000-0000-000000000000, tls=true
Redir = reject
[Proxy Group]
Outer = select, Inner, Direct
Inner = select, Redir, Again, Reject
Ghost = select, S5, Missing
Layers = select, V, Direct
Chain1 = chain, Direct
Spread = static, Redir, Again, method=rr
Race = tryall, S5, Direct, delay-base=300
Fall = fallback, S5, Direct, last-resort=Reject
Quick = url-test, Direct, Redir
[Rule]
DOMAIN, example.com, Direct
FINAL, Outer
)");
    test::LogWatch log;
    auto m = OutboundManager::create(c.outbounds(), nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();

    // FINAL's outbound comes first in the list, so it is the default.
    EXPECT_EQ((*m)->default_handler(), "Outer");
    EXPECT_EQ(records(**m), (std::map<std::string, std::string>{{"Direct", "Direct"},
                                                                {"Reject", "Reject"},
                                                                {"Redir", "Redir"},
                                                                {"Again", "Direct"},
                                                                {"S5", "S5"},
                                                                {"Inner", "Inner"},
                                                                {"Outer", "Outer"},
                                                                {"V_tls_xxx", "V_tls_xxx"},
                                                                {"V_vmess_xxx", "V_vmess_xxx"},
                                                                {"V", "V"},
                                                                {"Layers", "Layers"},
                                                                {"Chain1", "Chain1"},
                                                                {"Spread", "Spread"},
                                                                {"Race", "Race"},
                                                                {"Fall", "Fall"},
                                                                {"Quick", "Quick"}}));
    // The vmess layer of the V line: the server for TCP, the UDP flow inside a stream.
    EXPECT_EQ((*m)->get("V_vmess_xxx")->stream().connect_addr(),
              proxy::OutboundConnect::proxy(Network::Tcp, "192.0.2.1", 443));
    EXPECT_EQ((*m)->get("V_vmess_xxx")->datagram().transport_type(), proxy::DatagramTransportType::Reliable);
    // The first "Redir" line wins: a redirect, not a drop.
    EXPECT_EQ((*m)->get("Redir")->stream().connect_addr(),
              proxy::OutboundConnect::proxy(Network::Tcp, "127.0.0.1", 5353));
    // The socks line: the server for TCP and for UDP.
    EXPECT_EQ((*m)->get("S5")->stream().connect_addr(), proxy::OutboundConnect::proxy(Network::Tcp, "127.0.0.1", 1080));
    EXPECT_EQ((*m)->get("S5")->datagram().connect_addr(),
              proxy::OutboundConnect::proxy(Network::Udp, "127.0.0.1", 1080));
    EXPECT_EQ((*m)->get("S5")->datagram().transport_type(), proxy::DatagramTransportType::Unreliable);
    // Again shares Direct's record, so Inner lists it as Direct.
    EXPECT_EQ((*m)->get_selector("Inner")->actors(), (std::vector<std::string>{"Redir", "Direct", "Reject"}));
    EXPECT_EQ((*m)->get_selector("Outer")->actors(), (std::vector<std::string>{"Inner", "Direct"}));
    // A session of Outer is served by the actor its selectors lead to.
    ASSERT_TRUE((*m)->get_selector("Outer")->set_selected("Inner").has_value());
    ASSERT_TRUE((*m)->get_selector("Inner")->set_selected("Reject").has_value());
    EXPECT_EQ(proxy::resolve_stream_handler((*m)->get("Outer"), Session()), (*m)->get("Reject"));

    // The groups: the chain, the static outbound in turn over its actors, try-all dialing its own.
    EXPECT_EQ((*m)->get("Chain1")->stream().connect_addr(), proxy::OutboundConnect::direct());
    std::string spread;
    for (int i = 0; i < 3; ++i) spread += proxy::resolve_stream_handler((*m)->get("Spread"), Session())->tag() + ",";
    EXPECT_EQ(spread, "Redir,Direct,Redir,");
    EXPECT_EQ((*m)->get("Race")->stream().connect_addr(), std::nullopt);
    EXPECT_EQ((*m)->get("Fall")->datagram().transport_type(), proxy::DatagramTransportType::Unknown);

    // A composite naming an actor that does not exist is reported, once; the V line's chain of its TLS
    // and VMess layers builds, and so does the select over it.
    EXPECT_EQ(log.count("[WARN] outbound [Ghost] has no handler: no handler for actors: Missing\n"), 1u) << log.text();
    EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
    EXPECT_EQ(log.count("[TRACE] add handler [Again] cloned from [Direct]\n"), 1u) << log.text();
}

TEST(OutboundManagerConf, TrojanLineBuildsItsTlsAndTrojanLayers) {
    if (!tarn::test::have_openssl()) GTEST_SKIP() << "openssl is not installed";
    tarn::test::TestPki pki;
    const config::Config c = convert(R"([General]
dns-server = 127.0.0.1
[Proxy]
T = trojan, 192.0.2.9, 8443, password=secret, sni=Example.Test, tls-cert=)" +
                                     pki.file("ca.pem") + R"(
[Rule]
FINAL, T
)");
    auto m = OutboundManager::create(c.outbounds(), nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    const auto tls = (*m)->get("T_tls_xxx");
    const auto trojan = (*m)->get("T_trojan_xxx");
    ASSERT_TRUE(tls && trojan);
    EXPECT_EQ(tls->stream().connect_addr(), proxy::OutboundConnect::next());
    EXPECT_EQ(tls->datagram_part(), nullptr);
    EXPECT_EQ(trojan->stream().connect_addr(), proxy::OutboundConnect::proxy(Network::Tcp, "192.0.2.9", 8443));
    EXPECT_EQ(trojan->datagram().connect_addr(), proxy::OutboundConnect::proxy(Network::Tcp, "192.0.2.9", 8443));
    EXPECT_EQ(trojan->datagram().transport_type(), proxy::DatagramTransportType::Reliable);
    // The line's own tag is the chain of the two: the caller connects to the Trojan server and the TLS
    // layer runs over that connection, for TCP and for UDP alike.
    const auto line = (*m)->get("T");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->stream().connect_addr(), proxy::OutboundConnect::proxy(Network::Tcp, "192.0.2.9", 8443));
    EXPECT_EQ(line->datagram().connect_addr(), proxy::OutboundConnect::proxy(Network::Tcp, "192.0.2.9", 8443));
}

// A line with multiplexing: the line's chain runs the protocol over a stream of the amux outbound, which
// dials its own connections through the line's TLS and WebSocket layers (or none) with the line's limits.
TEST(OutboundManagerConf, AmuxLineBuildsItsLayers) {
    if (!tarn::test::have_openssl()) GTEST_SKIP() << "openssl is not installed";
    tarn::test::TestPki pki;
    const config::Config c = convert(R"([General]
dns-server = 127.0.0.1
[Proxy]
M = vmess, 192.0.2.9, 443, username=00000000-0000-0000-0000-000000000000, amux=true, amux-max=3
N = vmess, 192.0.2.9, 443, username=00000000-0000-0000-0000-000000000000, amux=true, amux-con=5, tls=true, sni=a.test, tls-cert=)" +
                                     pki.file("ca.pem") + R"(
W = vmess, 192.0.2.9, 443, username=00000000-0000-0000-0000-000000000000, amux=true, tls=true, ws=true, ws-path=/m, sni=a.test, tls-cert=)" +
                                     pki.file("ca.pem") + R"(
[Rule]
FINAL, M
)");
    auto m = OutboundManager::create(c.outbounds(), nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    struct Case {
        const char* line;
        std::size_t max_accepts, concurrency;
    };
    for (const auto& [line, max_accepts, concurrency] : {Case{"M", 3, 2}, Case{"N", 8, 5}, Case{"W", 8, 2}}) {
        SCOPED_TRACE(line);
        const auto amux = (*m)->get(std::string(line) + "_amux_xxx");
        ASSERT_TRUE(amux);
        EXPECT_EQ(amux->datagram_part(), nullptr);
        EXPECT_EQ(amux->stream().connect_addr(), std::nullopt);
        EXPECT_TRUE(amux->stream().dials_own_connection());
        const auto* part = dynamic_cast<const proxy::amux::AmuxTcpHandler*>(amux->stream_part());
        ASSERT_TRUE(part);
        EXPECT_EQ(part->max_accepts(), max_accepts);
        EXPECT_EQ(part->concurrency(), concurrency);
        const auto chain = (*m)->get(line);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->stream().connect_addr(), std::nullopt);
        EXPECT_TRUE(chain->stream().dials_own_connection());
    }
}

TEST(OutboundManagerConf, VlessAndWebSocketLinesBuildTheirLayers) {
    const config::Config c = convert(R"([General]
dns-server = 127.0.0.1
[Proxy]
L = vless, 192.0.2.2, 443, username=0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c, ws=true, ws-path=/ws, tls=true, sni=cdn.test
P = vless, 192.0.2.3, 80, username=0b2c1f6e5a3d4e8f9c7b1d2e3f4a5b6c
W = vmess, 192.0.2.4, 8080, username=00000000-0000-0000-0000-000000000000, ws=true
Bad = vless, 192.0.2.5, 443, username=not-a-uuid
)");
    test::LogWatch log;
    auto m = OutboundManager::create(c.outbounds(), nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    const auto server = [](const char* address, std::uint16_t port) {
        return proxy::OutboundConnect::proxy(Network::Tcp, address, port);
    };
    // Each line is a chain; its WebSocket layer works on the stream under it and has no UDP part.
    for (const char* tag : {"L_ws_xxx", "W_ws_xxx"}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE((*m)->get(tag));
        EXPECT_EQ((*m)->get(tag)->stream().connect_addr(), proxy::OutboundConnect::next());
        EXPECT_EQ((*m)->get(tag)->datagram_part(), nullptr);
    }
    ASSERT_TRUE((*m)->get("L") && (*m)->get("P") && (*m)->get("W"));
    EXPECT_EQ((*m)->get("L")->stream().connect_addr(), server("192.0.2.2", 443));
    EXPECT_EQ((*m)->get("L")->datagram().connect_addr(), server("192.0.2.2", 443));
    EXPECT_EQ((*m)->get("L_vless_xxx")->datagram().transport_type(), proxy::DatagramTransportType::Reliable);
    EXPECT_EQ((*m)->get("P")->stream().connect_addr(), server("192.0.2.3", 80));
    EXPECT_EQ((*m)->get("W")->stream().connect_addr(), server("192.0.2.4", 8080));
    // A user id that cannot work leaves the VLESS layer out, with one warning, and its chain with it.
    EXPECT_EQ((*m)->get("Bad_vless_xxx"), nullptr);
    EXPECT_EQ((*m)->get("Bad"), nullptr);
    EXPECT_EQ(log.count("[WARN] invalid [Bad_vless_xxx] outbound settings: parse uuid failed: "), 1u) << log.text();
    EXPECT_EQ(log.count("[WARN] outbound [Bad] has no handler: no handler for actors: Bad_vless_xxx\n"), 1u)
        << log.text();
    EXPECT_EQ(log.count("[WARN]"), 2u) << log.text();
}

TEST(OutboundManagerConf, UnreadableTlsCertificateFailsTheBuild) {
    tarn::test::TempDir dir;
    tarn::test::write_file(dir.file("junk.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
    for (const std::string& path : {dir.file("missing.pem"), dir.file("junk.pem")}) {
        SCOPED_TRACE(path);
        const config::Config c = convert(
            "[General]\ndns-server = 127.0.0.1\n[Proxy]\nT = trojan, 192.0.2.9, 443, "
            "password=p, tls-cert=" +
            path + "\n");
        auto m = OutboundManager::create(c.outbounds(), nullptr);
        ASSERT_FALSE(m.has_value());
        EXPECT_NE(m.error().find(path), std::string::npos) << m.error();
    }
}

}  // namespace
}  // namespace tarn::app
