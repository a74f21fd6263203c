/*
 * Parses URLs after the WHATWG URL rules, for the ws handshake. Tabs and newlines are dropped and
 * a scheme is read. The four schemes with a default port (ws, wss, http, https) are parsed into
 * host, optional port, path, query and fragment; any other scheme keeps the rest as opaque text.
 * Hosts are percent-decoded and lower-cased: non-ASCII hosts go through libidn2, numeric hosts
 * become dotted IPv4, and bracketed ones become re-serialized IPv6. A reference without a scheme,
 * or with the base's scheme and no "//", is resolved against a special base.
 */
#include "proxy/ws/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "common/text_case.hpp"

namespace tarn::proxy::ws {

namespace {

// Casting to unsigned keeps bytes above 0x7F out, so only C0 controls and space match.
bool is_c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return hex_digit_value(c) >= 0;
}
bool is_slash(char c) {
    return c == '/' || c == '\\';
}

// Also decides what is special: parse_url keeps a scheme with no default port as opaque text.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    return std::nullopt;
}

// The input without leading and trailing C0 controls and spaces, and without any tab or newline.
std::string clean(std::string_view in) {
    while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
    while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
    std::string out;
    out.reserve(in.size());
    for (char c : in)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

enum class EncodeSet { Path, Query, Fragment };

// The set shared by all three parts is controls, DEL, non-ASCII bytes, space, double quote and
// angle brackets; each part adds its own characters.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>') return true;
    switch (set) {
        case EncodeSet::Path: return c == '#' || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Query: return c == '#' || c == '\'';
        case EncodeSet::Fragment: return c == '`';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        // A '%' is never encoded, so text already percent-encoded passes unchanged, while byte
        // 0xE9 becomes "%E9".
        if (needs_encoding(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Only a '%' followed by two hex digits decodes, so "%41" gives 'A', while "%4" or "%zz"
        // stay as they are.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// Dots may be percent-encoded in either case: "..", ".%2e", "%2E." and "%2e%2E" all count as a
// double dot.
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) {
        // ".%2e", "%2e." in either case
        return (s[0] == '.' && s[1] == '%' && s[2] == '2' && ascii_lower(s[3]) == 'e') ||
               (s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e' && s[3] == '.');
    }
    return s.size() == 6 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' &&
           ascii_lower(s[5]) == 'e';
}

// Appends the segments of `in` (a path without its query and fragment; slashes and backslashes both
// separate segments) to `segments`, removing dot segments as the standard's path state does.
void add_segments(std::vector<std::string>& segments, std::string_view in) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < in.size() && !is_slash(in[end])) ++end;
        const std::string_view seg = in.substr(start, end - start);
        // Tells whether this segment runs to the end of the input. A dot segment there leaves an
        // empty segment, so the path ends in a slash.
        const bool last = end >= in.size();
        if (double_dot(seg)) {
            // ".." drops the previous segment and never goes above the root: "a/b/.." gives
            // segment a plus an empty one, serialized "/a/".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            // Any other segment is kept with path encoding applied, including the empty ones from
            // "a//b".
            std::string s;
            append_encoded(s, seg, EncodeSet::Path);
            segments.push_back(std::move(s));
        }
        if (last) return;
        start = end + 1;
    }
}

std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out.empty() ? std::string("/") : out;
}

// The reverse of join_path for a serialized path: "/a/b" gives a and b, "/a/" gives a and an empty
// segment, and "" or "/" give none.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    if (path.size() <= 1) return out;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Fills path, query and fragment from `rest`, which starts at the path. `segments` holds the segments
// that a relative path starts from.
void parse_path_query_fragment(Url& url, std::string_view rest, std::vector<std::string> segments) {
    const std::size_t q = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, q);
    // One leading slash is dropped because join_path adds one back before each segment, so "/a"
    // gives the single segment a.
    if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
    add_segments(segments, path);
    url.path = join_path(segments);
    // Query and fragment are reset, so a part the input lacks stays unset even when `url` started
    // as a copy of a base.
    url.query.reset();
    url.fragment.reset();
    if (q == std::string_view::npos) return;
    rest.remove_prefix(q);
    // After the path comes either a query, running to the next '#', or at once a fragment.
    if (rest.front() == '?') {
        const std::size_t h = rest.find('#');
        std::string query;
        append_encoded(query, rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1),
                       EncodeSet::Query);
        url.query = std::move(query);
        if (h == std::string_view::npos) return;
        rest.remove_prefix(h);
    }
    std::string fragment;
    append_encoded(fragment, rest.substr(1), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
}

// One part of an IPv4 host: decimal, octal with a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A lone "0" is decimal, "0x" alone is zero, and "08" fails as an octal digit.
    if (s.size() >= 2 && s[0] == '0' && ascii_lower(s[1]) == 'x') {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_digit_value(c);
        if (radix == 10 && is_digit(c)) d = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        // Any value above 32 bits is pinned to 2^32, so later digits cannot wrap it back into
        // range, and parse_ipv4 still refuses it.
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // stays too large without overflowing
    }
    return v;
}

// Whether the last label of a domain is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
    // A trailing dot is ignored, so "1.2.3.4." is judged by its "4".
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    // A hexadecimal last label counts only with its "0x" prefix. So "example.ff" stays a domain,
    // while "example.0xff" goes to parse_ipv4, which refuses it.
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x';
}

[[nodiscard]] std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A trailing dot leaves an empty last part, which is dropped here; an empty part elsewhere
    // fails in ipv4_number.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::unexpected(std::string("invalid IPv4 address"));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// An IPv6 address in the standard's form: lower-case hexadecimal pieces, the first longest run of two
// or more zero pieces compressed to "::", no embedded IPv4 notation.
[[nodiscard]] std::expected<std::string, std::string> parse_ipv6(std::string_view text) {
    const std::string s(text);
    std::array<std::uint8_t, 16> a{};
    // The address is rebuilt from its 16 bytes, so a form with an embedded dotted IPv4 part still
    // comes out as hexadecimal pieces.
    if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::unexpected(std::string("invalid IPv6 address"));
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    // best_len starts at 1 and only a strictly longer run replaces the best. So a single zero
    // piece is never compressed, and of two equal runs the first wins.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        // The piece before the run already wrote its ':', so a run inside the address adds one
        // more, and a run at the start writes both. Pieces 1,0,0,0,0,0,0,2 give "[1::2]".
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        const unsigned p = pieces[static_cast<std::size_t>(i)];
        bool started = false;
        // Leading zero digits are dropped, but a zero piece still writes "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (p >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool forbidden_domain_char(unsigned char c) {
    // This runs after percent decoding, so a '%' here is one the decoding left in place, as in
    // "%zz".
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

[[nodiscard]] std::expected<std::string, std::string> parse_host(std::string_view in) {
    if (in.empty()) return std::unexpected(std::string("empty host"));
    // A host starting with '[' must end with ']' and is parsed only as IPv6.
    if (in.front() == '[') {
        if (in.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    const std::string decoded = percent_decode(in);
    std::string ascii;
    bool plain = true;
    // Pure ASCII is only lower-cased. Any byte at or above 0x80 sends the whole host through IDNA
    // lookup with nontransitional processing and NFC input.
    for (char c : decoded) plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain) {
        ascii.reserve(decoded.size());
        for (char c : decoded) ascii += ascii_lower(c);
    } else {
        char* out = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(decoded.c_str()),
                                      reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK) return std::unexpected(std::string("invalid domain: ") + idn2_strerror(rc));
        // The library allocates the result, which is copied here before idn2_free releases it.
        ascii = out;
        idn2_free(out);
        for (char& c : ascii) c = ascii_lower(c);
    }
    if (ascii.empty()) return std::unexpected(std::string("empty host"));
    for (char c : ascii)
        if (forbidden_domain_char(static_cast<unsigned char>(c)))
            return std::unexpected(std::string("invalid domain character"));
    // This check comes last, so a host whose last label is numeric is either an IPv4 address or an
    // error, never a domain.
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// Parses the authority at the start of `rest` (host and optional port), then the path and what follows.
[[nodiscard]] std::expected<Url, std::string> parse_authority(std::string scheme, std::string_view rest) {
    Url url;
    url.scheme = std::move(scheme);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    const std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string("credentials in a URL are not supported"));
    // The port follows the first colon outside an IPv6 literal's brackets.
    std::size_t colon = std::string_view::npos;
    bool bracket = false;
    // The bracket flag skips colons inside an IPv6 literal: in "[::1]:8080" the port colon is the
    // one after ']'.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') bracket = true;
        if (authority[i] == ']') bracket = false;
        if (authority[i] == ':' && !bracket) {
            colon = i;
            break;
        }
    }
    auto host = parse_host(authority.substr(0, colon));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // An empty port, as in "host:", counts as none.
        if (!digits.empty()) {
            std::uint32_t port = 0;
            for (char c : digits) {
                if (!is_digit(c)) return std::unexpected(std::string("invalid port"));
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked at each digit, so a long digit string fails before it can overflow.
                if (port > 65535) return std::unexpected(std::string("invalid port"));
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }
    parse_path_query_fragment(url, rest.substr(end), {});
    return url;
}

// A reference relative to `base` (of the same special scheme), after its scheme if it had one.
[[nodiscard]] std::expected<Url, std::string> parse_relative(std::string_view s, const Url& base) {
    // Two leading slashes of either kind start a new authority under the base's scheme. Extra
    // slashes are skipped, so "///h/x" names host h.
    if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
        while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
        return parse_authority(base.scheme, s);
    }
    // Resolution starts from the base. The fragment never carries over, and an empty reference
    // keeps the base's path and query.
    Url url = base;
    url.fragment.reset();
    if (s.empty()) return url;
    if (is_slash(s.front())) {
        // An absolute path replaces path, query and fragment.
        parse_path_query_fragment(url, s, {});
    } else if (s.front() == '?') {
        parse_path_query_fragment(url, s, {});
        // Only the query changes: the "/" parsed from the empty path is replaced by the base's
        // path.
        url.path = base.path;
    } else if (s.front() == '#') {
        std::string fragment;
        append_encoded(fragment, s.substr(1), EncodeSet::Fragment);
        url.fragment = std::move(fragment);
    } else {
        // A relative path replaces the base path's last segment.
        auto segments = split_path(base.path);
        if (!segments.empty()) segments.pop_back();
        parse_path_query_fragment(url, s, std::move(segments));
    }
    return url;
}

}  // namespace

std::string Url::serialize() const {
    if (!special()) return scheme + ":" + opaque;
    std::string out = scheme + "://" + authority() + target();
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::target() const {
    return query ? path + "?" + *query : path;
}

std::string Url::authority() const {
    // The port appears only when set, and parse_authority leaves it unset for the scheme's
    // default.
    return port ? host + ":" + std::to_string(*port) : host;
}

[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
    const std::string input = clean(raw);
    std::string_view s = input;
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::optional<std::string> scheme;
    // Any text starting with a letter, then letters, digits, '+', '-' or '.', then a colon reads
    // as a scheme. So "localhost:80/x" has scheme "localhost" and is opaque.
    if (!s.empty() && is_alpha(s.front())) {
        std::size_t i = 1;
        while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
        if (i < s.size() && s[i] == ':') {
            std::string lowered;
            for (char c : s.substr(0, i)) lowered += ascii_lower(c);
            scheme = std::move(lowered);
            s.remove_prefix(i + 1);
        }
    }
    if (!scheme) {
        // Text without a scheme can only be resolved against a special base.
        if (base == nullptr || !base->special()) return std::unexpected(std::string("relative URL without a base"));
        return parse_relative(s, *base);
    }
    if (!default_port(*scheme)) {
        Url url;
        url.scheme = std::move(*scheme);
        url.is_special = false;
        url.opaque = std::string(s);
        return url;
    }
    // The base's own scheme without "//", as in "ws:x" against a ws base, is still relative.
    // Otherwise an authority is parsed after skipping the slashes, so "ws:/h" without a base names
    // host h.
    if (base != nullptr && base->special() && base->scheme == *scheme && !(s.size() >= 2 && s[0] == '/' && s[1] == '/'))
        return parse_relative(s, *base);
    while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
    return parse_authority(std::move(*scheme), s);
}

}  // namespace tarn::proxy::ws
