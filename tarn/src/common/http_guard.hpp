#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The checks that keep a local HTTP control interface (the host service's, a core runtime's control API)
// out of reach of web pages. A page could otherwise make the browser send requests to it: a cross-site
// request from the page's own origin, or a same-origin one under a name of the page's that resolves to
// the local address (DNS rebinding). The browser always sends the name it used as Host, and its page's
// origin as Origin on every cross-site POST and preflight.
namespace tarn::http_guard {

// A Host header value split into its name and port: "name", "name:port", "[v6]" or "[v6]:port", with
// surrounding blanks ignored. The name keeps the brackets of an IPv6 literal; the port is 1 to 5 digits.
// None when the value has another shape.
struct HostValue {
    std::string_view name;
    std::optional<std::uint16_t> port;
};
std::optional<HostValue> split_host(std::string_view value);

// True when `value` names one of `names` (any letter case) with `port`; the port may be left out only
// when it is 80.
bool host_matches(std::string_view value, std::span<const std::string_view> names, std::uint16_t port);

// True when an Origin header value is a web page's: an http or https origin, or the opaque origin
// "null" that sandboxed frames and local files send.
bool is_web_origin(std::string_view origin);

}  // namespace tarn::http_guard
