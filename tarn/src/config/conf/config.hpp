#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config.pb.h"

// The conf text: the core's own sectioned configuration format, and its reading layer.
//
//   [Env]          NAME = value              environment variables, set before anything is read
//   [General]      key = value               general settings
//   [Proxy]        tag = protocol, address, port, key=value, ...
//   [Proxy Group]  tag = kind, actor, actor, ..., key=value, ...
//   [Rule]         KEYWORD, filter, target   (or FINAL, target)
//   [Host]         name = address, address, ...
//
// A '#' starts a comment that runs to the next '*' or to the end of the line. The parser never fails:
// a line that does not fit its section is passed over and a value that does not parse stays absent.
namespace tarn::config::conf {

// One entry of a text cut into lines: the line without its line end, or none when its bytes were not
// UTF-8 (a read failure, which the parser passes over).
using Line = std::optional<std::string>;
using Lines = std::vector<Line>;

struct Tun {
    std::string name;
    std::string address;
    std::string netmask;
    std::string gateway;
    std::optional<std::int32_t> mtu;
};

struct General {
    std::optional<Tun> tun;
    std::optional<std::int32_t> tun_fd;
    std::optional<bool> tun_auto;
    std::optional<std::string> loglevel;
    std::optional<std::string> logoutput;
    std::optional<std::vector<std::string>> dns_servers;
    std::optional<std::string> dns_interface;
    std::optional<std::vector<std::string>> always_real_ip;
    std::optional<std::vector<std::string>> always_fake_ip;
    std::optional<bool> routing_domain_resolve;
    std::optional<std::string> http_interface;
    std::optional<std::uint16_t> http_port;
    std::optional<std::string> socks_interface;
    std::optional<std::uint16_t> socks_port;
    std::optional<std::string> api_interface;
    std::optional<std::uint16_t> api_port;
};

struct Proxy {
    std::string tag;
    std::string protocol;
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::string interface;  // the unspecified bind address unless the line names one
    std::string encrypt_method = "chacha20-ietf-poly1305";
    std::optional<std::string> password;
    std::optional<std::string> username;
    std::optional<std::string> sni;
    std::optional<std::string> tls_cert;
    std::optional<std::string> ws_path;
    std::optional<std::string> ws_host;
    std::optional<std::int32_t> amux_max = 8;
    std::optional<std::int32_t> amux_con = 2;
    bool ws = false;
    bool tls = false;
    bool amux = false;
    bool quic = false;
};

struct ProxyGroup {
    std::string tag;
    std::string protocol;  // the kind word
    std::vector<std::string> actors;
    std::optional<std::string> last_resort;
    std::string method = "random";
    std::optional<std::int32_t> check_interval = 300;
    std::optional<std::int32_t> fail_timeout = 4;
    std::optional<std::int32_t> cache_size = 256;
    std::optional<std::int32_t> cache_timeout = 60;
    std::optional<std::int32_t> health_check_timeout = 5;
    std::optional<std::int32_t> health_check_delay = 5;
    std::optional<std::int32_t> delay_base = 0;
    bool health_check = true;
    bool failover = true;
    bool fallback_cache = false;
};

struct Rule {
    std::string type_field;  // the keyword
    std::optional<std::string> filter;
    std::string target;
};

struct Config {
    General general;
    std::vector<Proxy> proxies;
    std::vector<ProxyGroup> proxy_groups;
    std::vector<Rule> rules;
    std::unordered_map<std::string, std::vector<std::string>> hosts;
};

// A failed load: a message text and, when a file operation failed, the system's error.
struct ConfigError {
    std::string message;
    std::error_code os_error;  // empty unless a file operation failed
    std::string to_string() const;
    // The system's error `err`, with its text: "No such file or directory (os error 2)".
    static ConfigError from_errno(int err);
};

// ---- parser --------------------------------------------------------------------------------------

// Parses a conf text. Sets the variables of [Env] in the process environment first, then reads the
// other sections and applies the environment overrides (TUN_FD, TUN_AUTO, HTTP_PORT, SOCKET_PORT).
Config from_lines(Lines lines);

// The content lines of every block of `section`, in text order, comments removed, empty lines left out.
std::vector<std::string> get_lines_by_section(std::string_view section, const Lines& lines);

// Cuts at every `sep`, trims each piece, leaves out empty pieces; none when no piece remains.
std::optional<std::vector<std::string>> split_trimmed(std::string_view text, char sep);

// Removes Unicode White_Space from both ends (bytes that are not UTF-8 are never white space).
std::string_view trim(std::string_view text);

// A warning about the conf text on the target "tarn::config::conf::config". Until the logging set-up
// has run (a first load) it goes to standard error, so that it is not lost.
void warn(std::string_view text);

// Ports: optional '+', decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// Other numbers: optional '+' or '-', decimal digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_int(std::string_view text);

// ---- reading layer -------------------------------------------------------------------------------

// Cuts a text into lines at line feeds; a carriage return before a line feed goes with it, the text
// after the last line feed is a line when not empty, and a line that is not UTF-8 is a read failure.
Lines split_lines(std::string_view text);

// The lines of a configuration text (decrypted first when IS_ENCRYPT_CONF is on).
[[nodiscard]] std::expected<Lines, ConfigError> lines_from_string(std::string_view text);
// The lines of a configuration file, whose name must end in ".conf".
[[nodiscard]] std::expected<Lines, ConfigError> lines_from_file(const std::string& path);

// The extension of a path's file name, as the loader checks it: none for a path that ends in no
// normal file name, a name without '.', or a name whose only '.' is its first character.
std::optional<std::string_view> file_extension(std::string_view path);

// ---- conversion into the internal model -----------------------------------------------------------

// Turns a conf record into the internal configuration. Steps, in this order: log settings; inbounds
// "http", "socks", "tun"; the outbounds of the proxy lines, then those of the group lines; the rules
// (a FINAL line moves its outbound to the front, which makes it the default); the routing flag; DNS.
// The only error is "invalid vless outbound settings"; errors of external rule files are printed on
// standard output and never fail the conversion.
[[nodiscard]] std::expected<config::Config, ConfigError> to_internal(const Config& conf);

// The filter of an external rule, "kind:code" or "kind:file:code": the file (the kind's default file
// in ASSET_LOCATION, an absolute path as written, or a relative one joined to ASSET_LOCATION) and the
// code as written. Error: "invalid external rule: " and the filter.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> parse_external_rule(
    std::string_view filter, std::string_view default_file);

// Adds the conditions of an external rule filter to `rule`: "mmdb:..." a GeoIP condition (the
// database is not opened here), "site:..." the domains of the first group of the domain-list file
// whose name equals the code in upper case. Filters of another kind add nothing.
[[nodiscard]] std::expected<void, ConfigError> load_external_rule(config::Router_Rule& rule, std::string_view filter);

// A file name joined to ASSET_LOCATION as a path component.
std::string asset_path(std::string_view name);

// ---- loading -------------------------------------------------------------------------------------

// Loads a configuration text or file: decrypt (when IS_ENCRYPT_CONF is on), parse, convert.
[[nodiscard]] std::expected<config::Config, ConfigError> from_string(std::string_view text);
[[nodiscard]] std::expected<config::Config, ConfigError> from_file(const std::string& path);

}  // namespace tarn::config::conf
