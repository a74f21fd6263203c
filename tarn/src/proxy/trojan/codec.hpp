#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "session/session.hpp"

// The Trojan wire forms.
//
// Request, the first bytes of a connection (TCP and UDP alike):
//   | hex(SHA-224(password)) (56) | CR LF | command (1: 0x01 TCP, 0x03 UDP) | address (PortLast) | CR LF |
// UDP packet, in both directions on the same stream:
//   | address (PortLast) | length (2, big-endian) | CR LF | payload (length) |
// address: | type (1: IPv4, 3: domain, 4: IPv6) | 4 bytes / length byte + name / 16 bytes | port (2) |
namespace tarn::proxy::trojan {

enum class Command : std::uint8_t { Connect = 0x01, UdpAssociate = 0x03 };

// The password's SHA-224 digest as 56 lowercase hexadecimal characters.
std::string password_digest(std::string_view password);

// Appends the request: digest, CR LF, command, destination, CR LF.
void append_request(std::vector<std::uint8_t>& out, std::string_view digest, Command command,
                    const SocksAddr& destination);

// Appends the head of a UDP packet (address, length, CR LF); the payload follows it.
void append_packet_head(std::vector<std::uint8_t>& out, const SocksAddr& address, std::uint16_t length);

// The head of a received UDP packet.
struct PacketHead {
    SocksAddr address;
    std::uint16_t length = 0;  // payload bytes after the head
    std::size_t size = 0;      // bytes of the head itself
};
struct NeedMore {};
// Decodes the head of the packet at the start of `bytes`: the head, NeedMore when the bytes end before
// it does, or the error of a malformed head (other "invalid address type", "invalid domain" for a name
// that is not UTF-8, "Expected CLRF" when the two bytes after the length are not CR LF).
using PacketHeadResult = std::variant<PacketHead, NeedMore, IoError>;
PacketHeadResult decode_packet_head(std::span<const std::uint8_t> bytes);

}  // namespace tarn::proxy::trojan
