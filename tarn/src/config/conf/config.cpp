/*
 * Reads the conf text into a Config record, and no input makes it fail. get_lines_by_section
 * tracks the current "[name]" header, strips comments and returns the content lines of one
 * section. Each section parser calls it on the full line list, splits and trims every line with
 * the helpers here, and passes over lines that do not fit. from_lines runs [Env] first because
 * parse_general then reads the process environment for its overrides. Trimming matches Unicode
 * White_Space byte by byte in UTF-8.
 */
#include "config/conf/config.hpp"

#include <cstdio>
#include <utility>

#include "common/text_case.hpp"
#include "common/utf8.hpp"
#include "log/log.hpp"
#include "option/env.hpp"
#include "option/option.hpp"

namespace tarn::config::conf {
namespace {

// ---- text helpers --------------------------------------------------------------------------------

// Length of the Unicode White_Space character that `s` starts with, 0 when it starts with none.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
    // Every White_Space character left to test is three bytes long, so a shorter input can hold
    // none.
    if (s.size() < 3) return 0;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80) {
        const unsigned char d = b(2);
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)
            return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character that `s` ends with, 0 when it ends with none.
std::size_t trailing_space(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const unsigned char c = static_cast<unsigned char>(s[n - 1]);
    // An ASCII last byte can only end a one-byte character. Otherwise the last two, then three,
    // bytes are tried as one whole character, and the match must span the whole window, so a text
    // ending in U+00A0 gives 2 while a lone continuation byte gives 0.
    if (c < 0x80) return leading_space(s.substr(n - 1));
    if (n >= 2 && leading_space(s.substr(n - 2)) == 2) return 2;
    if (n >= 3 && leading_space(s.substr(n - 3)) == 3) return 3;
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t k = leading_space(s)) s.remove_prefix(k);
    return s;
}

// Cuts at every `sep` and trims each part; empty parts are kept.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        // On the last part find gives npos and substr takes the rest: "a=" yields "a" and "", and
        // an empty text yields one empty part.
        const std::size_t at = text.find(sep);
        parts.push_back(trim(text.substr(0, at)));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// Cuts at the first '=' into two trimmed parts; none without '='.
std::optional<std::pair<std::string_view, std::string_view>> split_first_eq(std::string_view text) {
    // Only the first '=' cuts, so "k = a=b" gives "k" and "a=b"; proxy and group lines rely on
    // this to keep key=value pieces in their values.
    const std::size_t at = text.find('=');
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{trim(text.substr(0, at)), trim(text.substr(at + 1))};
}

// A "key=value" item with both sides non-empty.
std::optional<std::pair<std::string_view, std::string_view>> setting(std::string_view item) {
    // Exactly one '=' is allowed: "a=b=c" makes three parts and "k=" an empty value, and both are
    // refused.
    auto parts = split_all(item, '=');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
    return std::pair{parts[0], parts[1]};
}

std::optional<std::string> non_empty(std::string_view v) {
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// Header rule: "[name]" with white space allowed around the brackets and after '['; the name runs to
// the first ']' and keeps any blanks before it.
std::optional<std::string_view> header_name(std::string_view line) {
    line = trim_start(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    // White space right after '[' is dropped, but the name keeps any before ']': "[ Env ]" yields
    // "Env ".
    line = trim_start(line.substr(1));
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Only white space may follow the first ']', so "[a] x" and "[a]]" are not headers and stay
    // content lines.
    if (!trim(line.substr(close + 1)).empty()) return std::nullopt;
    return line.substr(0, close);
}

// Comment rule: the first '#' and what follows it up to, not including, the next '*' (or the end).
void strip_comment(std::string& line) {
    const std::size_t hash = line.find('#');
    if (hash == std::string::npos) return;
    // The '*' itself is kept: "a # note * b" becomes "a * b".
    const std::size_t star = line.find('*', hash);
    line.erase(hash, star == std::string::npos ? std::string::npos : star - hash);
}

bool is_true(std::string_view v) {
    // Case matters here: "True" is false, unlike TUN_AUTO, which apply_overrides compares without
    // case.
    return v == "true";
}

// ---- sections ------------------------------------------------------------------------------------

void apply_env(const Lines& lines) {
    for (const auto& line : get_lines_by_section("Env", lines)) {
        auto parts = split_all(line, '=');
        // Splitting at every '=' means a value holding '=' gives three parts, and the whole line
        // is skipped.
        if (parts.size() != 2) continue;
        // env_set refuses a name that is empty or holds '=' or NUL, and a value with NUL: such a
        // line is skipped like any other line the platform cannot take.
        option::env_set(parts[0], parts[1]);
    }
}

// Each key assigns its field outright, so a repeated key keeps the last line's value, and an
// unparsable number or empty list clears an earlier one. Unknown keys are ignored.
void apply_general_line(General& g, std::string_view key, std::string_view value) {
    if (key == "tun") {
        auto pieces = split_trimmed(value, ',');
        if (!pieces) return;
        // Five pieces are name, address, netmask, gateway and MTU, and an unparsable MTU stays
        // absent. Any count other than five or one leaves both tun fields as they were.
        if (pieces->size() == 5) {
            auto& p = *pieces;
            g.tun = Tun{std::move(p[0]), std::move(p[1]), std::move(p[2]), std::move(p[3]), parse_int(p[4])};
        } else if (pieces->size() == 1) {
            // A single word sets tun_auto true only for "auto" and false for any other word,
            // without touching an earlier five-piece tun.
            g.tun_auto = (*pieces)[0] == "auto";
        }
    } else if (key == "tun-fd") {
        g.tun_fd = parse_int(value);
    } else if (key == "loglevel") {
        g.loglevel = std::string(value);
    } else if (key == "logoutput") {
        g.logoutput = std::string(value);
    } else if (key == "dns-server") {
        g.dns_servers = split_trimmed(value, ',');
    } else if (key == "dns-interface") {
        g.dns_interface = non_empty(value);
    } else if (key == "always-real-ip") {
        g.always_real_ip = split_trimmed(value, ',');
    } else if (key == "always-fake-ip") {
        g.always_fake_ip = split_trimmed(value, ',');
    } else if (key == "routing-domain-resolve") {
        g.routing_domain_resolve = is_true(value);
    } else if (key == "http-interface" || key == "interface") {
        g.http_interface = non_empty(value);
    } else if (key == "http-port" || key == "port") {
        g.http_port = parse_port(value);
    } else if (key == "socks-interface") {
        g.socks_interface = non_empty(value);
    } else if (key == "socks-port") {
        g.socks_port = parse_port(value);
    } else if (key == "api-interface") {
        g.api_interface = non_empty(value);
    } else if (key == "api-port") {
        g.api_port = parse_port(value);
    }
}

void apply_overrides(General& g) {
    // TUN_FD is read only when its bytes are UTF-8; otherwise it is passed over without a warning.
    if (auto fd = option::env_get("TUN_FD"); fd && is_utf8(*fd)) {
        // A value that is not a number leaves the conf's descriptor: failing the whole load over a
        // stray variable would take the tunnel down for no gain.
        if (auto n = parse_int(*fd)) {
            g.tun_fd = n;
        } else {
            warn("ignoring TUN_FD: not a signed 32-bit number");
        }
    }
    // Only a case-insensitive "true" has effect, and it can turn auto on but never off.
    if (auto a = option::env_get("TUN_AUTO"); a && ascii_iequals(*a, "true")) g.tun_auto = true;
    // HTTP_PORT fills in only when the conf gave no HTTP port, and then its interface replaces any
    // http-interface line. A zero from the option counts as unset.
    if (!g.http_port) {
        if (const std::uint16_t port = option::HTTP_PORT(); port != 0) {
            g.http_port = port;
            g.http_interface = option::SOCKET_INTERFACE_FOR_HTTP();
        }
    }
    // SOCKET_PORT, unlike HTTP_PORT, replaces a socks-port from the conf whenever it is non-zero.
    if (const std::uint16_t port = option::SOCKET_PORT(); port != 0) {
        g.socks_port = port;
        g.socks_interface = option::SOCKET_INTERFACE_FOR_SOCKS();
    }
}

General parse_general(const Lines& lines) {
    General g;
    for (const auto& line : get_lines_by_section("General", lines)) {
        auto parts = split_all(line, '=');
        if (parts.size() != 2) continue;
        apply_general_line(g, parts[0], parts[1]);
    }
    apply_overrides(g);
    return g;
}

void apply_proxy_setting(Proxy& p, std::string_view key, std::string_view value) {
    if (key == "ws") {
        p.ws = is_true(value);
    } else if (key == "tls") {
        p.tls = is_true(value);
    } else if (key == "amux") {
        p.amux = is_true(value);
    } else if (key == "quic") {
        p.quic = is_true(value);
    } else if (key == "sni") {
        p.sni = std::string(value);
    } else if (key == "ws-path") {
        p.ws_path = std::string(value);
    } else if (key == "ws-host") {
        p.ws_host = std::string(value);
    } else if (key == "password") {
        p.password = std::string(value);
    } else if (key == "username") {
        p.username = std::string(value);
    } else if (key == "tls-cert") {
        p.tls_cert = std::string(value);
    } else if (key == "amux-max") {
        p.amux_max = parse_int(value);
    } else if (key == "amux-con") {
        p.amux_con = parse_int(value);
    } else if (key == "interface") {
        p.interface = std::string(value);
    } else if (key == "encrypt-method") {
        p.encrypt_method = std::string(value);
    }
}

std::vector<Proxy> parse_proxies(const Lines& lines) {
    std::vector<Proxy> out;
    for (const auto& line : get_lines_by_section("Proxy", lines)) {
        // The tag is cut at the first '=' only, so key=value pieces after it survive into the
        // value.
        auto eq = split_first_eq(line);
        if (!eq || eq->first.empty()) continue;
        auto pieces = split_trimmed(eq->second, ',');
        if (!pieces) continue;
        Proxy p;
        p.tag = std::string(eq->first);
        p.interface = option::UNSPECIFIED_BIND_ADDR().address().to_string();
        // Every piece, positional ones too, is tried as a setting; only pieces with one '=' and
        // both sides non-empty apply.
        for (const auto& piece : *pieces) {
            if (auto s = setting(piece)) apply_proxy_setting(p, s->first, s->second);
        }
        const std::string& word = (*pieces)[0];
        // These take no server: "reject" is stored as "drop", and any address or port pieces go
        // unused.
        if (word == "drop" || word == "direct") {
            p.protocol = word;
        } else if (word == "reject") {
            p.protocol = "drop";
        } else {
            // Other words need word, address and port. A short line or a missing or unparsable
            // port drops the whole line, settings already read included.
            if (pieces->size() < 3) continue;
            auto port = parse_port((*pieces)[2]);
            if (!port) continue;
            p.protocol = word == "ss" ? "shadowsocks" : word;
            p.address = (*pieces)[1];
            p.port = port;
        }
        out.push_back(std::move(p));
    }
    return out;
}

void apply_group_setting(ProxyGroup& g, std::string_view key, std::string_view value) {
    if (key == "method") {
        g.method = std::string(value);
    } else if (key == "last-resort") {
        g.last_resort = std::string(value);
    } else if (key == "health-check") {
        g.health_check = is_true(value);
    } else if (key == "failover") {
        g.failover = is_true(value);
    } else if (key == "fallback-cache") {
        g.fallback_cache = is_true(value);
    } else if (key == "check-interval") {
        g.check_interval = parse_int(value);
    } else if (key == "fail-timeout") {
        g.fail_timeout = parse_int(value);
    } else if (key == "cache-size") {
        g.cache_size = parse_int(value);
    } else if (key == "cache-timeout") {
        g.cache_timeout = parse_int(value);
    } else if (key == "health-check-timeout") {
        g.health_check_timeout = parse_int(value);
    } else if (key == "health-check-delay") {
        g.health_check_delay = parse_int(value);
    } else if (key == "delay-base") {
        g.delay_base = parse_int(value);
    }
}

std::vector<ProxyGroup> parse_groups(const Lines& lines) {
    std::vector<ProxyGroup> out;
    for (const auto& line : get_lines_by_section("Proxy Group", lines)) {
        auto eq = split_first_eq(line);
        if (!eq || eq->first.empty()) continue;
        auto pieces = split_trimmed(eq->second, ',');
        if (!pieces || pieces->size() < 2) continue;
        ProxyGroup g;
        g.tag = std::string(eq->first);
        g.protocol = (*pieces)[0];
        for (std::size_t i = 1; i < pieces->size(); ++i) {
            const std::string& piece = (*pieces)[i];
            // Pieces without '=' are actor tags, kept in order; pieces with '=' go to setting,
            // which refuses malformed ones silently.
            if (piece.find('=') == std::string::npos) {
                g.actors.push_back(piece);
            } else if (auto s = setting(piece)) {
                apply_group_setting(g, s->first, s->second);
            }
        }
        if (g.actors.empty()) continue;
        if (g.protocol == "url-test") {
            g.protocol = "failover";
            // This is set after the settings loop, so a url-test group ignores any "failover="
            // piece, while a fallback group keeps whatever it set.
            g.failover = false;
        } else if (g.protocol == "fallback") {
            g.protocol = "failover";
        }
        out.push_back(std::move(g));
    }
    return out;
}

bool takes_filter(std::string_view keyword) {
    static constexpr std::array<std::string_view, 13> kKeywords = {
        "DOMAIN",     "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEXP", "IP-CIDR", "GEOIP",        "EXTERNAL",
        "PORT-RANGE", "NETWORK",       "INBOUND-TAG",    "PROTOCOL",      "ATTRS",   "CONDITIONAND",
    };
    for (auto k : kKeywords) {
        if (k == keyword) return true;
    }
    return false;
}

std::vector<Rule> parse_rules(const Lines& lines) {
    std::vector<Rule> out;
    for (const auto& line : get_lines_by_section("Rule", lines)) {
        // Empty pieces are dropped before counting, so "DOMAIN,,proxy" has two pieces and is
        // passed over rather than given an empty filter.
        auto pieces = split_trimmed(line, ',');
        if (!pieces || pieces->size() < 2) continue;
        auto& p = *pieces;
        Rule r;
        r.type_field = p[0];
        if (p[0] == "FINAL") {
            r.target = p[1];
        } else {
            // The target is the third piece, and anything after it is ignored.
            if (p.size() < 3) continue;
            r.target = p[2];
            if (takes_filter(p[0])) r.filter = p[1];
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::unordered_map<std::string, std::vector<std::string>> parse_hosts(const Lines& lines) {
    std::unordered_map<std::string, std::vector<std::string>> out;
    for (const auto& line : get_lines_by_section("Host", lines)) {
        auto parts = split_all(line, '=');
        // A name or address holding '=' gives more than two parts and the line is skipped; an
        // empty name is not refused here.
        if (parts.size() != 2) continue;
        std::vector<std::string> addrs;
        for (auto a : split_all(parts[1], ',')) addrs.emplace_back(a);
        out.insert_or_assign(std::string(parts[0]), std::move(addrs));
    }
    return out;
}

}  // namespace

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    while (std::size_t k = trailing_space(text)) text.remove_suffix(k);
    return text;
}

std::optional<std::vector<std::string>> split_trimmed(std::string_view text, char sep) {
    std::vector<std::string> out;
    for (auto piece : split_all(text, sep)) {
        // Empty pieces are dropped, so "a, ,b" gives "a" and "b", and "," gives none.
        if (!piece.empty()) out.emplace_back(piece);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto v = option::parse_unsigned(text);
    // Zero passes; only values that fail parse_unsigned or exceed 65535 give none.
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::int32_t> parse_int(std::string_view text) {
    return option::parse_i32(text);
}

std::vector<std::string> get_lines_by_section(std::string_view section, const Lines& lines) {
    std::vector<std::string> out;
    // Lines before the first header fall under an empty section name, which a non-empty section
    // never matches.
    std::string current;
    for (const auto& entry : lines) {
        if (!entry) continue;
        std::string line(trim(*entry));
        // Comments are stripped before the header test, so "[Rule] # main" still opens [Rule].
        strip_comment(line);
        if (auto name = header_name(line)) {
            current.assign(*name);
            continue;
        }
        // Names compare exactly and case-sensitively, and blocks of the same section anywhere in
        // the text are joined in text order.
        if (current == section && !line.empty()) out.push_back(std::move(line));
    }
    return out;
}

void warn(std::string_view text) {
    static auto& lg = log::get("tarn::config::conf::config");
    // Loggers stay at level off until the logging set-up has run.
    if (lg.level() == spdlog::level::off) {
        // The precision form prints exactly size bytes, so the view needs no terminating NUL.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    } else {
        lg.warn("{}", text);
    }
}

Config from_lines(Lines lines) {
    // [Env] first: its variables must be in place before anything below reads the environment.
    apply_env(lines);
    Config c;
    c.general = parse_general(lines);
    c.proxies = parse_proxies(lines);
    c.proxy_groups = parse_groups(lines);
    c.rules = parse_rules(lines);
    c.hosts = parse_hosts(lines);
    return c;
}

}  // namespace tarn::config::conf
