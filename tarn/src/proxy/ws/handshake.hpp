#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/ws/url.hpp"

// The opening handshake of a WebSocket client (RFC 6455 section 4.1): the upgrade request and the check
// of the server's reply. Pure code; the HTTP library stays inside handshake.cpp.
namespace tarn::proxy::ws {

// The request, byte for byte:
//   GET <target> HTTP/1.1
//   Host: <host[:port]>
//   Connection: Upgrade
//   Upgrade: websocket
//   Sec-WebSocket-Version: 13
//   Sec-WebSocket-Key: <key>
//   user-agent: <user_agent>            (always, also when empty)
//   <name>: <value>                     (each entry of `headers` but "Host", the name in lower case,
//                                        sec-websocket-protocol spelt Sec-WebSocket-Protocol)
// A header name must be an HTTP token and a value may hold only tabs and the bytes 0x20 to 0x7E;
// otherwise the error names the header.
[[nodiscard]] std::expected<std::string, std::string> upgrade_request(const Url& url,
                                                                      const std::map<std::string, std::string>& headers,
                                                                      std::string_view user_agent,
                                                                      std::string_view key);

// 16 random bytes in base64: a fresh Sec-WebSocket-Key.
std::string new_key();

// The Sec-WebSocket-Accept value that answers `key`: base64 of SHA-1 of the key and the RFC's GUID.
std::string accept_value(std::string_view key);

// The reply was accepted; its head took `size` bytes (what follows is the first WebSocket data).
struct ReplyAccepted {
    std::size_t size = 0;
};
// The head of the reply is not complete yet.
struct ReplyNeedMore {};
// The reply refuses the upgrade or is not valid HTTP; the text describes why.
struct ReplyRefused {
    std::string reason;
};
using ReplyCheck = std::variant<ReplyAccepted, ReplyNeedMore, ReplyRefused>;

// The longest reply head accepted.
inline constexpr std::size_t kMaxReplyHead = 8192;

// Checks the reply at the start of `bytes`: status 101, "Upgrade" websocket, "Connection" holding the
// token upgrade (among others, as RFC 6455 allows), "Sec-WebSocket-Accept" the value for `key`; all
// compared without regard to ASCII case except the accept value.
ReplyCheck check_reply(std::span<const std::uint8_t> bytes, std::string_view key);

}  // namespace tarn::proxy::ws
