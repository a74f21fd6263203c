#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/conf/config.hpp"
#include "config/convert_support.hpp"
#include "option/option.hpp"
#include "support/test_support.hpp"

namespace tarn::config::conf {
namespace {

using config::test::asset_dir;
using config::test::body;
using config::test::convert;
using config::test::inbound_lines;
using config::test::outbound_lines;
using config::test::rule_lines;
using Lines = std::vector<std::string>;
using Model = config::Config;  // the internal model; Config here is the conf record

// Every layer combination of the layered protocols, next to the simple ones.
TEST(ConfConvert, Proxies) {
    const Config conf = from_lines(split_lines(R"([General]
dns-server = 127.0.0.1
[Proxy]
Direct = direct
Reject = reject
S5 = socks, 127.0.0.1, 1080, username=u, password=p
Redir = redirect, 127.0.0.1, 8080
SS1 = ss, 192.0.2.10, 8388, password=pw
SS2 = shadowsocks, 192.0.2.10, 8389, encrypt-method=aes-128-gcm, password=pw
Web = http, 192.0.2.10, 80
T1 = trojan, 192.0.2.1, 443, password=pw, sni=t.example
T2 = trojan, 192.0.2.1, 443, password=pw, ws=true, ws-path=/p, ws-host=h.example, tls-cert=certs/ca.pem
T3 = trojan, 192.0.2.1, 443, password=pw, amux=true, ws=true, amux-max=16, amux-con=4, tls-cert=/etc/ca.pem
T4 = trojan, 192.0.2.1, 443, password=pw, quic=true, sni=q.example, tls-cert=ca.pem
V1 = vmess, 192.0.2.2, 10086, username=0b8b1c5e-8d1f-4c36-9b4b-4c0f5a1e2d3c
V2 = vmess, 192.0.2.2, 10086, username=U, tls=true, encrypt-method=aes-128-gcm, tls-cert=/etc/ca.pem
V3 = vmess, 192.0.2.2, 10086, username=U, amux=true
V4 = vmess, 192.0.2.2, 10086, username=U, quic=true, tls=true
V5 = vmess, 192.0.2.2, 10086, username=U, ws=true, amux=true, amux-max=x
L1 = vless, 192.0.2.3, 443, username=U
L2 = vless, 192.0.2.3, 443, username=U, tls=true, ws=true, sni=l.example, tls-cert=/etc/ca.pem, amux=true, quic=true
)"));
    // A record with an empty method (the parser never makes one) gets the default cipher.
    Config with_empty_method = conf;
    with_empty_method.proxies[5].encrypt_method.clear();

    const std::string a = asset_dir() + "/";
    const Lines want = {
        R"(Direct direct)",
        R"(Reject drop)",
        R"(S5 socks { address: "127.0.0.1" port: 1080 })",
        R"(Redir redirect { address: "127.0.0.1" port: 8080 })",
        R"(SS1 shadowsocks { address: "192.0.2.10" port: 8388 method: "chacha20-ietf-poly1305" password: "pw" })",
        R"(SS2 shadowsocks { address: "192.0.2.10" port: 8389 method: "aes-128-gcm" password: "pw" })",
        // trojan: TLS always
        R"(T1 chain { actors: "T1_tls_xxx" actors: "T1_trojan_xxx" })",
        R"(T1_tls_xxx tls { server_name: "t.example" })",
        R"(T1_trojan_xxx trojan { address: "192.0.2.1" port: 443 password: "pw" })",
        R"(T2 chain { actors: "T2_tls_xxx" actors: "T2_ws_xxx" actors: "T2_trojan_xxx" })",
        R"(T2_tls_xxx tls { certificate: ")" + a + R"(certs/ca.pem" })",
        R"(T2_ws_xxx ws { path: "/p" headers { key: "Host" value: "h.example" } })",
        R"(T2_trojan_xxx trojan { address: "192.0.2.1" port: 443 password: "pw" })",
        // multiplexing carries the server; it runs over the TLS and WebSocket layers
        R"(T3 chain { actors: "T3_amux_xxx" actors: "T3_trojan_xxx" })",
        R"(T3_amux_xxx amux { address: "192.0.2.1" port: 443 actors: "T3_tls_xxx" actors: "T3_ws_xxx" max_accepts: 16 concurrency: 4 })",
        R"(T3_tls_xxx tls { certificate: "/etc/ca.pem" })",
        R"(T3_ws_xxx ws { path: "/" })",
        R"(T3_trojan_xxx trojan { password: "pw" })",
        // QUIC replaces TLS
        R"(T4 chain { actors: "T4_quic_xxx" actors: "T4_trojan_xxx" })",
        R"(T4_quic_xxx quic { address: "192.0.2.1" port: 443 server_name: "q.example" certificate: ")" + a +
            R"(ca.pem" })",
        R"(T4_trojan_xxx trojan { address: "192.0.2.1" port: 443 password: "pw" })",
        // vmess without layers: one outbound under the line's tag
        R"(V1 vmess { address: "192.0.2.2" port: 10086 uuid: "0b8b1c5e-8d1f-4c36-9b4b-4c0f5a1e2d3c" security: "chacha20-ietf-poly1305" })",
        R"(V2 chain { actors: "V2_tls_xxx" actors: "V2_vmess_xxx" })",
        R"(V2_tls_xxx tls { certificate: "/etc/ca.pem" })",
        R"(V2_vmess_xxx vmess { address: "192.0.2.2" port: 10086 uuid: "U" security: "aes-128-gcm" })",
        // no TLS layer: multiplexing runs over plain TCP instead of naming a missing outbound
        R"(V3 chain { actors: "V3_amux_xxx" actors: "V3_vmess_xxx" })",
        R"(V3_amux_xxx amux { address: "192.0.2.2" port: 10086 max_accepts: 8 concurrency: 2 })",
        R"(V3_vmess_xxx vmess { uuid: "U" security: "chacha20-ietf-poly1305" })",
        R"(V4 chain { actors: "V4_quic_xxx" actors: "V4_vmess_xxx" })",
        R"(V4_quic_xxx quic { address: "192.0.2.2" port: 10086 })",
        R"(V4_vmess_xxx vmess { address: "192.0.2.2" port: 10086 uuid: "U" security: "chacha20-ietf-poly1305" })",
        R"(V5 chain { actors: "V5_amux_xxx" actors: "V5_vmess_xxx" })",
        R"(V5_amux_xxx amux { address: "192.0.2.2" port: 10086 actors: "V5_ws_xxx" concurrency: 2 })",
        R"(V5_ws_xxx ws { path: "/" })",
        R"(V5_vmess_xxx vmess { uuid: "U" security: "chacha20-ietf-poly1305" })",
        // vless: always a chain; neither multiplexing nor QUIC; TLS without certificate
        R"(L1 chain { actors: "L1_vless_xxx" })",
        R"(L1_vless_xxx vless { address: "192.0.2.3" port: 443 uuid: "U" })",
        R"(L2 chain { actors: "L2_tls_xxx" actors: "L2_ws_xxx" actors: "L2_vless_xxx" })",
        R"(L2_tls_xxx tls { server_name: "l.example" })",
        R"(L2_ws_xxx ws { path: "/" })",
        R"(L2_vless_xxx vless { address: "192.0.2.3" port: 443 uuid: "U" })",
    };
    auto c = to_internal(conf);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(outbound_lines(*c), want);

    auto c2 = to_internal(with_empty_method);
    ASSERT_TRUE(c2);
    EXPECT_EQ(
        outbound_lines(*c2)[5],
        R"(SS2 shadowsocks { address: "192.0.2.10" port: 8389 method: "chacha20-ietf-poly1305" password: "pw" })");
}

// A vless line's TLS layer takes no certificate: a tls-cert there is dropped with a warning that names
// the line (on standard error, before logging is set up).
TEST(ConfConvert, TlsCertOnAVlessLineIsIgnoredWithAWarning) {
    const struct {
        const char* line;
        std::string warning;  // empty: none
    } rows[] = {
        {"L = vless, 192.0.2.3, 443, username=U, tls=true, tls-cert=/etc/private-ca.pem",
         "ignoring tls-cert on the vless line [L]: "},
        {"L = vless, 192.0.2.3, 443, username=U, ws=true, tls-cert=ca.pem",
         "ignoring tls-cert on the vless line [L]: "},
        {"L = vless, 192.0.2.3, 443, username=U, tls=true", ""},
        {"T = trojan, 192.0.2.1, 443, password=pw, tls-cert=/etc/private-ca.pem", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ::testing::internal::CaptureStderr();
        auto c = to_internal(
            from_lines(split_lines(std::string("[General]\ndns-server = 127.0.0.1\n[Proxy]\n") + r.line + "\n")));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(c) << c.error().message;
        if (r.warning.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind(r.warning, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        for (const auto& line : outbound_lines(*c)) {
            if (line.rfind("L_tls_xxx", 0) == 0) {
                EXPECT_EQ(line.find("certificate"), std::string::npos) << line;
            }
        }
    }
}

TEST(ConfConvert, VlessNeedsServerAndUser) {
    const char* texts[] = {
        "[Proxy]\nd = direct\nl = vless, 192.0.2.3, 443, tls=true\n",
        "[Proxy]\nl = vless, 192.0.2.3, 443\nd = direct\nok = vless, 192.0.2.3, 443, username=U\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto c = to_internal(from_lines(split_lines(std::string("[General]\ndns-server = 127.0.0.1\n") + text)));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "invalid vless outbound settings");
    }
    // A record without address or port (the parser never makes one) fails the same way.
    Config conf;
    conf.general.dns_servers = std::vector<std::string>{"127.0.0.1"};
    Proxy p;
    p.tag = "l";
    p.protocol = "vless";
    p.username = "U";
    conf.proxies.push_back(p);
    auto c = to_internal(conf);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "invalid vless outbound settings");
}

// A name holding a NUL would be cut short by the address parser and the resolver: refused whole.
TEST(ConfConvert, NulInsideAServerOrHostNameFailsTheLoad) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"[Proxy]\nS = socks, 127.0.0.1\0.ok.test, 1080\n"s, "invalid address of proxy S: NUL byte in name"},
        {"[Proxy]\nT = trojan, a\0b, 443, password=pw\n"s, "invalid address of proxy T: NUL byte in name"},
        {"[Host]\nok.test\0.x = 127.0.0.1\n"s, "invalid [Host] name: NUL byte in name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto conf = from_lines(split_lines("[General]\ndns-server = 127.0.0.1\n" + c.text));
        auto r = to_internal(conf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(ConfConvert, Groups) {
    // The group section comes first; group outbounds still follow every proxy outbound.
    const Model c = convert(R"([General]
dns-server = 127.0.0.1
[Proxy Group]
G1 = chain, A, B
G2 = select, A, B
G3 = tryall, A, B
G4 = tryall, A, delay-base=-1
G5 = static, A, B
G6 = static, A, method=random-once
G7 = failover, A, B
G8 = url-test, A, failover=true
G9 = fallback, A
G10 = failover, A, health-check-timeout=x, health-check-delay=99999999999, cache-size=abc, fallback-cache=true, health-check=false, last-resort=B
G11 = failover, A, cache-size=-1, method=x, check-interval=+7
G12 = static, A, fail-timeout=9
G13 = loadbalance, A
G14 = select, Nowhere
[Proxy]
A = direct
B = drop
)");
    const Lines want = {
        R"(A direct)",
        R"(B drop)",
        R"(G1 chain { actors: "A" actors: "B" })",
        R"(G2 select { actors: "A" actors: "B" })",
        R"(G3 tryall { actors: "A" actors: "B" })",
        R"(G4 tryall { actors: "A" delay_base: 4294967295 })",
        R"(G5 static { actors: "A" actors: "B" method: "random" })",
        R"(G6 static { actors: "A" method: "random-once" })",
        R"(G7 failover { actors: "A" actors: "B" fail_timeout: 4 health_check: true check_interval: 300 failover: true cache_size: 256 cache_timeout: 60 health_check_timeout: 5 health_check_delay: 5 })",
        R"(G8 failover { actors: "A" fail_timeout: 4 health_check: true check_interval: 300 cache_size: 256 cache_timeout: 60 health_check_timeout: 5 health_check_delay: 5 })",
        R"(G9 failover { actors: "A" fail_timeout: 4 health_check: true check_interval: 300 failover: true cache_size: 256 cache_timeout: 60 health_check_timeout: 5 health_check_delay: 5 })",
        R"(G10 failover { actors: "A" fail_timeout: 4 check_interval: 300 failover: true fallback_cache: true cache_size: 256 cache_timeout: 60 last_resort: "B" health_check_timeout: 4 health_check_delay: 200 })",
        R"(G11 failover { actors: "A" fail_timeout: 4 health_check: true check_interval: 7 failover: true cache_size: 4294967295 cache_timeout: 60 health_check_timeout: 5 health_check_delay: 5 })",
        R"(G12 static { actors: "A" method: "random" })",
        R"(G14 select { actors: "Nowhere" })",
    };
    EXPECT_EQ(outbound_lines(c), want);
}

// The domain list used by the rule texts below.
constexpr const char* kSiteList = R"(
groups { country_code: "US" domains { type: DOMAIN value: "us.example" } }
groups {
  country_code: "CN"
  domains { type: DOMAIN value: "cn.example" }
  domains { type: REGEX value: "^re" }
  domains { type: FULL value: "www.cn.example" }
  domains { type: PLAIN value: "cnword" attributes { key: "ads" bool_value: true } }
}
)";

TEST(ConfConvert, Rules) {
    config::test::write_site_dat(asset_dir() + "/site.dat", kSiteList);
    const std::string text = R"([General]
dns-server = 127.0.0.1
routing-domain-resolve = true
[Proxy]
p1 = direct
p2 = drop
[Proxy Group]
g1 = select, p1, p2
[Rule]
DOMAIN, full.example, p1
FINAL, p2
DOMAIN-SUFFIX, suffix.example, p1
DOMAIN-KEYWORD, video, p1
DOMAIN-REGEXP, ^ads\., p2
IP-CIDR, 10.0.0.0/8, p1
GEOIP, cn, p1
PORT-RANGE, 443-443, p1
NETWORK, udp, p2
INBOUND-TAG, tun, p1
PROTOCOL, tls, p1
ATTRS, a=1^b=2^c, p1
ATTRS, a=1^a=2, p1
ATTRS, ^ ^ , p1
ATTRS, c, p1
CONDITIONAND, DOMAIN-KEYWORD:video|PORT-RANGE:443-443|NETWORK:tcp, p2
CONDITIONAND, ATTRS:k=v^x=y|IP-CIDR:2001:db8::/32|GEOIP:us, p1
CONDITIONAND, nocolon|UNKNOWN:x|CONDITIONAND:DOMAIN:a|DOMAIN:, p1
CONDITIONAND, | , p1
EXTERNAL, mmdb:us, p1
EXTERNAL, site:cn, p1
EXTERNAL, site:/nonexistent/tarn-list.dat:cn, p2
CONDITIONAND, NETWORK:tcp|EXTERNAL:site:cn, p1
EXTERNAL, geoip:cn, p1
MATCH, x, p1
FINAL, g1
FINAL, nothing
)";
    ::testing::internal::CaptureStdout();
    const Model c = convert(text);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const std::string site = asset_dir() + "/site.dat";
    const std::string geo = asset_dir() + "/geo.mmdb";
    const std::string cn_domains =
        R"(domains { field_type: DOMAIN value: "cn.example" } domains { field_type: FULL value: "www.cn.example" } domains { value: "cnword" })";
    const Lines want = {
        R"({ target_tag: "p1" domains { field_type: FULL value: "full.example" } })",
        R"({ target_tag: "p1" domains { field_type: DOMAIN value: "suffix.example" } })",
        R"({ target_tag: "p1" domains { value: "video" } })",
        R"({ target_tag: "p2" domains { field_type: REGEXP value: "^ads\\." } })",
        R"({ target_tag: "p1" ip_cidrs: "10.0.0.0/8" })",
        R"({ target_tag: "p1" mmdbs { file: ")" + geo + R"(" country_code: "cn" } })",
        R"({ target_tag: "p1" port_ranges: "443-443" })",
        R"({ target_tag: "p2" networks: "udp" })",
        R"({ target_tag: "p1" inbound_tags: "tun" })",
        R"({ target_tag: "p1" protocols: "tls" })",
        R"({ target_tag: "p1" attrs { key: "a" value: "1" } attrs { key: "b" value: "2" } })",
        R"({ target_tag: "p1" attrs { key: "a" value: "2" } })",
        R"({ target_tag: "p1" })",
        R"({ target_tag: "p2" domains { value: "video" } port_ranges: "443-443" networks: "tcp" })",
        // each part is cut at its first ':' only: the IPv6 range stays whole
        R"({ target_tag: "p1" ip_cidrs: "2001:db8::/32" mmdbs { file: ")" + geo +
            R"(" country_code: "us" } attrs { key: "k" value: "v" } attrs { key: "x" value: "y" } })",
        R"({ target_tag: "p1" })",
        R"({ target_tag: "p1" mmdbs { file: ")" + geo + R"(" country_code: "us" } })",
        R"({ target_tag: "p1" )" + cn_domains + " }",
        R"({ target_tag: "p2" })",
        R"({ target_tag: "p1" )" + cn_domains + R"( networks: "tcp" })",
        R"({ target_tag: "p1" })",
    };
    EXPECT_EQ(rule_lines(c), want);
    EXPECT_TRUE(c.router().domain_resolve());

    // FINAL p2, then FINAL g1; FINAL of an absent tag changes nothing.
    EXPECT_EQ(outbound_lines(c), (Lines{R"(g1 select { actors: "p1" actors: "p2" })", "p2 drop", "p1 direct"}));

    EXPECT_EQ(printed, "loaded 3 domain rules from [" + site + "] for tag [cn]\n" +
                           "load external rule failed: No such file or directory (os error 2)\n" +
                           "loaded 3 domain rules from [" + site + "] for tag [cn]\n");
}

TEST(ConfConvert, FinalTakesTheLastOutboundOfItsTag) {
    const std::string text = "[General]\ndns-server = 127.0.0.1\n[Proxy]\np = direct\nq = direct\np = drop\n[Rule]\n";
    // The first FINAL moves "p drop" (the last p); the second then finds "p direct" last.
    const Model once = convert(text + "FINAL, p\n");
    EXPECT_EQ(outbound_lines(once), (Lines{"p drop", "p direct", "q direct"}));
    const Model twice = convert(text + "FINAL, p\nFINAL, p\n");
    EXPECT_EQ(outbound_lines(twice), (Lines{"p direct", "p drop", "q direct"}));
    EXPECT_TRUE(twice.router().rules().empty());
}

TEST(ConfConvert, GeneralSection) {
    struct Case {
        const char* name;
        std::string general;  // lines of [General], after "dns-server = 127.0.0.1"
        std::string log;      // the Log message
        Lines inbounds;
    };
    const Case cases[] = {
        {"defaults", "", "{ }", {}},
        {"loglevel warn", "loglevel = warn", "{ level: WARN }", {}},
        {"loglevel other case", "loglevel = Info", "{ level: WARN }", {}},
        {"loglevel empty", "loglevel =", "{ level: WARN }", {}},
        {"loglevel trace", "loglevel = trace", "{ level: TRACE }", {}},
        {"loglevel debug", "loglevel = debug", "{ level: DEBUG }", {}},
        {"loglevel info", "loglevel = info", "{ }", {}},
        {"loglevel error", "loglevel = error", "{ level: ERROR }", {}},
        {"logoutput console", "logoutput = console", "{ }", {}},
        {"logoutput Console", "logoutput = Console", R"({ output: FILE output_file: "Console" })", {}},
        {"logoutput path", "logoutput = /var/log/tarn.log", R"({ output: FILE output_file: "/var/log/tarn.log" })", {}},
        {"http interface alone", "http-interface = 127.0.0.1", "{ }", {}},
        {"http port alone", "http-port = 8080", "{ }", {}},
        {"http before socks",
         "socks-interface = 127.0.0.1\nsocks-port = 1080\ninterface = 127.0.0.2\nport = 8080",
         "{ }",
         {"http http 127.0.0.2:8080", "socks socks 127.0.0.1:1080"}},
        {"tun fd wins over auto", "tun = auto\ntun-fd = 5", "{ }", {"tun tun :0 { fd: 5 }"}},
        {"tun auto",
         "tun = auto\nalways-real-ip = a.example, b.example\nalways-fake-ip = c.example",
         "{ }",
         {R"(tun tun :0 { fd: -1 fake_dns_exclude: "a.example" fake_dns_exclude: "b.example" fake_dns_include: "c.example" auto: true })"}},
        {"tun five values",
         "tun = utun7, 10.0.0.2, 255.255.255.0, 10.0.0.1, x\nalways-real-ip = a.example",
         "{ }",
         {R"(tun tun :0 { fd: -1 name: "utun7" address: "10.0.0.2" gateway: "10.0.0.1" netmask: "255.255.255.0" mtu: 1500 fake_dns_exclude: "a.example" })"}},
        {"tun five values with mtu",
         "tun = utun7, 10.0.0.2, 255.255.255.0, 10.0.0.1, 1400\ntun = manual",
         "{ }",
         {R"(tun tun :0 { fd: -1 name: "utun7" address: "10.0.0.2" gateway: "10.0.0.1" netmask: "255.255.255.0" mtu: 1400 })"}},
        {"tun fd with lists",
         "tun-fd = 7\nalways-fake-ip = c.example",
         "{ }",
         {R"(tun tun :0 { fd: 7 fake_dns_include: "c.example" })"}},
        // One word other than "auto" and nothing to open or set up: no TUN inbound.
        {"tun one other word", "tun = manual\nalways-real-ip = a.example", "{ }", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Model c = convert("[General]\ndns-server = 127.0.0.1\n" + tc.general + "\n");
        EXPECT_EQ(body(c.log()), tc.log);
        EXPECT_EQ(inbound_lines(c), tc.inbounds);
        EXPECT_EQ(body(c.dns()), R"({ servers: "127.0.0.1" })");
        EXPECT_FALSE(c.router().domain_resolve());
        EXPECT_TRUE(c.has_router());
        EXPECT_FALSE(c.has_api());
    }
}

TEST(ConfConvert, DnsApiAndHosts) {
    const Model c = convert(R"([General]
dns-server = 127.0.0.1, 127.0.0.2
api-interface = 127.0.0.1
api-port = 9090
dns-interface = lo
routing-domain-resolve = True
[Host]
a.example = 192.0.2.1, , 198.51.100.2
b.example = 192.0.2.9
)");
    ASSERT_EQ(c.dns().servers_size(), 2);
    EXPECT_EQ(c.dns().servers(0), "127.0.0.1");
    EXPECT_EQ(c.dns().servers(1), "127.0.0.2");
    ASSERT_EQ(c.dns().hosts_size(), 2);
    EXPECT_EQ(body(c.dns().hosts().at("a.example")), R"({ values: "192.0.2.1" values: "" values: "198.51.100.2" })");
    EXPECT_EQ(body(c.dns().hosts().at("b.example")), R"({ values: "192.0.2.9" })");
    EXPECT_FALSE(c.has_api());
    EXPECT_FALSE(c.router().domain_resolve());
}

TEST(ConfConvert, NoDnsServerGivesOneDefault) {
    // The default resolver is only named here, never contacted.
    for (const char* text : {"[Proxy]\nd = direct\n", "[General]\ndns-server = , ,\n"}) {
        SCOPED_TRACE(text);
        const Model c = convert(text);
        ASSERT_EQ(c.dns().servers_size(), 1);
        in_addr addr{};
        EXPECT_EQ(::inet_pton(AF_INET, c.dns().servers(0).c_str(), &addr), 1) << c.dns().servers(0);
    }
}

// Runs under its own ctest entry with LOG_LEVEL=error and LOG_FILE_OUT set.
TEST(ConvertLogOptions, OptionsOverrideTheConf) {
    if (option::LOG_LEVEL() != "error") GTEST_SKIP() << "runs under its own ctest entry";
    const Model c = convert("[General]\ndns-server = 127.0.0.1\nloglevel = trace\nlogoutput = console\n");
    EXPECT_EQ(c.log().level(), Log::ERROR);
    EXPECT_EQ(c.log().output(), Log::FILE);
    EXPECT_EQ(c.log().output_file(), option::LOG_FILE_OUT());
}

// Runs under its own ctest entry with LOG_LEVEL=DEBUG: only the lower-case words count.
TEST(ConvertLogOptions, UpperCaseLevelIsIgnored) {
    if (option::LOG_LEVEL() != "DEBUG") GTEST_SKIP() << "runs under its own ctest entry";
    const Model c = convert("[General]\ndns-server = 127.0.0.1\nloglevel = trace\n");
    EXPECT_EQ(c.log().level(), Log::TRACE);
    EXPECT_EQ(c.log().output(), Log::CONSOLE);
}

// The whole loader on plain files: CR LF and LF give the same model.
TEST(ConfConvert, FromFilePlain) {
    if (option::IS_ENCRYPT_CONF()) GTEST_SKIP() << "needs IS_ENCRYPT_CONF=false";
    const std::string text =
        "[General]\ndns-server = 127.0.0.1\nloglevel = debug\n[Proxy]\nt = trojan, 192.0.2.1, 443\n";
    std::string crlf;
    for (char ch : text) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    tarn::test::TempDir dir;
    tarn::test::write_file(dir.file("lf.conf"), text);
    tarn::test::write_file(dir.file("crlf.conf"), crlf);
    auto a = from_file(dir.file("lf.conf"));
    auto b = from_file(dir.file("crlf.conf"));
    auto s = from_string(crlf);
    ASSERT_TRUE(a && b && s);
    EXPECT_EQ(a->DebugString(), b->DebugString());
    EXPECT_EQ(a->DebugString(), s->DebugString());
    EXPECT_EQ(a->log().level(), Log::DEBUG);
    EXPECT_EQ(a->outbounds_size(), 3);

    tarn::test::write_file(dir.file("bad.conf"), text + "[Proxy]\nl = vless, 192.0.2.3, 443\n");
    auto bad = from_file(dir.file("bad.conf"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid vless outbound settings");
}

}  // namespace
}  // namespace tarn::config::conf
