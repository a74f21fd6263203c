#include "WebService/QNRequestGuard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

namespace tarn::host {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_own_host(std::string_view host, std::uint16_t port) {
    host = trim(host);
    std::string_view name;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        rest = host.substr(close + 1);
    } else {
        auto colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
    }
    constexpr std::array<std::string_view, 3> names = {"localhost", "127.0.0.1", "[::1]"};
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(name, n); })) {
        return false;
    }
    if (rest.empty()) return port == 80;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned value = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), value);
    return value == port;
}

bool is_web_origin(std::string_view origin) {
    origin = trim(origin);
    return istarts_with(origin, "http://") || istarts_with(origin, "https://") || iequals(origin, "null");
}

}  // namespace tarn::host
