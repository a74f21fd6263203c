#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct nghttp2_session;

// DNS over HTTPS without I/O: where an entry of the server list points, and one request over a fresh
// HTTP/2 connection. The caller moves the bytes between the exchange and the TLS stream, so the fuzz
// harness can drive the answer path with any bytes.
namespace tarn::app::dns_client {

// The server of a DNS-over-HTTPS entry: the text with every "https://" removed, up to the first "/".
// An explicit port ("host:8443", "[::1]:8443") is used, and the host is the text without it; otherwise
// the port is 443 and the host the whole text.
struct DohServer {
    std::string host;
    std::uint16_t port = 443;
};
DohServer parse_doh_server(std::string_view entry);

// The path every request goes to, whatever path the entry names.
inline constexpr std::string_view kDohPath = "/dns-query";
// The largest DNS message (RFC 8484 section 6 keeps the 64 KiB limit of DNS over TCP).
inline constexpr std::size_t kMaxDnsMessage = 65535;

// One POST of a DNS message (RFC 8484 section 4.1) on stream 1 of a new HTTP/2 connection (RFC 9113):
// the client preface with SETTINGS, then HEADERS and DATA:
//   :method POST  :scheme https  :authority <authority>  :path /dns-query
//   content-type application/dns-message  accept application/dns-message  content-length <n>
// The response counts when its status is 200 and its content type application/dns-message; its body
// is the answer (at most kMaxDnsMessage bytes).
class DohExchange {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<DohExchange>, std::string> start(
        std::string_view authority, std::span<const std::uint8_t> query);
    ~DohExchange();
    DohExchange(const DohExchange&) = delete;
    DohExchange& operator=(const DohExchange&) = delete;

    // The next bytes to write to the server; empty when there is nothing to write now. The span is
    // valid until the next call. Error: the connection cannot go on.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> output();
    // Bytes read from the server. Error: they break the protocol; the exchange is over.
    [[nodiscard]] std::expected<void, std::string> input(std::span<const std::uint8_t> bytes);
    // The server closed the connection.
    void closed();

    // Whether the response is complete or the exchange has failed: nothing more to read.
    bool finished() const { return done_; }
    // The answer's bytes, or why there is none: "http status 404", "unexpected content type",
    // "response too large", "stream reset (code N)", "connection closed before the response", or a
    // protocol error of the connection.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> result() const;

private:
    DohExchange() = default;
    friend struct DohCallbacks;
    void fail(std::string why);

    nghttp2_session* session_ = nullptr;
    std::vector<std::uint8_t> query_;
    std::size_t query_sent_ = 0;
    std::int32_t stream_id_ = -1;
    std::optional<unsigned> status_;
    bool dns_message_ = false;
    std::vector<std::uint8_t> body_;
    bool complete_ = false;
    bool done_ = false;
    std::string error_;
};

}  // namespace tarn::app::dns_client
