// Conversion of the conf record into the internal configuration model.
#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "config/conf/config.hpp"
#include "config/proto/settings_codec.hpp"
#include "option/option.hpp"
#include "settings.pb.h"

namespace tarn::config::conf {
namespace {

// Used only when the conf names no DNS server at all.
constexpr std::string_view kDefaultDnsServer = "8.8.8.8";
constexpr std::string_view kDefaultCipher = "chacha20-ietf-poly1305";
constexpr std::string_view kVlessError = "invalid vless outbound settings";

// ---- log -----------------------------------------------------------------------------------------

std::optional<Log_Level> level_word(std::string_view w) {
    if (w == "trace") return Log::TRACE;
    if (w == "debug") return Log::DEBUG;
    if (w == "info") return Log::INFO;
    if (w == "warn") return Log::WARN;
    if (w == "error") return Log::ERROR;
    return std::nullopt;
}

void convert_log(const General& g, Log& log) {
    Log_Level level = Log::INFO;
    if (g.loglevel) {
        // Unknown words (and "warn") give WARN: a typo should quieten the log, not flood it.
        auto w = level_word(*g.loglevel);
        level = w ? *w : Log::WARN;
    }
    if (auto w = level_word(option::LOG_LEVEL())) level = *w;
    log.set_level(level);

    if (!g.logoutput || *g.logoutput == "console") {
        log.set_output(Log::CONSOLE);
    } else {
        log.set_output(Log::FILE);
        log.set_output_file(*g.logoutput);
    }
    if (const std::string& file = option::LOG_FILE_OUT(); !file.empty()) {
        log.set_output(Log::FILE);
        log.set_output_file(file);
    }
}

// ---- inbounds ------------------------------------------------------------------------------------

void add_listener(config::Config& c, std::string_view word, const std::optional<std::string>& address,
                  std::optional<std::uint16_t> port) {
    if (!address || !port) return;
    Inbound* in = c.add_inbounds();
    in->set_tag(std::string(word));
    in->set_protocol(std::string(word));
    in->set_address(*address);
    in->set_port(*port);
}

template <class List>
void copy_list(const std::optional<std::vector<std::string>>& from, List* to) {
    if (!from) return;
    for (const auto& s : *from) to->Add(std::string(s));
}

void add_tun(config::Config& c, const General& g) {
    TunInboundSettings s;
    if (g.tun_fd) {
        s.set_fd(*g.tun_fd);
    } else if (g.tun_auto.value_or(false)) {
        s.set_fd(-1);
        s.set_auto_(true);
    } else if (g.tun) {
        s.set_fd(-1);
        s.set_name(g.tun->name);
        s.set_address(g.tun->address);
        s.set_netmask(g.tun->netmask);
        s.set_gateway(g.tun->gateway);
        s.set_mtu(g.tun->mtu.value_or(1500));
    } else {
        // "tun" with one word other than "auto", and nothing else: there is no device to open and
        // nothing to set one up from, so no TUN inbound is made.
        return;
    }
    copy_list(g.always_real_ip, s.mutable_fake_dns_exclude());
    copy_list(g.always_fake_ip, s.mutable_fake_dns_include());
    Inbound* in = c.add_inbounds();
    in->set_tag("tun");
    in->set_protocol("tun");
    in->set_settings(write_to_bytes(s));
}

// ---- outbounds -----------------------------------------------------------------------------------

Outbound& add_outbound(config::Config& c, std::string tag, std::string_view protocol) {
    Outbound* o = c.add_outbounds();
    o->set_tag(std::move(tag));
    o->set_protocol(std::string(protocol));
    return *o;
}

void add_outbound(config::Config& c, std::string tag, std::string_view protocol,
                  const google::protobuf::Message& settings) {
    add_outbound(c, std::move(tag), protocol).set_settings(write_to_bytes(settings));
}

// A certificate path: absolute as written, relative to the asset directory otherwise.
std::string certificate_path(const std::optional<std::string>& cert) {
    if (!cert) return {};
    if (!cert->empty() && cert->front() == '/') return *cert;
    return asset_path(*cert);
}

template <class M>
void set_server(M& m, const Proxy& p) {
    if (p.address) m.set_address(*p.address);
    m.set_port(p.port.value_or(0));
}

// A protocol carried through layers: trojan, vmess, vless. Each layer is an outbound of its own
// under the line's tag and a suffix; the chain under the line's tag applies them in order.
void add_layered(config::Config& c, const Proxy& p, std::string_view protocol) {
    const bool vless = protocol == "vless";
    const bool trojan = protocol == "trojan";
    // A vless line reads neither multiplexing nor QUIC.
    const bool amux = !vless && p.amux;
    const bool quic = !vless && p.quic;
    const bool tls = !quic && (trojan || p.tls);
    const bool ws = p.ws;

    const std::string tls_tag = p.tag + "_tls_xxx";
    const std::string ws_tag = p.tag + "_ws_xxx";
    const std::string amux_tag = p.tag + "_amux_xxx";
    const std::string quic_tag = p.tag + "_quic_xxx";

    // A vmess line without any layer is its protocol outbound alone, under the line's own tag.
    const bool chain = !(protocol == "vmess" && !amux && !quic && !tls && !ws);
    const std::string proto_tag = chain ? p.tag + "_" + std::string(protocol) + "_xxx" : p.tag;

    if (chain) {
        ChainOutboundSettings s;
        if (amux) {
            s.add_actors(amux_tag);
        } else if (quic) {
            s.add_actors(quic_tag);
        } else {
            if (tls) s.add_actors(tls_tag);
            if (ws) s.add_actors(ws_tag);
        }
        s.add_actors(proto_tag);
        add_outbound(c, p.tag, "chain", s);
    }
    if (amux) {
        AMuxOutboundSettings s;
        set_server(s, p);
        // The multiplexed connection runs over the TLS layer only when the line has one; naming an
        // outbound that does not exist would leave the proxy without a handler.
        if (tls) s.add_actors(tls_tag);
        if (ws) s.add_actors(ws_tag);
        if (p.amux_max) s.set_max_accepts(static_cast<std::uint32_t>(*p.amux_max));
        if (p.amux_con) s.set_concurrency(static_cast<std::uint32_t>(*p.amux_con));
        add_outbound(c, amux_tag, "amux", s);
    }
    if (quic) {
        QuicOutboundSettings s;
        set_server(s, p);
        if (p.sni) s.set_server_name(*p.sni);
        s.set_certificate(certificate_path(p.tls_cert));
        add_outbound(c, quic_tag, "quic", s);
    } else if (tls) {
        TlsOutboundSettings s;
        if (p.sni) s.set_server_name(*p.sni);
        if (!vless) s.set_certificate(certificate_path(p.tls_cert));
        add_outbound(c, tls_tag, "tls", s);
    }
    // The TLS layer of a vless line carries its server name only: a private CA named here would go
    // unused without a word, and the handshake would fail with "certificate verify failed".
    if (vless && p.tls_cert) {
        warn(
            fmt::format("ignoring tls-cert on the vless line [{}]: a vless line's TLS layer takes the server "
                        "name only and verifies the server with the system's CA bundle",
                        p.tag));
    }
    if (ws) {
        WebSocketOutboundSettings s;
        s.set_path(p.ws_path.value_or("/"));
        if (p.ws_host) (*s.mutable_headers())["Host"] = *p.ws_host;
        add_outbound(c, ws_tag, "ws", s);
    }
    if (trojan) {
        TrojanOutboundSettings s;
        // Behind multiplexing the server is the amux layer's; the protocol layer names none.
        if (!amux) set_server(s, p);
        if (p.password) s.set_password(*p.password);
        add_outbound(c, proto_tag, protocol, s);
    } else if (vless) {
        VLessOutboundSettings s;
        set_server(s, p);
        s.set_uuid(*p.username);
        add_outbound(c, proto_tag, protocol, s);
    } else {
        VMessOutboundSettings s;
        if (!amux) set_server(s, p);
        if (p.username) s.set_uuid(*p.username);
        s.set_security(p.encrypt_method.empty() ? std::string(kDefaultCipher) : p.encrypt_method);
        add_outbound(c, proto_tag, protocol, s);
    }
}

// A server name with a NUL byte would be cut short by the address parser and the resolver and reach
// another host than the one written: the conf is refused.
bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

[[nodiscard]] std::expected<void, ConfigError> add_proxy(config::Config& c, const Proxy& p) {
    if (p.address && holds_nul(*p.address)) {
        return std::unexpected(ConfigError{"invalid address of proxy " + p.tag + ": NUL byte in name", {}});
    }
    const std::string_view protocol = p.protocol == "ss" ? std::string_view("shadowsocks") : p.protocol;
    if (protocol == "direct" || protocol == "drop") {
        add_outbound(c, p.tag, protocol);
    } else if (protocol == "socks") {
        SocksOutboundSettings s;
        set_server(s, p);
        add_outbound(c, p.tag, protocol, s);
    } else if (protocol == "redirect") {
        RedirectOutboundSettings s;
        set_server(s, p);
        add_outbound(c, p.tag, protocol, s);
    } else if (protocol == "shadowsocks") {
        ShadowsocksOutboundSettings s;
        set_server(s, p);
        s.set_method(p.encrypt_method.empty() ? std::string(kDefaultCipher) : p.encrypt_method);
        if (p.password) s.set_password(*p.password);
        add_outbound(c, p.tag, protocol, s);
    } else if (protocol == "trojan" || protocol == "vmess") {
        add_layered(c, p, protocol);
    } else if (protocol == "vless") {
        if (!p.address || !p.port || !p.username) return std::unexpected(ConfigError{std::string(kVlessError), {}});
        add_layered(c, p, protocol);
    }
    // Any other word names no outbound; the line is left out.
    return {};
}

// ---- groups --------------------------------------------------------------------------------------

// The settings carry the 32 bits of the number as written: -1 becomes the largest unsigned value.
std::uint32_t u32_or(std::optional<std::int32_t> v, std::uint32_t fallback) {
    return v ? static_cast<std::uint32_t>(*v) : fallback;
}

template <class M>
void set_actors(M& m, const ProxyGroup& g) {
    for (const auto& a : g.actors) m.add_actors(a);
}

void add_group(config::Config& c, const ProxyGroup& g) {
    if (g.protocol == "chain") {
        ChainOutboundSettings s;
        set_actors(s, g);
        add_outbound(c, g.tag, g.protocol, s);
    } else if (g.protocol == "select") {
        SelectOutboundSettings s;
        set_actors(s, g);
        add_outbound(c, g.tag, g.protocol, s);
    } else if (g.protocol == "tryall") {
        TryAllOutboundSettings s;
        set_actors(s, g);
        s.set_delay_base(u32_or(g.delay_base, 0));
        add_outbound(c, g.tag, g.protocol, s);
    } else if (g.protocol == "static") {
        StaticOutboundSettings s;
        set_actors(s, g);
        s.set_method(g.method);
        add_outbound(c, g.tag, g.protocol, s);
    } else if (g.protocol == "failover") {
        FailOverOutboundSettings s;
        set_actors(s, g);
        s.set_fail_timeout(u32_or(g.fail_timeout, 4));
        s.set_health_check(g.health_check);
        s.set_check_interval(u32_or(g.check_interval, 300));
        s.set_failover(g.failover);
        s.set_fallback_cache(g.fallback_cache);
        s.set_cache_size(u32_or(g.cache_size, 256));
        s.set_cache_timeout(u32_or(g.cache_timeout, 60));
        if (g.last_resort) s.set_last_resort(*g.last_resort);
        s.set_health_check_timeout(u32_or(g.health_check_timeout, 4));
        s.set_health_check_delay(u32_or(g.health_check_delay, 200));
        add_outbound(c, g.tag, g.protocol, s);
    }
}

// ---- rules ---------------------------------------------------------------------------------------

// FINAL: the last outbound of that tag moves to the front, which makes it the default.
void move_to_front(config::Config& c, std::string_view tag) {
    auto* list = c.mutable_outbounds();
    for (int i = list->size() - 1; i >= 0; --i) {
        if (list->Get(i).tag() != tag) continue;
        for (int j = i; j > 0; --j) list->SwapElements(j, j - 1);
        return;
    }
}

void add_domain(Router_Rule& rule, Router_Rule_Domain_Type type, std::string_view value) {
    Router_Rule_Domain* d = rule.add_domains();
    d->set_field_type(type);
    d->set_value(std::string(value));
}

// "a=1^b=2": pairs cut at '^', each cut at '='; pieces without both sides are passed over.
void add_attrs(Router_Rule& rule, std::string_view text) {
    auto pieces = split_trimmed(text, '^');
    if (!pieces) return;
    for (const auto& piece : *pieces) {
        auto parts = split_trimmed(piece, '=');
        if (!parts || parts->size() < 2) continue;
        (*rule.mutable_attrs())[(*parts)[0]] = (*parts)[1];
    }
}

void add_external(Router_Rule& rule, std::string_view filter) {
    if (auto r = load_external_rule(rule, filter); !r) {
        // A bad or missing rule file leaves the rule without those conditions; it never fails the load.
        fmt::print("load external rule failed: {}\n", r.error().message);
        std::fflush(stdout);
    }
}

// The conditions of one keyword (any keyword but CONDITIONAND) with its filter.
void add_condition(Router_Rule& rule, std::string_view keyword, std::string_view value) {
    if (keyword == "DOMAIN") {
        add_domain(rule, Router_Rule_Domain::FULL, value);
    } else if (keyword == "DOMAIN-SUFFIX") {
        add_domain(rule, Router_Rule_Domain::DOMAIN, value);
    } else if (keyword == "DOMAIN-KEYWORD") {
        add_domain(rule, Router_Rule_Domain::PLAIN, value);
    } else if (keyword == "DOMAIN-REGEXP") {
        add_domain(rule, Router_Rule_Domain::REGEXP, value);
    } else if (keyword == "IP-CIDR") {
        rule.add_ip_cidrs(std::string(value));
    } else if (keyword == "GEOIP") {
        Router_Rule_Mmdb* m = rule.add_mmdbs();
        m->set_file(asset_path("geo.mmdb"));
        m->set_country_code(std::string(value));
    } else if (keyword == "EXTERNAL") {
        add_external(rule, value);
    } else if (keyword == "PORT-RANGE") {
        rule.add_port_ranges(std::string(value));
    } else if (keyword == "NETWORK") {
        rule.add_networks(std::string(value));
    } else if (keyword == "INBOUND-TAG") {
        rule.add_inbound_tags(std::string(value));
    } else if (keyword == "PROTOCOL") {
        rule.add_protocols(std::string(value));
    } else if (keyword == "ATTRS") {
        add_attrs(rule, value);
    }
}

// "KIND:value|KIND:value": each part is cut at its first ':' only, so that values holding ':'
// (IPv6 ranges, "site:cn" of an external part) stay whole.
void add_conditionand(Router_Rule& rule, const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
        const std::size_t colon = part.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view kind = trim(std::string_view(part).substr(0, colon));
        const std::string_view value = trim(std::string_view(part).substr(colon + 1));
        if (kind.empty() || value.empty() || kind == "CONDITIONAND") continue;
        add_condition(rule, kind, value);
    }
}

void convert_rules(config::Config& c, const std::vector<Rule>& rules) {
    auto* router = c.mutable_router();
    for (const Rule& r : rules) {
        if (r.type_field == "FINAL") {
            move_to_front(c, r.target);
            continue;
        }
        if (!r.filter) continue;
        Router_Rule rule;
        rule.set_target_tag(r.target);
        if (r.type_field == "CONDITIONAND") {
            auto parts = split_trimmed(*r.filter, '|');
            if (!parts) continue;
            add_conditionand(rule, *parts);
        } else {
            if (r.type_field == "ATTRS" && !split_trimmed(*r.filter, '^')) continue;
            add_condition(rule, r.type_field, *r.filter);
        }
        *router->add_rules() = std::move(rule);
    }
}

// ---- DNS -----------------------------------------------------------------------------------------

[[nodiscard]] std::expected<void, ConfigError> convert_dns(const Config& conf, Dns& dns) {
    if (conf.general.dns_servers && !conf.general.dns_servers->empty()) {
        for (const auto& s : *conf.general.dns_servers) dns.add_servers(s);
    } else {
        dns.add_servers(std::string(kDefaultDnsServer));
    }
    for (const auto& [host, addrs] : conf.hosts) {
        if (holds_nul(host)) return std::unexpected(ConfigError{"invalid [Host] name: NUL byte in name", {}});
        Dns_Ips& ips = (*dns.mutable_hosts())[host];
        for (const auto& a : addrs) ips.add_values(a);
    }
    return {};
}

}  // namespace

[[nodiscard]] std::expected<config::Config, ConfigError> to_internal(const Config& conf) {
    config::Config c;
    convert_log(conf.general, *c.mutable_log());

    add_listener(c, "http", conf.general.http_interface, conf.general.http_port);
    add_listener(c, "socks", conf.general.socks_interface, conf.general.socks_port);
    if (conf.general.tun_fd || conf.general.tun_auto || conf.general.tun) add_tun(c, conf.general);

    for (const Proxy& p : conf.proxies) {
        if (auto r = add_proxy(c, p); !r) return std::unexpected(r.error());
    }
    for (const ProxyGroup& g : conf.proxy_groups) add_group(c, g);

    convert_rules(c, conf.rules);
    c.mutable_router()->set_domain_resolve(conf.general.routing_domain_resolve.value_or(false));

    if (auto r = convert_dns(conf, *c.mutable_dns()); !r) return std::unexpected(r.error());
    return c;
}

}  // namespace tarn::config::conf
