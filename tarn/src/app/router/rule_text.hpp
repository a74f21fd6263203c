#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/net.hpp"

// Parsers of the texts that routing rules carry unchecked from the configuration.
namespace tarn::app {

using Uint128 = unsigned __int128;

// One address block: an IPv4 or IPv6 network address with its host bits zero, and a prefix length.
// Addresses are held as integers (IPv4 in the low 32 bits) so blocks compare and mask cheaply.
struct CidrBlock {
    bool v6 = false;
    Uint128 network = 0;
    std::uint8_t prefix = 0;

    // The last address of the block.
    Uint128 last() const;
    // True for an address of the same family whose first `prefix` bits equal the network's. An
    // IPv4-mapped IPv6 address is IPv6.
    bool contains(const IpAddr& addr) const;
    bool contains(bool addr_v6, Uint128 addr) const;
    // "10.0.0.0/8", "2001:db8::/32".
    std::string to_string() const;

    bool operator==(const CidrBlock&) const = default;
};

// The integer form of an address (IPv4 in the low 32 bits).
Uint128 to_uint128(const IpAddr& addr);

// Address text, optionally followed by "/" and a decimal prefix length (cut at the last "/"). Without a
// length the block is the one address. Errors: "couldn't parse address in network: invalid IP address
// syntax", "couldn't parse length in network: <reason>", "invalid length for network: <n>", "host part
// of address was not zero".
[[nodiscard]] std::expected<CidrBlock, std::string> parse_cidr(std::string_view text);

struct PortRange {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    bool operator==(const PortRange&) const = default;
};

// "start-end": exactly two decimal numbers 0..65535 (an optional leading "+", no blanks), start <= end.
// Error: "invalid port range".
[[nodiscard]] std::expected<PortRange, std::string> parse_port_range(std::string_view text);

}  // namespace tarn::app
