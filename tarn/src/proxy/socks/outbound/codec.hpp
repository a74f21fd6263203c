#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "session/session.hpp"

// The client side of SOCKS5 (RFC 1928) as bytes: the messages the client sends and the decoders of
// what the server answers. Pure code: nothing here reads or writes a socket.
//
// Method selection (client -> server, server -> client):
//   | ver 5 | nmethods 1 | method 0 |          | ver 5 | method |
// Request (client -> server) and reply (server -> client):
//   | ver 5 | cmd / rep | rsv 0 | atyp | addr | port |
//   atyp 1: addr is 4 bytes; 3: a length byte and that many name bytes; 4: 16 bytes. port big-endian.
// UDP request header, in front of every datagram to or from the relay (RFC 1928, section 7):
//   | rsv 0 0 | frag 0 | atyp | addr | port | payload |
//
// Protocol violations are IoErrors of kind other with fixed texts ("Invalid SOCKS version: 6").
namespace tarn::proxy::socks::outbound {

// The greeting: version 5 offering one method, 0 (no authentication required). No other method is
// ever offered.
inline constexpr std::array<std::uint8_t, 3> kGreeting{0x05, 0x01, 0x00};

// UDP ASSOCIATE naming 0.0.0.0 port 0 as the client address: the server takes datagrams from the
// address the control connection comes from, whatever port the local socket has.
inline constexpr std::array<std::uint8_t, 10> kUdpAssociate{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// The longest UDP request header: 4 fixed bytes, a length byte, a 255-byte name and the port.
inline constexpr std::size_t kMaxUdpHeader = 4 + 1 + 255 + 2;

// The CONNECT request for `destination`: an IP address as type 1 or 4, a name as type 3 (the name is
// sent as it is, never resolved here).
std::vector<std::uint8_t> connect_request(const SocksAddr& destination);

// Checks the server's method selection; the server must pick method 0.
// Errors: "SOCKS version is 4 when 5 is expected", "Invalid SOCKS version: V", "No acceptable methods"
// (0xFF), "Unexpected authentication method: M" (a method that was not offered).
[[nodiscard]] std::expected<void, IoError> check_method_reply(std::uint8_t version, std::uint8_t method);

// "GeneralFailure", ... "AddressTypeNotSupported" for codes 1 to 8, "Unassigned(N)" for the rest.
std::string reply_code_name(std::uint8_t code);

// The outcome of decoding a reply from the bytes received so far.
struct ReplyNeedMore {
    std::size_t total;  // the reply is at least this many bytes long
};
struct ReplyDone {
    SocksAddr bound;   // BND.ADDR and BND.PORT as the server sent them
    std::size_t size;  // bytes of the reply; anything after them belongs to the session
};
using ReplyDecode = std::variant<ReplyNeedMore, ReplyDone, IoError>;

// Decodes a reply from the start of `bytes`, checking in order: version, reply code ("Unsuccessful
// reply: NAME"), reserved byte ("Invalid reserved bytes: B"), address type ("Invalid address type: T").
// Never asks for more bytes than the reply has, so a caller that reads exactly what it is told takes
// nothing of the session's bytes off the stream.
ReplyDecode decode_reply(std::span<const std::uint8_t> bytes);

// A decoded UDP request header.
struct UdpHeader {
    SocksAddr address;  // where the datagram comes from (relay -> client) or goes to
    std::size_t size;   // header bytes; the payload follows
};

// Decodes the header at the start of a received datagram, checked against the datagram's length.
// Errors (kind other): "Invalid reserved bytes: B", "Invalid fragment id: F", "Invalid address type: T",
// "Invalid UDP header: datagram of N bytes ends inside its header", "Invalid UDP header: the source name
// is not UTF-8".
[[nodiscard]] std::expected<UdpHeader, IoError> decode_udp_header(std::span<const std::uint8_t> datagram);

// Writes the header for an IP `target` into `out` (10 bytes for IPv4, 22 for IPv6) and returns its size.
std::size_t write_udp_header(std::span<std::uint8_t, 22> out, const SocketAddr& target);

}  // namespace tarn::proxy::socks::outbound
