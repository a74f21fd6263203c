/*
 * Turns an established stream into a client WebSocket connection. The URL is built from the
 * configured "Host" entry or the session's destination, and the configured path is resolved
 * against it. The upgrade request from handshake.hpp is then written, and run_handshake reads
 * until check_reply decides, all under the handshake time limit. The bytes that came behind the
 * reply's head become the start of the WebSocket stream. Every failure is rethrown with the URL in
 * its text, except cancellation, which passes unchanged.
 */
#include "proxy/ws/tcp.hpp"

#include <variant>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "option/option.hpp"
#include "proxy/ws/handshake.hpp"
#include "proxy/ws/stream.hpp"
#include "proxy/ws/url.hpp"

namespace tarn::proxy::ws {

namespace {

// Each read adds this many bytes of room to the reply buffer. The buffer keeps every byte read so
// far, so check_reply always sees the reply from its first byte.
constexpr std::size_t kReplyRead = 4096;

// Writes the request and reads until the reply is decided. Returns the bytes behind the reply's head.
// Throws the stream's errors, or IoError other with the refusal's description.
asio::awaitable<std::vector<std::uint8_t>> run_handshake(ProxyStream& stream, const std::string& request,
                                                         const std::string& key) {
    co_await stream.write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    co_await stream.flush();
    std::vector<std::uint8_t> buf;
    for (;;) {
        const std::size_t have = buf.size();
        buf.resize(have + kReplyRead);
        const std::size_t n = co_await stream.read(MutableBytes(buf.data() + have, kReplyRead));
        buf.resize(have + n);
        // The server ended the connection before the reply was decided; handle rewraps this as
        // "connect ws URL failed: ...".
        if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "connection closed during the handshake");
        auto check = check_reply(buf, key);
        if (auto* refused = std::get_if<ReplyRefused>(&check)) throw IoError::other(refused->reason);
        if (auto* accepted = std::get_if<ReplyAccepted>(&check)) {
            // What stays are the bytes behind the head, the start of the first frames, handed on
            // to make_ws_stream.
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(accepted->size));
            co_return buf;
        }
    }
}

}  // namespace

std::optional<OutboundConnect> WsTcpHandler::connect_addr() const {
    return OutboundConnect::next();
}

asio::awaitable<AnyStream> WsTcpHandler::handle(const Session& sess, AnyStream stream) const {
    if (!stream) throw IoError::other("invalid input");
    auto host = headers_.find("Host");
    std::string host_text;
    if (host != headers_.end()) {
        host_text = host->second;
    } else if (sess.destination.is_ip() && sess.destination.ip().address().is_v6()) {
        // An IPv6 address goes into a URL in brackets, without its scope.
        host_text = "[" + sess.destination.ip().address().to_v6().to_string() + "]";
        // The erase keeps the closing bracket: "[fe80::1%eth0]" becomes "[fe80::1]".
        if (auto pct = host_text.find('%'); pct != std::string::npos) host_text.erase(pct, host_text.size() - 1 - pct);
    } else {
        host_text = sess.destination.host();
    }
    auto base = parse_url("ws://" + host_text);
    if (!base) throw IoError(IoErrorKind::InvalidInput, "invalid ws url: " + base.error());
    auto url = parse_url(path_, &*base);
    if (!url) throw IoError(IoErrorKind::InvalidInput, "invalid ws url: " + url.error());
    const std::string prefix = "connect ws " + url->serialize() + " failed: ";

    const std::string key = new_key();
    auto request = upgrade_request(*url, headers_, option::HTTP_USER_AGENT(), key);
    if (!request) throw IoError::other(prefix + request.error());

    std::vector<std::uint8_t> initial;
    try {
        initial = co_await async::handshake_within(run_handshake(*stream, *request, key), "ws", handshake_limit_);
    } catch (const IoError& e) {
        // Only cancellation keeps its kind; a timeout gets its own text, and every other error
        // becomes other with the URL prefix.
        if (e.kind() == IoErrorKind::TimedOut) throw IoError(IoErrorKind::TimedOut, prefix + "handshake timed out");
        if (e.kind() == IoErrorKind::Cancelled) throw;
        throw IoError::other(prefix + e.message());
    }
    auto ex = co_await asio::this_coro::executor;
    co_return make_ws_stream(std::move(stream), std::move(initial), ex);
}

}  // namespace tarn::proxy::ws
