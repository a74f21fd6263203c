/*
 * Recognises an HTTP/1 request head in sniffed bytes. parse_http_request splits the bytes into
 * lines and decodes each one leniently. It checks the request line against a fixed method list,
 * stores method, path and other headers in the session's attributes, and returns the Host value.
 * is_partial_request_head tells a caller whether to wait for more bytes before parsing.
 */
#include "common/sniff/http_sniff.hpp"

#include <array>
#include <string_view>

#include "common/sniff/text.hpp"
#include "common/text_case.hpp"

namespace tarn::sniff {

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "CONNECT"};

// The host part of the text after "Host:".
std::string_view host_of(std::string_view value) {
    // Only the bracket test uses the trimmed text. The plain case cuts the raw value, so "
    // example.com:80" gives " example.com", which the caller trims.
    std::string_view t = trim_space(value);
    if (t.starts_with('[')) {
        auto close = t.find(']');
        // "[::1]:8080" gives "::1". A '[' with no ']' falls through to the cut at the first ':'.
        if (close != std::string_view::npos) return t.substr(1, close - 1);
    }
    return value.substr(0, value.find(':'));
}

// The path of a request line: after the method and one (ASCII) character, up to the first space.
std::string_view path_of(std::string_view line, std::string_view method) {
    std::string_view rest = line.substr(method.size());
    // For "GET /a b HTTP/1.1" the rest is " /a b HTTP/1.1"; the space is skipped and the path is
    // "/a".
    if (rest.empty() || static_cast<unsigned char>(rest[0]) >= 0x80) return {};
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(' '));
}

}  // namespace

bool is_partial_request_head(std::span<const std::uint8_t> buf) {
    const std::string_view all(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (all.empty()) return false;
    for (auto m : kMethods) {
        // Text shorter than a method is partial when it is that method's prefix ("GE"); otherwise
        // it must start with the method. The first match decides, since the answer below does not
        // depend on which method matched.
        if (all.size() < m.size() ? m.starts_with(all) : all.starts_with(m)) {
            // A line end followed by an empty line, with or without "\r", completes the head.
            return all.find("\n\n") == std::string_view::npos && all.find("\n\r\n") == std::string_view::npos;
        }
    }
    return false;
}

std::optional<std::string> parse_http_request(std::span<const std::uint8_t> buf, Session& sess) {
    std::string_view all(reinterpret_cast<const char*>(buf.data()), buf.size());
    std::optional<std::string> host;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = all.find('\n', start);
        const std::string_view raw = nl == std::string_view::npos ? all.substr(start) : all.substr(start, nl - start);
        const std::string line = utf8_lossy(raw);
        if (line.empty() || line == "\r") break;

        if (sess.protocol != SniffedProtocol::Http) {
            std::string_view method;
            for (auto m : kMethods) {
                if (line.starts_with(m)) {
                    method = m;
                    break;
                }
            }
            if (method.empty()) return std::nullopt;
            // Any protocol other than Other is kept as it is, so the check below stores method and
            // path but returns no host.
            if (sess.protocol == SniffedProtocol::Other) sess.protocol = SniffedProtocol::Http;
            sess.attrs.insert_or_assign("method", std::string(method));
            sess.attrs.insert_or_assign("path", std::string(path_of(line, method)));
            if (sess.protocol != SniffedProtocol::Http) return std::nullopt;
        }

        // The match is case-sensitive: "host: a" goes to the branch below and is stored as the
        // attribute "host". The request line also falls through to these checks, so an absolute
        // URI with a ':' adds an attribute.
        if (line.size() >= 5 && line.starts_with("Host:")) {
            host = std::string(host_of(std::string_view(line).substr(5)));
        } else if (auto c1 = line.find(':'); c1 != std::string::npos) {
            std::string_view lv(line);
            std::string_view name = lv.substr(0, c1);
            std::string_view after = lv.substr(c1 + 1);
            std::string_view value = after.substr(0, after.find(':'));
            sess.attrs.insert_or_assign(unicode_lower(trim_space(name)), unicode_lower(trim_space(value)));
        }

        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!host) return std::nullopt;
    // A Host value of " a.b " becomes "a.b"; a value of only blanks gives none.
    std::string_view h = trim_space(*host);
    if (h.empty()) return std::nullopt;
    return std::string(h);
}

}  // namespace tarn::sniff
