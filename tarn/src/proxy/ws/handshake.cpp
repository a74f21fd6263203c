/*
 * Runs the client half of the WebSocket opening handshake. new_key draws a random base64 key.
 * upgrade_request turns a ws or wss URL and the user's headers into the text of the HTTP/1.1 GET
 * upgrade request, refusing names and values that break the header syntax. check_reply is fed the
 * reply bytes received so far until it stops asking for more. It accepts only a 101 reply whose
 * Upgrade, Connection and Sec-WebSocket-Accept headers match, where the last must equal
 * accept_value of the key sent. ReplyAccepted carries how many bytes the reply head used, so the
 * bytes after it can be read as frames.
 */
#include "proxy/ws/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "common/base64.hpp"
#include "common/io_error.hpp"
#include "common/text_case.hpp"

namespace tarn::proxy::ws {

namespace {

namespace http = boost::beast::http;

// The fixed GUID that RFC 6455 appends to the client key before hashing.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

// Only visible ASCII and tab pass, so CR and LF cannot end a header line early and bytes above
// 0x7E are refused.
bool valid_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated list holds `token`, compared without regard to case.
bool has_token(std::string_view list, std::string_view token) {
    // Example: "keep-alive, Upgrade" splits into "keep-alive" and " Upgrade"; the second trims to
    // "Upgrade" and matches "upgrade".
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (ascii_iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> upgrade_request(const Url& url,
                                                                      const std::map<std::string, std::string>& headers,
                                                                      std::string_view user_agent,
                                                                      std::string_view key) {
    if (url.scheme != "ws" && url.scheme != "wss") return std::unexpected("URL scheme not supported: " + url.scheme);
    if (!valid_value(user_agent)) return std::unexpected(std::string("invalid value of header user-agent"));
    // The 11 selects HTTP/1.1, the version an upgrade request needs.
    http::request<http::empty_body> req{http::verb::get, url.target(), 11};
    req.set(http::field::host, url.authority());
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
    req.insert("user-agent", user_agent);
    for (const auto& [name, value] : headers) {
        // Only an entry named exactly "Host" is skipped; the Host line always comes from the URL
        // authority.
        if (name == "Host") continue;
        if (!valid_name(name)) return std::unexpected("invalid header name " + name);
        if (!valid_value(value)) return std::unexpected("invalid value of header " + name);
        // Names go in lower-cased; sec-websocket-protocol is inserted through its field code, and
        // every other name goes in as text.
        const std::string n = ascii_lower(name);
        if (n == "sec-websocket-protocol") {
            req.insert(http::field::sec_websocket_protocol, value);
        } else {
            req.insert(n, value);
        }
    }
    std::ostringstream os;
    // Beast writes the request line and headers with CRLF endings and a blank line; the empty body
    // adds nothing.
    os << req;
    return std::move(os).str();
}

std::string new_key() {
    std::array<std::uint8_t, 16> raw{};
    // RAND_bytes returns 1 only on success; any other result leaves no usable key.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw IoError::other("no random bytes");
    return base64_encode(raw);
}

std::string accept_value(std::string_view key) {
    std::string input(key);
    input += kGuid;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha1(), nullptr);
    // SHA-1 gives 20 bytes, so the accept value is 28 base64 characters.
    return base64_encode(std::span<const std::uint8_t>(md.data(), len));
}

ReplyCheck check_reply(std::span<const std::uint8_t> bytes, std::string_view key) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kMaxReplyHead);
    // With eager off, the parser stops after the head, so `used` counts the head only and later
    // bytes stay for the frames.
    parser.eager(false);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
        // A buffer that already reaches the head limit without finishing the head can never
        // complete.
        if (bytes.size() >= kMaxReplyHead) return ReplyRefused{"reply head too long"};
        return ReplyNeedMore{};
    }
    if (ec) return ReplyRefused{"invalid HTTP reply: " + ec.message()};
    // No error but an unfinished head still means more bytes are needed.
    if (!parser.is_header_done()) return ReplyNeedMore{};
    const auto& res = parser.get();
    if (res.result_int() != 101) {
        return ReplyRefused{"HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason())};
    }
    auto upgrade = res.find(http::field::upgrade);
    if (upgrade == res.end() || !ascii_iequals(trim(upgrade->value()), "websocket")) {
        return ReplyRefused{"WebSocket protocol error: missing or wrong Upgrade header"};
    }
    auto connection = res.find(http::field::connection);
    if (connection == res.end() || !has_token(connection->value(), "upgrade")) {
        return ReplyRefused{"WebSocket protocol error: missing or wrong Connection header"};
    }
    auto accept = res.find(http::field::sec_websocket_accept);
    // The comparison is exact after trimming, since base64 is case sensitive.
    if (accept == res.end() || trim(accept->value()) != accept_value(key)) {
        return ReplyRefused{"WebSocket protocol error: missing or wrong Sec-WebSocket-Accept header"};
    }
    return ReplyAccepted{used};
}

}  // namespace tarn::proxy::ws
