#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "session/session.hpp"

// The header in front of every datagram on a SOCKS5 server's UDP socket (RFC 1928, section 7), from
// the client (the target) and back to it (where the reply came from):
//
//   | RSV 0x0000 (2) | FRAG (1) | ATYP (1) | ADDR (4 / 1+len / 16) | PORT (2, big-endian) | DATA |
//
// This server reassembles nothing, so a fragment (FRAG not 0) is dropped as the RFC asks of a server
// without reassembly. The two reserved bytes are not looked at.
namespace tarn::proxy::socks::inbound {

struct UdpHeader {
    SocksAddr address;
    std::size_t size = 0;  // bytes of the header; DATA starts here
};

// The header at the start of one whole datagram. Errors: "Short message" (fewer than 3 bytes),
// "fragmented datagram dropped (frag N)", "Parse target address failed: " followed by the address
// reader's error ("insufficient bytes", "invalid address type", "invalid domain: ...").
[[nodiscard]] std::expected<UdpHeader, IoError> parse_udp_header(std::span<const std::uint8_t> datagram);

// Appends the header for a datagram from or to `address`: 00 00 00 and the address in the port-last
// layout.
void write_udp_header(std::vector<std::uint8_t>& out, const SocksAddr& address);

}  // namespace tarn::proxy::socks::inbound
