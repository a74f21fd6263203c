#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "common/net.hpp"
#include "session/session.hpp"

// The server side of the SOCKS5 handshake (RFC 1928), as pure decoders and encoders. Only the method
// "no authentication required" (0x00) and the commands CONNECT and UDP ASSOCIATE are served.
//
//   greeting (client):   VER 5 (1) | NMETHODS (1) | METHODS (NMETHODS)
//   method selection:    VER 5 (1) | METHOD (1: 0x00 accepted, 0xFF nothing acceptable)
//   request (client):    VER 5 (1) | CMD (1) | RSV 0 (1) | ATYP (1) | DST.ADDR | DST.PORT (2, big-endian)
//   reply:               VER 5 (1) | REP 0 (1) | RSV 0 (1) | ATYP (1) | BND.ADDR | BND.PORT (2)
//
// ATYP 1 is followed by 4 address bytes, 4 by 16, 3 by a length byte and that many bytes of name.
//
// The decoders look at a buffer holding the start of one message and answer Complete, NeedMore or
// Invalid. NeedMore names the exact length the message has at least, as far as the bytes so far tell: a
// reader that fills the buffer up to that length and asks again never takes a byte past the message, so
// whatever the client sends after its request stays in the stream. Checks run in the order the bytes
// arrive, so a bad field is reported as soon as its byte is there.
namespace tarn::proxy::socks::inbound {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

enum class Command : std::uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };

// The longest messages: a greeting with 255 methods, a request for a 255-byte name.
inline constexpr std::size_t kMaxGreetingSize = 2 + 255;
inline constexpr std::size_t kMaxRequestSize = 3 + 1 + 1 + 255 + 2;

enum class ParseStatus { Complete, NeedMore, Invalid };

struct GreetingParse {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t need = 0;          // NeedMore: the message is at least this long
    std::size_t consumed = 0;      // Complete: the greeting's length
    bool no_auth_offered = false;  // Complete: one of the methods is 0x00
    std::optional<IoError> error;  // Invalid
};

// Errors: "unknown socks version N" (VER not 5), "no socks5 authentication method specified"
// (NMETHODS 0).
GreetingParse parse_greeting(std::span<const std::uint8_t> buf);

struct RequestParse {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t need = 0;      // NeedMore: the message is at least this long
    std::size_t consumed = 0;  // Complete: the request's length
    Command command = Command::Connect;
    std::optional<SocksAddr> destination;  // Complete
    std::optional<IoError> error;          // Invalid
};

// Errors, in the order the fields arrive: "unknown socks version N", "non-zero socks5 reserved field",
// "unsupported socks5 cmd N" (anything but CONNECT and UDP ASSOCIATE), "invalid address type",
// "invalid domain" (a name that is not UTF-8). A domain name stays a domain even when it spells an IP
// address.
RequestParse parse_request(std::span<const std::uint8_t> buf);

// The method selection: 05 00 when `accepted`, else 05 FF.
std::array<std::uint8_t, 2> method_reply(bool accepted);

// A success reply carrying `bound` in the port-last layout (10 bytes for IPv4, 22 for IPv6).
std::vector<std::uint8_t> success_reply(const SocketAddr& bound);

}  // namespace tarn::proxy::socks::inbound
