/*
 * Parses and checks HTTP Host and Origin header values. split_host splits a name from an optional
 * decimal port, keeping a bracketed IPv6 literal with its brackets. host_matches compares that
 * name case-insensitively against the allowed names and checks the port, taking 80 when none is
 * given. is_web_origin accepts an http or https origin, or "null".
 */
#include "common/http_guard.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/text_case.hpp"

namespace tarn::http_guard {

namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<HostValue> split_host(std::string_view value) {
    value = trim(value);
    HostValue out;
    std::string_view rest;
    // "[::1]:8080" gives the name "[::1]" and the rest ":8080".
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.name = value.substr(0, close + 1);
        rest = value.substr(close + 1);
    } else {
        // With no colon the whole value is the name.
        auto colon = value.find(':');
        out.name = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
    }
    if (out.name.empty()) return std::nullopt;
    if (rest.empty()) return out;
    // Anything after "]" other than a colon is refused, as in "[::1]x".
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    // Five digits at most keep from_chars from overflowing; "99999" passes here and is refused
    // below.
    if (rest.empty() || rest.size() > 5) return std::nullopt;
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned port = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

bool host_matches(std::string_view value, std::span<const std::string_view> names, std::uint16_t port) {
    auto host = split_host(value);
    if (!host) return false;
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(host->name, n); })) {
        return false;
    }
    // A Host without a port counts as port 80.
    return host->port.value_or(80) == port;
}

bool is_web_origin(std::string_view origin) {
    origin = trim(origin);
    return istarts_with(origin, "http://") || istarts_with(origin, "https://") || ascii_iequals(origin, "null");
}

}  // namespace tarn::http_guard
