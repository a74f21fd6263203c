/*
 * Implements the HTTP/2 side of one DNS-over-HTTPS query with nghttp2's in-memory API, so no
 * socket is touched here. start() builds a client session and queues settings and a single POST
 * that carries the DNS message. output() hands the caller the bytes to send, input() runs received
 * bytes through the session, and closed() marks the end of the connection. The static DohCallbacks
 * record the response's status, content type and body into the exchange and set done_ once the
 * stream ends or fails, with fail() keeping only the first error. result() turns those fields into
 * the body or an error text.
 */
#include "app/dns_client/doh_exchange.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/text_case.hpp"

namespace tarn::app::dns_client {

namespace {

constexpr std::string_view kMediaType = "application/dns-message";

// Accepts 1 to 5 decimal digits with a value in 1..65535, rejecting signs, trailing characters and
// zero. For example "08080" gives 8080, while "65536", "0" and "" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "application/dns-message", possibly followed by parameters (RFC 9110 section 8.3.1).
bool is_dns_message_type(std::string_view value) {
    // Only the part before the first ';' counts, with trailing spaces and tabs trimmed and
    // compared case-insensitively, so "Application/DNS-Message ; charset=x" matches.
    const auto semi = value.find(';');
    std::string_view type = value.substr(0, semi);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return ascii_iequals(type, kMediaType);
}

// The casts only satisfy nghttp2_nv's non-const pointer fields. The viewed text must stay valid
// until the request is submitted, which holds for the literals, the caller's authority and the
// local `length` used in start().
nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

DohServer parse_doh_server(std::string_view entry) {
    std::string text(entry);
    for (auto pos = text.find("https://"); pos != std::string::npos; pos = text.find("https://")) {
        text.erase(pos, 8);
    }
    text.erase(std::min(text.find('/'), text.size()));

    DohServer server;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string::npos) {
            const std::string_view rest = std::string_view(text).substr(close + 1);
            if (rest.empty()) {
                server.host = text.substr(1, close - 1);
                return server;
            }
            if (rest.front() == ':') {
                if (auto port = parse_port(rest.substr(1))) {
                    server.host = text.substr(1, close - 1);
                    server.port = *port;
                    return server;
                }
            }
        }
    } else if (const auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        if (auto port = parse_port(std::string_view(text).substr(colon + 1))) {
            server.host = text.substr(0, colon);
            server.port = *port;
            return server;
        }
    }
    server.host = std::move(text);
    return server;
}

// nghttp2's callbacks, with the exchange as their user data.
struct DohCallbacks {
    // The user data given to nghttp2_session_client_new is the exchange itself, so every callback
    // recovers it with this cast.
    static DohExchange& self(void* user) { return *static_cast<DohExchange*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto& ex = self(user);
        // Header blocks of other streams and push categories are ignored; a later header block on
        // this stream overwrites the status and content type set by an earlier one.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != ex.stream_id_) return 0;
        if (frame->headers.cat != NGHTTP2_HCAT_RESPONSE && frame->headers.cat != NGHTTP2_HCAT_HEADERS) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            // nghttp2 has checked that it is three digits.
            unsigned code = 0;
            std::from_chars(v.data(), v.data() + v.size(), code);
            ex.status_ = code;
        } else if (n == "content-type") {
            // The last content-type header on the stream decides dns_message_.
            ex.dns_message_ = is_dns_message_type(v);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto& ex = self(user);
        if (stream_id != ex.stream_id_ || ex.done_) return 0;
        // The check is written as a subtraction so it cannot overflow: body_ never grows past
        // kMaxDnsMessage, so the difference is the room left. A chunk that does not fit fails the
        // exchange, and later chunks are dropped because done_ is then set.
        if (len > kMaxDnsMessage - ex.body_.size()) {
            ex.fail("response too large");
            return 0;
        }
        ex.body_.insert(ex.body_.end(), data, data + len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& ex = self(user);
        if (frame->hd.stream_id != ex.stream_id_ || ex.done_) return 0;
        // END_STREAM on the response HEADERS (an answer without a body) or on the last DATA frame
        // completes the exchange.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            // An informational (1xx) response never ends the stream, so the status is the final one.
            ex.complete_ = true;
            ex.done_ = true;
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        auto& ex = self(user);
        // A close after completion is ignored because done_ is already set. A close before it is a
        // failure, either a reset with an HTTP/2 error code or a clean close without END_STREAM.
        if (stream_id != ex.stream_id_ || ex.done_) return 0;
        ex.fail(error_code != 0 ? "stream reset (code " + std::to_string(error_code) + ")"
                                : std::string("stream closed before the response"));
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user) {
        auto& ex = self(user);
        // The stored query is served in pieces of at most `length` bytes, and EOF is flagged with
        // the last piece, which ends the request stream. An empty query goes out as one empty
        // chunk with EOF.
        const std::size_t n = std::min(length, ex.query_.size() - ex.query_sent_);
        std::memcpy(buf, ex.query_.data() + ex.query_sent_, n);
        ex.query_sent_ += n;
        if (ex.query_sent_ == ex.query_.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

std::expected<std::unique_ptr<DohExchange>, std::string> DohExchange::start(std::string_view authority,
                                                                            std::span<const std::uint8_t> query) {
    // The query has the same bound as the response body.
    if (query.size() > kMaxDnsMessage) return std::unexpected(std::string("query too large"));
    // The exchange is made before the session so its address can serve as the callbacks' user
    // data. It lives on the heap, so that address stays fixed while the unique_ptr is moved to the
    // caller.
    std::unique_ptr<DohExchange> ex(new DohExchange());
    ex->query_.assign(query.begin(), query.end());

    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return std::unexpected(std::string("out of memory"));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &DohCallbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &DohCallbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &DohCallbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &DohCallbacks::on_stream_close);
    const int rv = nghttp2_session_client_new(&ex->session_, cbs, ex.get());
    // The session keeps its own copy of the callbacks, so the set is deleted at once, on failure
    // as well.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return std::unexpected(std::string(nghttp2_strerror(rv)));

    // The server may not push, and this client opens one stream only.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}};
    if (int r = nghttp2_submit_settings(ex->session_, NGHTTP2_FLAG_NONE, settings, 2); r != 0) {
        return std::unexpected(std::string(nghttp2_strerror(r)));
    }

    // The content-length is the query's exact size, matching the bytes read_body hands out.
    const std::string length = std::to_string(query.size());
    const nghttp2_nv headers[] = {header(":method", "POST"),          header(":scheme", "https"),
                                  header(":authority", authority),    header(":path", kDohPath),
                                  header("content-type", kMediaType), header("accept", kMediaType),
                                  header("content-length", length)};
    nghttp2_data_provider body{};
    body.read_callback = &DohCallbacks::read_body;
    // The request is only queued here and goes out through output(). The returned id is the stream
    // that every callback filters on.
    const std::int32_t id = nghttp2_submit_request(ex->session_, nullptr, headers, std::size(headers), &body, nullptr);
    if (id < 0) return std::unexpected(std::string(nghttp2_strerror(id)));
    ex->stream_id_ = id;
    return ex;
}

DohExchange::~DohExchange() {
    // session_ is null when start() failed before the session was created.
    if (session_ != nullptr) nghttp2_session_del(session_);
}

void DohExchange::fail(std::string why) {
    // Only the first failure is kept, and nothing is recorded once the exchange has completed.
    if (done_) return;
    error_ = std::move(why);
    done_ = true;
}

std::expected<std::span<const std::uint8_t>, std::string> DohExchange::output() {
    const std::uint8_t* data = nullptr;
    // The span points into nghttp2's buffer and must be written before output() is called again. A
    // size of 0 means nothing is pending, which ends the caller's write loop.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
        fail(nghttp2_strerror(static_cast<int>(n)));
        return std::unexpected(error_);
    }
    return std::span<const std::uint8_t>(data, static_cast<std::size_t>(n));
}

std::expected<void, std::string> DohExchange::input(std::span<const std::uint8_t> bytes) {
    // The DohCallbacks run synchronously inside this call, and the session may queue frames
    // (acknowledgements, window updates) for the next output().
    const ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    if (n < 0) {
        fail(nghttp2_strerror(static_cast<int>(n)));
        return std::unexpected(error_);
    }
    // A connection the server has given up (GOAWAY, protocol error) has nothing more to give.
    if (!done_ && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        fail("connection closed before the response");
    }
    return {};
}

void DohExchange::closed() {
    // A peer EOF counts as a failure only if the stream has not completed yet; otherwise fail()
    // ignores it.
    fail("connection closed before the response");
}

std::expected<std::vector<std::uint8_t>, std::string> DohExchange::result() const {
    // The checks run in this order, so a completed 404 reports "http status 404" even with a DNS
    // content type, and a missing :status shows as "http status 0".
    if (!error_.empty()) return std::unexpected(error_);
    if (!complete_) return std::unexpected(std::string("connection closed before the response"));
    if (status_.value_or(0) != 200) return std::unexpected("http status " + std::to_string(status_.value_or(0)));
    if (!dns_message_) return std::unexpected(std::string("unexpected content type"));
    return body_;
}

}  // namespace tarn::app::dns_client
