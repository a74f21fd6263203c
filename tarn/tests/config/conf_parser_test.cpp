/*
 * Tests from_lines, which turns split lines into Config sections. A line counts only after a
 * matching [Section] header, and blocks of the same section are merged. Each [General] key is
 * checked into an optional, and a bad value clears it. [Proxy], [Proxy Group], [Rule] and [Host]
 * lines are split on commas and get defaults. [Env] is written to the process environment before
 * the TUN_FD and TUN_AUTO overrides read it. The fixture clears those two variables around every
 * test, because every parse reads them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "config/conf/config.hpp"
#include "option/env.hpp"
#include "option/option.hpp"

namespace tarn::config::conf {
namespace {

// Goes straight from text to lines to Config, with no file, extension check or decryption step.
Config parse(std::string_view text) {
    return from_lines(split_lines(text));
}

using StrList = std::vector<std::string>;

// TUN_FD and TUN_AUTO are read at every parse: keep them out of the cases that do not set them.
class ConfParser : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Static so TunOverrides can also reset the variables between its table rows.
    static void clear() {
        option::env_unset("TUN_FD");
        option::env_unset("TUN_AUTO");
    }
};

struct LineCase {
    const char* name;
    const char* text;
    std::function<void(const Config&)> check;
};

// True only when every General field listed here is absent.
bool general_is_empty(const General& g) {
    return !g.tun && !g.tun_fd && !g.tun_auto && !g.loglevel && !g.logoutput && !g.dns_servers && !g.dns_interface &&
           !g.always_real_ip && !g.always_fake_ip && !g.routing_domain_resolve && !g.http_interface && !g.http_port &&
           !g.socks_interface && !g.socks_port && !g.api_interface && !g.api_port;
}

// Built once, on the first call, as a function-local static. The checks capture nothing.
const std::vector<LineCase>& line_cases() {
    // The first # on a line starts a comment that ends at the next * (the * is kept) or at the
    // line end. So "debug # note" gives "debug", and "b #x* c #y" gives "b * c #y", with the later
    // # kept. A header counts only as [Name] with the exact, case-sensitive name. Blanks right
    // after [ are dropped, but a blank before ] makes a different section, so "[  General]" counts
    // while "[General ]" and "[ General ]" do not.
    static const std::vector<LineCase> cases = {
        // ---- comments and headers ----
        {"no header reads nothing", "loglevel = debug\np = direct\n",
         [](const Config& c) {
             // Lines before any header fall into the unnamed section, which no part reads, so
             // everything stays empty.
             EXPECT_TRUE(general_is_empty(c.general));
             EXPECT_TRUE(c.proxies.empty());
             EXPECT_TRUE(c.hosts.empty());
         }},
        {"comment cuts a value", "[General]\nloglevel = debug # note",
         [](const Config& c) { EXPECT_EQ(c.general.loglevel, "debug"); }},
        {"comment runs to the next star", "[General]\nloglevel = b #x* c #y",
         [](const Config& c) { EXPECT_EQ(c.general.loglevel, "b * c #y"); }},
        {"commented header is no header", "[General]\n# [Proxy]\nloglevel = info",
         [](const Config& c) { EXPECT_EQ(c.general.loglevel, "info"); }},
        {"header with a comment", "[Proxy] # main\np = direct",
         [](const Config& c) { ASSERT_EQ(c.proxies.size(), 1u); }},
        {"blank inside both brackets is another section", "[ General ]\nloglevel = debug",
         [](const Config& c) { EXPECT_FALSE(c.general.loglevel); }},
        {"blank before ] is another section", "[General ]\nloglevel = debug",
         [](const Config& c) { EXPECT_FALSE(c.general.loglevel); }},
        {"blanks after [ are dropped", "[  General]\nloglevel = debug",
         [](const Config& c) { EXPECT_EQ(c.general.loglevel, "debug"); }},
        {"section names are case-sensitive", "[general]\nloglevel = debug",
         [](const Config& c) { EXPECT_FALSE(c.general.loglevel); }},
        {"unicode white space is trimmed", "[General]\n\u3000loglevel\u00a0=\u2003debug\u0085",
         [](const Config& c) { EXPECT_EQ(c.general.loglevel, "debug"); }},
        {"blocks of one section are read together", "[Proxy]\na = direct\n[Rule]\nFINAL, a\n[Proxy]\nb = reject",
         [](const Config& c) {
             // Both [Proxy] blocks are gathered in file order, even with a [Rule] block between
             // them.
             ASSERT_EQ(c.proxies.size(), 2u);
             EXPECT_EQ(c.proxies[0].tag, "a");
             EXPECT_EQ(c.proxies[1].tag, "b");
             EXPECT_EQ(c.rules.size(), 1u);
         }},
        // ---- [General] ----
        {"tun auto", "[General]\ntun = auto", [](const Config& c) { EXPECT_EQ(c.general.tun_auto, true); }},
        {"tun AUTO is another word", "[General]\ntun = AUTO",
         [](const Config& c) {
             // A one-word value sets tun_auto to whether the word is exactly "auto". So "AUTO"
             // gives false, not absent, and leaves tun empty.
             EXPECT_EQ(c.general.tun_auto, false);
             EXPECT_FALSE(c.general.tun);
         }},
        {"tun five values", "[General]\ntun = utun5, 198.18.0.1, 255.255.255.0, 198.18.0.2, 1400",
         [](const Config& c) {
             // Five comma-separated fields fill name, address, netmask, gateway and mtu in that
             // order. tun_auto is then left unset.
             ASSERT_TRUE(c.general.tun);
             EXPECT_EQ(c.general.tun->name, "utun5");
             EXPECT_EQ(c.general.tun->address, "198.18.0.1");
             EXPECT_EQ(c.general.tun->netmask, "255.255.255.0");
             EXPECT_EQ(c.general.tun->gateway, "198.18.0.2");
             EXPECT_EQ(c.general.tun->mtu, 1400);
             EXPECT_FALSE(c.general.tun_auto);
         }},
        {"tun with a bad mtu keeps the texts", "[General]\ntun = utun5, 198.18.0.1, 255.255.255.0, 198.18.0.2, big",
         [](const Config& c) {
             ASSERT_TRUE(c.general.tun);
             EXPECT_EQ(c.general.tun->gateway, "198.18.0.2");
             // A bad mtu leaves only mtu empty; the four text fields are still stored.
             EXPECT_FALSE(c.general.tun->mtu);
         }},
        {"tun with two values changes nothing", "[General]\ntun = auto\ntun = a, b",
         [](const Config& c) {
             // A list of two fields matches neither form and changes nothing, so the earlier
             // "auto" stands.
             EXPECT_EQ(c.general.tun_auto, true);
             EXPECT_FALSE(c.general.tun);
         }},
        {"tun-fd", "[General]\ntun-fd = -7", [](const Config& c) { EXPECT_EQ(c.general.tun_fd, -7); }},
        {"tun-fd out of range", "[General]\ntun-fd = 2147483648",
         [](const Config& c) { EXPECT_FALSE(c.general.tun_fd); }},
        {"http-port 70000", "[General]\nhttp-port = 70000", [](const Config& c) { EXPECT_FALSE(c.general.http_port); }},
        {"http-port -1", "[General]\nhttp-port = -1", [](const Config& c) { EXPECT_FALSE(c.general.http_port); }},
        {"http-port empty", "[General]\nhttp-port =", [](const Config& c) { EXPECT_FALSE(c.general.http_port); }},
        {"port with plus sign", "[General]\nport = +8080",
         [](const Config& c) { EXPECT_EQ(c.general.http_port, 8080); }},
        {"a bad port clears a good one", "[General]\nhttp-port = 1080\nhttp-port = x",
         [](const Config& c) { EXPECT_FALSE(c.general.http_port); }},
        {"interface synonym", "[General]\ninterface = 127.0.0.1\nhttp-port = 1087",
         [](const Config& c) {
             // "interface" and "port" stand for http-interface and http-port. A port is absent
             // when it is out of 0..65535, negative, empty or not a number. A later bad value
             // clears an earlier good one. tun-fd takes any int32, for example -7, but 2147483648
             // leaves it absent.
             EXPECT_EQ(c.general.http_interface, "127.0.0.1");
             EXPECT_EQ(c.general.http_port, 1087);
         }},
        {"empty loglevel", "[General]\nloglevel =", [](const Config& c) { EXPECT_EQ(c.general.loglevel, ""); }},
        {"empty logoutput", "[General]\nlogoutput =", [](const Config& c) { EXPECT_EQ(c.general.logoutput, ""); }},
        {"empty dns-interface",
         "[General]\ndns-interface =", [](const Config& c) { EXPECT_FALSE(c.general.dns_interface); }},
        {"routing-domain-resolve True", "[General]\nrouting-domain-resolve = True",
         [](const Config& c) { EXPECT_EQ(c.general.routing_domain_resolve, false); }},
        {"routing-domain-resolve true", "[General]\nrouting-domain-resolve = true",
         [](const Config& c) { EXPECT_EQ(c.general.routing_domain_resolve, true); }},
        {"lists", "[General]\ndns-server = 1.1.1.1, ,8.8.8.8\nalways-real-ip = a.example\nalways-fake-ip = ,",
         [](const Config& c) {
             // An empty loglevel or logoutput is kept as an empty string, while an empty
             // dns-interface is absent. routing-domain-resolve is true only for the exact word
             // "true", so "True" gives false. In lists, empty items between commas are dropped,
             // and a list left with no items is absent rather than empty.
             EXPECT_EQ(c.general.dns_servers, (StrList{"1.1.1.1", "8.8.8.8"}));
             EXPECT_EQ(c.general.always_real_ip, (StrList{"a.example"}));
             EXPECT_FALSE(c.general.always_fake_ip);
         }},
        {"socks and api keys",
         "[General]\nsocks-interface = 0.0.0.0\nsocks-port = 1080\napi-interface = 127.0.0.1\napi-port = 9090",
         [](const Config& c) {
             // A General value that holds another = makes the whole line be passed over. Keys
             // match case-sensitively, so "LogLevel" sets nothing.
             EXPECT_EQ(c.general.socks_interface, "0.0.0.0");
             EXPECT_EQ(c.general.socks_port, 1080);
             EXPECT_EQ(c.general.api_interface, "127.0.0.1");
             EXPECT_EQ(c.general.api_port, 9090);
         }},
        {"value with = is passed over", "[General]\nloglevel = a = b",
         [](const Config& c) { EXPECT_FALSE(c.general.loglevel); }},
        {"keys are case-sensitive", "[General]\nLogLevel = debug",
         [](const Config& c) { EXPECT_FALSE(c.general.loglevel); }},
        // ---- [Proxy] ----
        {"ss", "[Proxy]\np = ss, 192.0.2.10, 8388",
         [](const Config& c) {
             // A proxy line is "tag = protocol, address, port, settings". "ss" is renamed, and any
             // setting not given gets a default: the encrypt method, the unspecified bind address
             // as interface, amux_max 8 and amux_con 2. A missing port, or one above 65535, drops
             // the whole line.
             ASSERT_EQ(c.proxies.size(), 1u);
             const Proxy& p = c.proxies[0];
             EXPECT_EQ(p.tag, "p");
             EXPECT_EQ(p.protocol, "shadowsocks");
             EXPECT_EQ(p.address, "192.0.2.10");
             EXPECT_EQ(p.port, 8388);
             EXPECT_EQ(p.encrypt_method, "chacha20-ietf-poly1305");
             EXPECT_EQ(p.interface, option::UNSPECIFIED_BIND_ADDR().address().to_string());
             EXPECT_EQ(p.amux_max, 8);
             EXPECT_EQ(p.amux_con, 2);
             EXPECT_FALSE(p.ws || p.tls || p.amux || p.quic);
         }},
        {"no port", "[Proxy]\np = ss, 192.0.2.10", [](const Config& c) { EXPECT_TRUE(c.proxies.empty()); }},
        {"port out of range", "[Proxy]\np = ss, 192.0.2.10, 99999",
         [](const Config& c) { EXPECT_TRUE(c.proxies.empty()); }},
        {"reject", "[Proxy]\nr = reject",
         [](const Config& c) {
             // "reject" becomes "drop" and needs neither an address nor a port.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_EQ(c.proxies[0].protocol, "drop");
             EXPECT_FALSE(c.proxies[0].address);
             EXPECT_FALSE(c.proxies[0].port);
         }},
        {"direct with interface", "[Proxy]\nd = direct, interface=en0",
         [](const Config& c) {
             // "direct" has no address or port, so its settings begin right after the protocol
             // word.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_EQ(c.proxies[0].protocol, "direct");
             EXPECT_EQ(c.proxies[0].interface, "en0");
         }},
        {"tls yes is false", "[Proxy]\np = vmess, 192.0.2.10, 443, tls=yes",
         [](const Config& c) {
             // A flag turns on only for the exact word "true"; "yes" leaves tls off.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_FALSE(c.proxies[0].tls);
         }},
        {"amux-max abc", "[Proxy]\np = vmess, 192.0.2.10, 443, amux-max=abc",
         [](const Config& c) {
             // A setting that is not a number leaves amux_max absent rather than at its default of
             // 8.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_FALSE(c.proxies[0].amux_max);
         }},
        {"amux-max -3", "[Proxy]\np = vmess, 192.0.2.10, 443, amux-max=-3",
         [](const Config& c) {
             // Negative numbers are taken as they are.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_EQ(c.proxies[0].amux_max, -3);
         }},
        {"empty setting is no setting", "[Proxy]\np = vmess, 192.0.2.10, 443, sni=",
         [](const Config& c) {
             // "sni=" with nothing after it is ignored. An empty tag or a line with no = drops the
             // proxy.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_FALSE(c.proxies[0].sni);
         }},
        {"empty tag", "[Proxy]\n= direct", [](const Config& c) { EXPECT_TRUE(c.proxies.empty()); }},
        {"no =", "[Proxy]\np direct", [](const Config& c) { EXPECT_TRUE(c.proxies.empty()); }},
        {"all settings, later ones win",
         "[Proxy]\nt = trojan, h.example, 443, password=pw, sni=s.example, ws=true, tls=true, amux=true, "
         "quic=true, ws-path=/p, ws-host=w.example, username=u, tls-cert=ca.pem, amux-max=+4, amux-con=3, "
         "encrypt-method=aes-128-gcm, sni=t.example, unknown=1",
         [](const Config& c) {
             // Settings apply left to right, so the second sni wins. "+4" reads as 4, and an
             // unknown key is ignored.
             ASSERT_EQ(c.proxies.size(), 1u);
             const Proxy& p = c.proxies[0];
             EXPECT_EQ(p.protocol, "trojan");
             EXPECT_EQ(p.address, "h.example");
             EXPECT_EQ(p.port, 443);
             EXPECT_EQ(p.password, "pw");
             EXPECT_EQ(p.sni, "t.example");
             EXPECT_TRUE(p.ws && p.tls && p.amux && p.quic);
             EXPECT_EQ(p.ws_path, "/p");
             EXPECT_EQ(p.ws_host, "w.example");
             EXPECT_EQ(p.username, "u");
             EXPECT_EQ(p.tls_cert, "ca.pem");
             EXPECT_EQ(p.amux_max, 4);
             EXPECT_EQ(p.amux_con, 3);
             EXPECT_EQ(p.encrypt_method, "aes-128-gcm");
         }},
        {"a # cuts a password", "[Proxy]\np = ss, 192.0.2.10, 8388, password=ab#cd",
         [](const Config& c) {
             // The comment rule applies inside values too, so "ab#cd" is stored as "ab".
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_EQ(c.proxies[0].password, "ab");
         }},
        {"unknown protocol word is kept", "[Proxy]\nx = http, 192.0.2.1, 80",
         [](const Config& c) {
             // Protocol words other than those renamed above are kept as written.
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_EQ(c.proxies[0].protocol, "http");
         }},
        // ---- [Proxy Group] ----
        {"url-test", "[Proxy Group]\ng = url-test, a, b, failover=true",
         [](const Config& c) {
             // url-test and fallback both become "failover", and the line's failover setting does
             // not end up on. Fields without = are the actors. A group needs at least one actor,
             // so "select" alone or "select, method=x" is dropped.
             ASSERT_EQ(c.proxy_groups.size(), 1u);
             const ProxyGroup& g = c.proxy_groups[0];
             EXPECT_EQ(g.protocol, "failover");
             EXPECT_EQ(g.actors, (StrList{"a", "b"}));
             EXPECT_FALSE(g.failover);
         }},
        {"fallback", "[Proxy Group]\ng = fallback, a, failover=false",
         [](const Config& c) {
             ASSERT_EQ(c.proxy_groups.size(), 1u);
             EXPECT_EQ(c.proxy_groups[0].protocol, "failover");
             EXPECT_FALSE(c.proxy_groups[0].failover);
         }},
        {"kind only", "[Proxy Group]\ng = select", [](const Config& c) { EXPECT_TRUE(c.proxy_groups.empty()); }},
        {"no actor", "[Proxy Group]\ng = select, method=x",
         [](const Config& c) { EXPECT_TRUE(c.proxy_groups.empty()); }},
        {"group defaults", "[Proxy Group]\ng = static, a",
         [](const Config& c) {
             // The defaults for a group line that gives only its kind and actors. health_check and
             // failover start on, fallback_cache does not, and there is no last_resort.
             ASSERT_EQ(c.proxy_groups.size(), 1u);
             const ProxyGroup& g = c.proxy_groups[0];
             EXPECT_EQ(g.protocol, "static");
             EXPECT_EQ(g.method, "random");
             EXPECT_EQ(g.check_interval, 300);
             EXPECT_EQ(g.fail_timeout, 4);
             EXPECT_EQ(g.cache_size, 256);
             EXPECT_EQ(g.cache_timeout, 60);
             EXPECT_EQ(g.health_check_timeout, 5);
             EXPECT_EQ(g.health_check_delay, 5);
             EXPECT_EQ(g.delay_base, 0);
             EXPECT_TRUE(g.health_check);
             EXPECT_TRUE(g.failover);
             EXPECT_FALSE(g.fallback_cache);
             EXPECT_FALSE(g.last_resort);
         }},
        {"group settings",
         "[Proxy Group]\ng = failover, a, b, method=m, last-resort=z, health-check=false, "
         "fallback-cache=true, check-interval=10, fail-timeout=x, cache-size=-1, cache-timeout=7, "
         "health-check-timeout=2, health-check-delay=99999999999, delay-base=+3, c",
         [](const Config& c) {
             // Actors may come after settings, so "c" at the end is kept. A non-number such as
             // fail-timeout=x, or one beyond int32 such as 99999999999, leaves that field absent.
             // Signs and negatives are accepted.
             ASSERT_EQ(c.proxy_groups.size(), 1u);
             const ProxyGroup& g = c.proxy_groups[0];
             EXPECT_EQ(g.actors, (StrList{"a", "b", "c"}));
             EXPECT_EQ(g.method, "m");
             EXPECT_EQ(g.last_resort, "z");
             EXPECT_FALSE(g.health_check);
             EXPECT_TRUE(g.fallback_cache);
             EXPECT_EQ(g.check_interval, 10);
             EXPECT_FALSE(g.fail_timeout);
             EXPECT_EQ(g.cache_size, -1);
             EXPECT_EQ(g.cache_timeout, 7);
             EXPECT_EQ(g.health_check_timeout, 2);
             EXPECT_FALSE(g.health_check_delay);
             EXPECT_EQ(g.delay_base, 3);
         }},
        // ---- [Rule] ----
        {"FINAL", "[Rule]\nFINAL, proxy, extra",
         [](const Config& c) {
             // FINAL takes its target from the second field and ignores the rest.
             ASSERT_EQ(c.rules.size(), 1u);
             EXPECT_EQ(c.rules[0].type_field, "FINAL");
             EXPECT_FALSE(c.rules[0].filter);
             EXPECT_EQ(c.rules[0].target, "proxy");
         }},
        {"unknown keyword has no filter", "[Rule]\nMATCH, x, proxy",
         [](const Config& c) {
             // An unknown keyword is kept as type_field and gets no filter. Its target still comes
             // from the third field, unlike FINAL. A rule with too few fields, such as "DOMAIN,
             // host.example" or a bare "FINAL", is dropped.
             ASSERT_EQ(c.rules.size(), 1u);
             EXPECT_EQ(c.rules[0].type_field, "MATCH");
             EXPECT_FALSE(c.rules[0].filter);
             EXPECT_EQ(c.rules[0].target, "proxy");
         }},
        {"two pieces", "[Rule]\nDOMAIN, host.example\nFINAL", [](const Config& c) { EXPECT_TRUE(c.rules.empty()); }},
        {"extra pieces ignored", "[Rule]\nDOMAIN-SUFFIX, host.example, proxy, extra",
         [](const Config& c) {
             // Fields after the target are ignored.
             ASSERT_EQ(c.rules.size(), 1u);
             EXPECT_EQ(c.rules[0].filter, "host.example");
             EXPECT_EQ(c.rules[0].target, "proxy");
         }},
        {"every filter keyword",
         "[Rule]\nDOMAIN,a,t\nDOMAIN-SUFFIX,a,t\nDOMAIN-KEYWORD,a,t\nDOMAIN-REGEXP,a,t\nIP-CIDR,a,t\nGEOIP,a,t\n"
         "EXTERNAL,a,t\nPORT-RANGE,a,t\nNETWORK,a,t\nINBOUND-TAG,a,t\nPROTOCOL,a,t\nATTRS,a,t\nCONDITIONAND,a,t\n"
         "domain,a,t",
         [](const Config& c) {
             // The 13 upper-case keywords take their filter from the second field. The match is
             // case-sensitive, so "domain" is an unknown keyword with no filter.
             ASSERT_EQ(c.rules.size(), 14u);
             for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(c.rules[i].filter, "a") << c.rules[i].type_field;
             EXPECT_FALSE(c.rules[13].filter);
         }},
        // ---- [Host] ----
        {"host with an empty address", "[Host]\nhost.example = 192.0.2.1, , 198.51.100.2",
         [](const Config& c) {
             // Unlike General lists, host addresses keep empty items between commas.
             ASSERT_EQ(c.hosts.count("host.example"), 1u);
             EXPECT_EQ(c.hosts.at("host.example"), (StrList{"192.0.2.1", "", "198.51.100.2"}));
         }},
        {"a later host line replaces", "[Host]\nh = 192.0.2.1\nh = 192.0.2.2\nbad line\nx = a = b",
         [](const Config& c) {
             // A later line for the same host replaces the earlier one. Lines with no = or with
             // two are ignored.
             ASSERT_EQ(c.hosts.size(), 1u);
             EXPECT_EQ(c.hosts.at("h"), (StrList{"192.0.2.2"}));
         }},
    };
    return cases;
}

// Each case parses its own text. Only the environment could carry state between cases, and these
// cases set nothing in it.
TEST_F(ConfParser, LineCases) {
    for (const auto& tc : line_cases()) {
        SCOPED_TRACE(tc.name);
        tc.check(parse(tc.text));
    }
}

// A failed line does not end the [General] block, so the line after it is still read.
TEST_F(ConfParser, ReadFailuresArePassedOver) {
    Lines lines{std::string("[General]"), std::nullopt, std::string("loglevel = warn")};
    EXPECT_EQ(from_lines(std::move(lines)).general.loglevel, "warn");
}

TEST_F(ConfParser, GetLinesBySection) {
    // Section lines come back trimmed, with blank and comment-only lines dropped. Both [Rule]
    // blocks are merged. The "" section holds the lines before the first header.
    auto lines = split_lines("a\n[Rule]\n  x , y  \n\n# only a comment\n[Other]\nz\n[Rule]\nw");
    EXPECT_EQ(get_lines_by_section("Rule", lines), (StrList{"x , y", "w"}));
    EXPECT_EQ(get_lines_by_section("", lines), (StrList{"a"}));
}

TEST_F(ConfParser, SplitTrimmedAndNumbers) {
    // Empty items are dropped, and nullopt is returned when no item is left.
    EXPECT_EQ(split_trimmed(" a ,, b ", ','), (StrList{"a", "b"}));
    EXPECT_FALSE(split_trimmed(" , ,", ','));
    EXPECT_FALSE(split_trimmed("", ','));
    // parse_port takes only decimal digits with an optional +, in the range 0..65535. Blanks, hex,
    // exponents and a sign with no digits all fail.
    EXPECT_EQ(parse_port("65535"), 65535);
    EXPECT_EQ(parse_port("+0"), 0);
    for (const char* bad : {"65536", "-1", "", "+", " 1", "1 ", "0x10", "1e3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_port(bad));
    }
    // parse_int covers exactly the int32 range.
    EXPECT_EQ(parse_int("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_int("+2147483647"), INT32_MAX);
    EXPECT_FALSE(parse_int("2147483648"));
    EXPECT_FALSE(parse_int("-"));
}

TEST_F(ConfParser, EnvSectionIsAppliedFirst) {
    // The pid suffix keeps the variable from clashing with a real one or with another test
    // process.
    const std::string name = "TARN_CONF_TEST_" + std::to_string(::getpid());
    // [Env] is written after [General] here and is still applied first. "B = C" holds a second =
    // and is refused, and " = empty" has no name.
    const std::string text = "[General]\ntun = auto\n[Env]\n" + name + " = v1\nTUN_FD = 9\nTUN_AUTO = TRUE\n" + name +
                             "_BAD = B = C\n = empty\n";
    Config c = parse(text);
    EXPECT_EQ(option::env_get(name), "v1");
    EXPECT_FALSE(option::env_get(name + "_BAD"));
    // The [Env] values reach the overrides of the same parse.
    EXPECT_EQ(c.general.tun_fd, 9);
    EXPECT_EQ(c.general.tun_auto, true);
    // The process environment outlives the test, so the variable set by [Env] is removed here.
    option::env_unset(name);
}

TEST_F(ConfParser, TunOverrides) {
    struct Case {
        const char* tun_fd;    // nullptr: unset
        const char* tun_auto;  // nullptr: unset
        const char* text;
        // Expected tun_fd and tun_auto after the overrides; nullopt means absent.
        std::optional<std::int32_t> fd;
        std::optional<bool> automatic;
    };
    // A TUN_FD that is an int32 replaces the conf value. An empty value or one that is not a
    // number keeps the conf value, and 4294967296 leaves tun_fd absent. TUN_AUTO sets true for any
    // case of "true". Any other word keeps what the conf gave, so "false" with "tun = auto" is
    // still true.
    const Case cases[] = {
        {"5", nullptr, "[General]\ntun-fd = 3", 5, std::nullopt},
        {"abc", nullptr, "[General]\ntun-fd = 3", 3, std::nullopt},  // not a number: the conf value stays
        {"", nullptr, "[General]\ntun-fd = 3", 3, std::nullopt},
        {"4294967296", nullptr, "", std::nullopt, std::nullopt},
        {nullptr, "True", "", std::nullopt, true},
        {nullptr, "false", "[General]\ntun = auto", std::nullopt, true},
        {nullptr, "yes", "[General]\ntun = other", std::nullopt, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.tun_fd ? tc.tun_fd : "-") + "/" + (tc.tun_auto ? tc.tun_auto : "-"));
        // The fixture clears only around the whole test, but each row sets its own variables.
        clear();
        if (tc.tun_fd) option::env_set("TUN_FD", tc.tun_fd);
        if (tc.tun_auto) option::env_set("TUN_AUTO", tc.tun_auto);
        Config c = parse(tc.text);
        EXPECT_EQ(c.general.tun_fd, tc.fd);
        EXPECT_EQ(c.general.tun_auto, tc.automatic);
    }
}

// Runs in its own process with HTTP_PORT, SOCKET_PORT and SOCKET_INTERFACE set (see CMakeLists.txt).
class ConfOverrides : public ConfParser {
protected:
    void SetUp() override {
        // Both ports must match what the process was started with, or the test skips.
        if (option::HTTP_PORT() != 8123 || option::SOCKET_PORT() != 1081)
            GTEST_SKIP() << "needs HTTP_PORT and SOCKET_PORT";
        // Runs after the check, so a skipped test does not clear anything, while a running one
        // still gets the ConfParser reset.
        ConfParser::SetUp();
    }
};

TEST_F(ConfOverrides, PortOptions) {
    // The conf gives no http-port here, so HTTP_PORT and the interface from the environment
    // replace both HTTP fields. socks-port and socks-interface are replaced even though the conf
    // sets them.
    Config c = parse("[General]\nhttp-interface = 10.0.0.1\nsocks-interface = 10.0.0.2\nsocks-port = 2000");
    EXPECT_EQ(c.general.http_port, 8123);
    EXPECT_EQ(c.general.http_interface, "127.0.0.9");
    EXPECT_EQ(c.general.socks_port, 1081);
    EXPECT_EQ(c.general.socks_interface, "127.0.0.9");

    // With http-port set in the conf, the conf's HTTP port and interface are both kept.
    c = parse("[General]\nhttp-interface = 10.0.0.1\nhttp-port = 3128");
    EXPECT_EQ(c.general.http_port, 3128);
    EXPECT_EQ(c.general.http_interface, "10.0.0.1");
}

}  // namespace
}  // namespace tarn::config::conf
