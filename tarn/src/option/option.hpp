#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net.hpp"

// The core's tunables, read from the environment. Each accessor reads its variable once per process,
// on first use, and keeps the value (a later change of the environment does not reach it); only
// OUTBOUND_INTERFACE is read anew on every call. A missing, non-UTF-8 or malformed value gives the default.
namespace tarn::option {

// ---- readers -------------------------------------------------------------------------------------
// Unsigned rule: decimal digits with one optional leading '+', no blanks, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Signed rule: optional '+' or '-', decimal digits, within the 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view text);

std::uint64_t get_env_usize(std::string_view name, std::uint64_t def);
std::uint16_t get_env_u16(std::string_view name);  // 0 when absent or out of range
std::string get_env_string(std::string_view name, std::string_view def);
bool get_env_bool(std::string_view name, bool def);  // exactly "true" / "false"
std::int32_t get_env_i32(std::string_view name, std::int32_t def);
// The variable's value when present and UTF-8; none otherwise.
std::optional<std::string> get_env_utf8(std::string_view name);

enum class DialOrder : std::uint8_t { Ordered = 0, Random = 1, PartialRandom = 2 };
DialOrder parse_dial_order(std::string_view text);

// Range checks that keep the process sound (a value that would make a loop spin or a buffer absurd is
// pulled into range with a warning); pure, so tests can call them directly.
std::uint64_t clamp_check_interval(std::uint64_t secs);
std::uint64_t clamp_link_buffer_kib(std::uint64_t kib);
std::uint64_t clamp_datagram_buffer_kib(std::uint64_t kib);

// ---- options -------------------------------------------------------------------------------------
std::uint64_t DNS_CACHE_SIZE();                      // entries, default 512
std::uint64_t DNS_TIMEOUT();                         // seconds, default 4
std::uint64_t MAX_DNS_RETRIES();                     // default 4
bool ENABLE_IPV6();                                  // default false
bool PREFER_IPV6();                                  // default false
const SocketAddr& UNSPECIFIED_BIND_ADDR();           // "0.0.0.0:0", or "[::]:0" with ENABLE_IPV6
bool ENABLE_STATS();                                 // default false
std::uint64_t LINK_BUFFER_SIZE();                    // KiB, default 2, within 1..1024
std::uint64_t TCP_UPLINK_TIMEOUT();                  // seconds, default 10
std::uint64_t TCP_DOWNLINK_TIMEOUT();                // seconds, default 10
std::uint64_t TCP_UPLINK_WRITE_TIMEOUT();            // seconds, default 60; 0: no limit
std::uint64_t DATAGRAM_BUFFER_SIZE();                // KiB, default 2, within 1..64
std::uint64_t UDP_SESSION_TIMEOUT();                 // seconds, default 30
std::uint64_t UDP_SESSION_TIMEOUT_CHECK_INTERVAL();  // seconds, default 10, at least 1
std::uint64_t OUTBOUND_DIAL_TIMEOUT();               // seconds, default 4
std::uint64_t OUTBOUND_DIAL_CONCURRENCY();           // default 1
DialOrder OUTBOUND_DIAL_ORDER();                     // default ordered
std::string OUTBOUND_INTERFACE();                    // read on every call; default "0.0.0.0,::"
const std::string& HTTP_USER_AGENT();                // default: USER_AGENT, else empty
const std::string& API_LISTEN();                     // default empty
// Key of the statistics routes' password (HMAC-SHA256 of the local date); empty: the date's MD5 form.
const std::string& API_STATS_KEY();
const std::string& ASSET_LOCATION();  // default (also for an empty value): the running executable's directory
const std::string& CACHE_LOCATION();  // default empty
// PKCS#8 PEM file of the configuration key; default "conf-key.pem" in ASSET_LOCATION.
const std::string& CONF_KEY_FILE();
bool IS_ENCRYPT_CONF();             // default true
const std::string& LOG_LEVEL();     // default empty
const std::string& LOG_FILE_OUT();  // default empty
bool LOG_CONSOLE_OUT();             // default false
bool LOG_NO_COLOR();                // default true
std::uint16_t SOCKET_PORT();        // default 0
std::uint16_t HTTP_PORT();          // default 0
// Listen address for the inbound opened by SOCKET_PORT or HTTP_PORT (one read for each).
const std::string& SOCKET_INTERFACE_FOR_SOCKS();
const std::string& SOCKET_INTERFACE_FOR_HTTP();
bool GATEWAY_MODE();                         // default false
const std::string& DEFAULT_TUN_NAME();       // default "utun233"
const std::string& DEFAULT_TUN_IPV4_ADDR();  // default "240.255.0.2"
const std::string& DEFAULT_TUN_IPV4_GW();    // default "240.255.0.1"
const std::string& DEFAULT_TUN_IPV4_MASK();  // default "255.255.255.0"
const std::string& DEFAULT_TUN_IPV6_ADDR();  // default "2001:2::2"
const std::string& DEFAULT_TUN_IPV6_GW();    // default "2001:2::1"
std::int32_t DEFAULT_TUN_IPV6_PREFIXLEN();   // default 64
// A given TUN descriptor (TUN_FD) carries the 4-byte packet-information header (flags and EtherType)
// in front of every packet; default false. Devices the core creates never carry it.
bool TUN_PACKET_INFO();

// The targets of the failover outbounds' health checks, probed through each actor: an HTTP HEAD request
// to HEALTH_CHECK_HTTP_HOST ("host[:port]", port 80 when left out; the host a name or an IP literal,
// IPv6 in brackets) and a DNS query of type A for HEALTH_CHECK_DNS_NAME sent to HEALTH_CHECK_DNS_SERVER
// ("ip:port", port 53 when left out). The defaults are public endpoints; every test sets all three to
// its own servers. A malformed value gives the default, with a warning.
struct HostPort {
    std::string host;  // without brackets
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};
// "host", "host:port", "[v6]" or "[v6]:port"; none for another shape, a host that is empty or longer
// than 255 bytes, or a port out of range.
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);
// "ip:port", "[v6]:port" or a bare IP literal with `default_port`.
std::optional<SocketAddr> parse_ip_port(std::string_view text, std::uint16_t default_port);
const HostPort& HEALTH_CHECK_HTTP_HOST();     // default "www.example.com:80"
const SocketAddr& HEALTH_CHECK_DNS_SERVER();  // default "1.1.1.1:53"
const std::string& HEALTH_CHECK_DNS_NAME();   // default "www.example.com"

// Byte sizes derived from the KiB options (the clamps keep the products small).
inline std::size_t link_buffer_bytes() {
    return static_cast<std::size_t>(LINK_BUFFER_SIZE()) * 1024;
}
inline std::size_t datagram_buffer_bytes() {
    return static_cast<std::size_t>(DATAGRAM_BUFFER_SIZE()) * 1024;
}

// A time-out option in seconds as a duration. A value past a century is taken as a century, so that
// "now + timeout" cannot overflow the clock.
inline std::chrono::seconds seconds_of(std::uint64_t secs) {
    constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(secs < kCentury ? secs : kCentury));
}

}  // namespace tarn::option
