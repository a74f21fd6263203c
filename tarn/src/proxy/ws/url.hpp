#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The URLs of the WebSocket transport, parsed and resolved by the WHATWG URL Standard's rules for its
// special schemes (ws, wss, http, https): the base URL "ws://" + host, and the configured path resolved
// against it. What a WebSocket request needs is covered: host parsing (domains lower-cased and, when
// internationalised, in their ASCII form; IPv4 numbers in any of the standard's forms; IPv6 literals
// in brackets), default ports dropped, backslashes read as slashes, dot segments removed, the standard's
// percent-encode sets for path, query and fragment. URLs with credentials ("user@host") are refused.
// Pure code: it never throws, errors are texts.
namespace tarn::proxy::ws {

struct Url {
    std::string scheme;  // lower case
    // The rest, for a special scheme only; a URL of another scheme keeps its text in `opaque`.
    std::string host;                   // serialised: a domain, a dotted IPv4 address, [IPv6]
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::string path = "/";
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool is_special = true;  // ws, wss, http or https
    std::string opaque;      // after "scheme:", for any other scheme

    bool special() const { return is_special; }
    // The whole URL.
    std::string serialize() const;
    // The request target: the path and, when there is one, "?" and the query.
    std::string target() const;
    // The host as a Host header carries it: with ":" and the port when the URL has one.
    std::string authority() const;
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace tarn::proxy::ws
