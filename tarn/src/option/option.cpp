/*
 * Reads the process options from environment variables through env_get, treating a value that is
 * not UTF-8 as absent. Typed readers parse the text and fall back to a default, and most of them
 * do so silently. Each option is a function whose value is computed on its first call and cached
 * in a function-local static, so a later change to the environment does not reach it.
 * OUTBOUND_INTERFACE is the exception and is read on each call. UNSPECIFIED_BIND_ADDR reads
 * ENABLE_IPV6, and CONF_KEY_FILE reads ASSET_LOCATION, on their first calls.
 */
#include "option/option.hpp"

#include <unistd.h>

#include <limits>

#include "common/http_guard.hpp"
#include "common/utf8.hpp"
#include "log/log.hpp"
#include "option/env.hpp"

namespace tarn::option {
namespace {

// Fetched once and kept, since log::get takes the registry lock on every call.
spdlog::logger& logger() {
    static auto& lg = log::get("tarn::option");
    return lg;
}

std::string executable_dir() {
    char buf[4096];
    // readlink does not add a terminator, so the length it returns builds the string. Zero or an
    // error gives ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    // A path that is not UTF-8, or one with no slash, also falls back to ".".
    if (!is_utf8(path)) return ".";
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/tarn" gives "/" rather than an empty string, and "/opt/tarn/bin/tarn" gives
    // "/opt/tarn/bin".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Takes decimal digits only, with one optional '+'. "", "+", "-1" and " 5" all give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying so the result never wraps. With 1844674407370955161 so far,
        // the digit 5 gives exactly the largest uint64_t, while 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Accepts an optional sign and decimal digits, and anything out of the int32 range gives none.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    // A negative value may go one further than a positive one, so "-2147483648" parses while
    // "2147483648" is refused. The int64_t accumulator cannot overflow, because the check runs
    // after each digit.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<std::string> get_env_utf8(std::string_view name) {
    auto v = env_get(name);
    if (!v || !is_utf8(*v)) return std::nullopt;
    return v;
}

// A malformed or overflowing value gives def, with no warning.
std::uint64_t get_env_usize(std::string_view name, std::uint64_t def) {
    auto v = get_env_utf8(name);
    if (!v) return def;
    return parse_unsigned(*v).value_or(def);
}

// Returns 0 for an absent, malformed or out-of-range value, so 0 cannot be told apart from unset.
std::uint16_t get_env_u16(std::string_view name) {
    auto v = get_env_utf8(name);
    if (!v) return 0;
    auto n = parse_unsigned(*v);
    if (!n || *n > 65535) return 0;
    return static_cast<std::uint16_t>(*n);
}

std::string get_env_string(std::string_view name, std::string_view def) {
    auto v = get_env_utf8(name);
    return v ? std::move(*v) : std::string(def);
}

// Only the exact texts "true" and "false" count. "TRUE" or "1" give def.
bool get_env_bool(std::string_view name, bool def) {
    auto v = get_env_utf8(name);
    if (!v) return def;
    if (*v == "true") return true;
    if (*v == "false") return false;
    return def;
}

std::int32_t get_env_i32(std::string_view name, std::int32_t def) {
    auto v = get_env_utf8(name);
    if (!v) return def;
    return parse_i32(*v).value_or(def);
}

// Any text other than "random" or "partial-random" means Ordered.
DialOrder parse_dial_order(std::string_view text) {
    if (text == "random") return DialOrder::Random;
    if (text == "partial-random") return DialOrder::PartialRandom;
    return DialOrder::Ordered;
}

// Zero becomes 1 with a warning, and there is no upper bound.
std::uint64_t clamp_check_interval(std::uint64_t secs) {
    if (secs == 0) {
        logger().warn("UDP_SESSION_TIMEOUT_CHECK_INTERVAL 0 is out of range, using 1");
        return 1;
    }
    return secs;
}

// Zero becomes 1 and a value above max becomes max, each with a warning. LINK_BUFFER_SIZE is
// capped at 1024 and DATAGRAM_BUFFER_SIZE at 64.
static std::uint64_t clamp_kib(std::string_view name, std::uint64_t kib, std::uint64_t max) {
    if (kib == 0) {
        logger().warn("{} 0 is out of range, using 1", name);
        return 1;
    }
    if (kib > max) {
        logger().warn("{} {} is out of range, using {}", name, kib, max);
        return max;
    }
    return kib;
}

std::uint64_t clamp_link_buffer_kib(std::uint64_t kib) {
    return clamp_kib("LINK_BUFFER_SIZE", kib, 1024);
}
std::uint64_t clamp_datagram_buffer_kib(std::uint64_t kib) {
    return clamp_kib("DATAGRAM_BUFFER_SIZE", kib, 64);
}

std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port) {
    auto v = http_guard::split_host(text);
    if (!v) return std::nullopt;
    std::string_view name = v->name;
    // A bracketed name has its brackets removed and must be an IP literal. "[::1]:8080" gives
    // "::1" with port 8080.
    if (name.front() == '[') {
        name = name.substr(1, name.size() - 2);
        if (!parse_ip(name)) return std::nullopt;  // brackets hold an IPv6 literal only
    }
    // A port of 0 is refused, and a missing port takes default_port. "example.com" with default 80
    // gives example.com:80.
    if (name.empty() || name.size() > 255 || v->port == std::uint16_t{0}) return std::nullopt;
    return HostPort{std::string(name), v->port.value_or(default_port)};
}

// Takes "ip:port" first, and then a bare IP with default_port. Host names are refused.
std::optional<SocketAddr> parse_ip_port(std::string_view text, std::uint16_t default_port) {
    if (auto a = parse_socket_addr(text)) return a;
    if (auto ip = parse_ip(text)) return SocketAddr(*ip, default_port);
    return std::nullopt;
}

namespace {

// The variable parsed by `parse`, or `def` (with a warning for a value that does not parse).
template <typename T, typename Parse>
T parsed_env(std::string_view name, std::string_view def, Parse parse) {
    // Unlike the other readers, this one warns when the value does not parse. def is parsed with
    // the same function and dereferenced unchecked, so every default text passed here must parse.
    auto v = get_env_utf8(name);
    if (v) {
        if (auto p = parse(*v)) return *p;
        logger().warn("{} is malformed, using {}", name, def);
    }
    return *parse(def);
}

}  // namespace

// Function-local statics give the read-once guard: the first caller builds the value while any others
// wait, and every later read is a plain load.
#define TARN_OPTION(type, name, expr)   \
    type name() {                       \
        static const auto value = expr; \
        return value;                   \
    }
// Returns a reference to the cached value, for types that are costly to copy.
#define TARN_OPTION_REF(type, name, expr) \
    const type& name() {                  \
        static const type value = expr;   \
        return value;                     \
    }

// Each option below gives its default when the variable is absent, not UTF-8 or does not parse.
// Only the clamped buffer and interval values and the two parsed_env health-check values warn.
TARN_OPTION(std::uint64_t, DNS_CACHE_SIZE, get_env_usize("DNS_CACHE_SIZE", 512))
TARN_OPTION(std::uint64_t, DNS_TIMEOUT, get_env_usize("DNS_TIMEOUT", 4))
TARN_OPTION(std::uint64_t, MAX_DNS_RETRIES, get_env_usize("MAX_DNS_RETRIES", 4))
TARN_OPTION(bool, ENABLE_IPV6, get_env_bool("ENABLE_IPV6", false))
TARN_OPTION(bool, PREFER_IPV6, get_env_bool("PREFER_IPV6", false))
TARN_OPTION_REF(SocketAddr, UNSPECIFIED_BIND_ADDR, ([] {
                    // The default bind address follows ENABLE_IPV6, choosing the IPv6 unspecified
                    // address or the IPv4 one, each with port 0.
                    const SocketAddr def =
                        ENABLE_IPV6() ? *parse_socket_addr("[::]:0") : *parse_socket_addr("0.0.0.0:0");
                    auto v = get_env_utf8("UNSPECIFIED_BIND_ADDR");
                    if (!v) return def;
                    // A value that does not parse falls back to that default silently.
                    return parse_socket_addr(*v).value_or(def);
                }()))
TARN_OPTION(bool, ENABLE_STATS, get_env_bool("ENABLE_STATS", false))
TARN_OPTION(std::uint64_t, LINK_BUFFER_SIZE, clamp_link_buffer_kib(get_env_usize("LINK_BUFFER_SIZE", 2)))
TARN_OPTION(std::uint64_t, TCP_UPLINK_TIMEOUT, get_env_usize("TCP_UPLINK_TIMEOUT", 10))
TARN_OPTION(std::uint64_t, TCP_DOWNLINK_TIMEOUT, get_env_usize("TCP_DOWNLINK_TIMEOUT", 10))
TARN_OPTION(std::uint64_t, TCP_UPLINK_WRITE_TIMEOUT, get_env_usize("TCP_UPLINK_WRITE_TIMEOUT", 60))
TARN_OPTION(std::uint64_t, DATAGRAM_BUFFER_SIZE, clamp_datagram_buffer_kib(get_env_usize("DATAGRAM_BUFFER_SIZE", 2)))
TARN_OPTION(std::uint64_t, UDP_SESSION_TIMEOUT, get_env_usize("UDP_SESSION_TIMEOUT", 30))
TARN_OPTION(std::uint64_t, UDP_SESSION_TIMEOUT_CHECK_INTERVAL,
            clamp_check_interval(get_env_usize("UDP_SESSION_TIMEOUT_CHECK_INTERVAL", 10)))
TARN_OPTION(std::uint64_t, OUTBOUND_DIAL_TIMEOUT, get_env_usize("OUTBOUND_DIAL_TIMEOUT", 4))
TARN_OPTION(std::uint64_t, OUTBOUND_DIAL_CONCURRENCY, get_env_usize("OUTBOUND_DIAL_CONCURRENCY", 1))
TARN_OPTION(DialOrder, OUTBOUND_DIAL_ORDER, parse_dial_order(get_env_string("OUTBOUND_DIAL_ORDER", "ordered")))

std::string OUTBOUND_INTERFACE() {
    // Not cached: the variable is read again on every call.
    return get_env_string("OUTBOUND_INTERFACE", "0.0.0.0,::");
}

// HTTP_USER_AGENT is preferred, then USER_AGENT, then empty.
TARN_OPTION_REF(std::string, HTTP_USER_AGENT, get_env_string("HTTP_USER_AGENT", get_env_string("USER_AGENT", "")))
TARN_OPTION_REF(std::string, API_LISTEN, get_env_string("API_LISTEN", ""))
TARN_OPTION_REF(std::string, API_STATS_KEY, get_env_string("API_STATS_KEY", ""))
// An empty value counts as unset: as a directory it would put the key file at "/conf-key.pem" while
// the rule files resolve from the working directory.
TARN_OPTION_REF(std::string, ASSET_LOCATION, ([] {
                    auto v = get_env_utf8("ASSET_LOCATION");
                    return v && !v->empty() ? std::move(*v) : executable_dir();
                }()))
TARN_OPTION_REF(std::string, CACHE_LOCATION, get_env_string("CACHE_LOCATION", ""))
TARN_OPTION_REF(std::string, CONF_KEY_FILE, ([] {
                    auto v = get_env_utf8("CONF_KEY_FILE");
                    // Unlike ASSET_LOCATION, an empty CONF_KEY_FILE is kept as it is. The default
                    // path is built from ASSET_LOCATION's value on the first call.
                    return v ? std::move(*v) : ASSET_LOCATION() + "/conf-key.pem";
                }()))
TARN_OPTION(bool, IS_ENCRYPT_CONF, get_env_bool("IS_ENCRYPT_CONF", true))
TARN_OPTION_REF(std::string, LOG_LEVEL, get_env_string("LOG_LEVEL", ""))
TARN_OPTION_REF(std::string, LOG_FILE_OUT, get_env_string("LOG_FILE_OUT", ""))
TARN_OPTION(bool, LOG_CONSOLE_OUT, get_env_bool("LOG_CONSOLE_OUT", false))
TARN_OPTION(bool, LOG_NO_COLOR, get_env_bool("LOG_NO_COLOR", true))
TARN_OPTION(std::uint16_t, SOCKET_PORT, get_env_u16("SOCKET_PORT"))
TARN_OPTION(std::uint16_t, HTTP_PORT, get_env_u16("HTTP_PORT"))
TARN_OPTION_REF(std::string, SOCKET_INTERFACE_FOR_SOCKS, get_env_string("SOCKET_INTERFACE", "127.0.0.1"))
TARN_OPTION_REF(std::string, SOCKET_INTERFACE_FOR_HTTP, get_env_string("SOCKET_INTERFACE", "127.0.0.1"))
TARN_OPTION(bool, GATEWAY_MODE, get_env_bool("GATEWAY_MODE", false))
TARN_OPTION_REF(std::string, DEFAULT_TUN_NAME, get_env_string("DEFAULT_TUN_NAME", "utun233"))
TARN_OPTION_REF(std::string, DEFAULT_TUN_IPV4_ADDR, get_env_string("DEFAULT_TUN_IPV4_ADDR", "240.255.0.2"))
TARN_OPTION_REF(std::string, DEFAULT_TUN_IPV4_GW, get_env_string("DEFAULT_TUN_IPV4_GW", "240.255.0.1"))
TARN_OPTION_REF(std::string, DEFAULT_TUN_IPV4_MASK, get_env_string("DEFAULT_TUN_IPV4_MASK", "255.255.255.0"))
TARN_OPTION_REF(std::string, DEFAULT_TUN_IPV6_ADDR, get_env_string("DEFAULT_TUN_IPV6_ADDR", "2001:2::2"))
TARN_OPTION_REF(std::string, DEFAULT_TUN_IPV6_GW, get_env_string("DEFAULT_TUN_IPV6_GW", "2001:2::1"))
TARN_OPTION(std::int32_t, DEFAULT_TUN_IPV6_PREFIXLEN, get_env_i32("DEFAULT_TUN_IPV6_PREFIXLEN", 64))
TARN_OPTION(bool, TUN_PACKET_INFO, get_env_bool("TUN_PACKET_INFO", false))
TARN_OPTION_REF(HostPort, HEALTH_CHECK_HTTP_HOST,
                parsed_env<HostPort>("HEALTH_CHECK_HTTP_HOST", "www.example.com:80",
                                     [](std::string_view t) { return parse_host_port(t, 80); }))
TARN_OPTION_REF(SocketAddr, HEALTH_CHECK_DNS_SERVER,
                parsed_env<SocketAddr>("HEALTH_CHECK_DNS_SERVER", "1.1.1.1:53",
                                       [](std::string_view t) { return parse_ip_port(t, 53); }))
TARN_OPTION_REF(std::string, HEALTH_CHECK_DNS_NAME, get_env_string("HEALTH_CHECK_DNS_NAME", "www.example.com"))

#undef TARN_OPTION
#undef TARN_OPTION_REF

}  // namespace tarn::option
