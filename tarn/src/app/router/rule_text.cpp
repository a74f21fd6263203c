/*
 * Turns the address-block and port-range texts of routing rules into checked values, with the
 * error text for each refusal. An address is held as an unsigned 128-bit integer, with IPv4 in the
 * low 32 bits, so a block is its network integer, its family flag and a prefix length. `host_mask`
 * gives the bits below the prefix; membership, the last address and the zero-host-part check are
 * all masks with it. Port ranges split at a single dash and read each side as a decimal port.
 */
#include "app/router/rule_text.hpp"

#include <charconv>

namespace tarn::app {
namespace {

constexpr Uint128 kAllOnes = ~static_cast<Uint128>(0);

int width(bool v6) {
    return v6 ? 128 : 32;
}

// Bits of the host part for a prefix length (all of them for /0).
Uint128 host_mask(bool v6, int prefix) {
    // IPv4 /24 gives 8 host bits and a mask of 0xff; IPv6 /64 gives the low 64 bits.
    const int host_bits = width(v6) - prefix;
    if (host_bits <= 0) return 0;
    const Uint128 ones = v6 ? kAllOnes : static_cast<Uint128>(0xffffffffu);
    // Only IPv6 /0 reaches 128 host bits, and shifting a 128-bit one by 128 is undefined, so the
    // full mask is returned directly.
    if (host_bits >= 128) return ones;
    return ones & ((static_cast<Uint128>(1) << host_bits) - 1);
}

// Parses an unsigned decimal the way the length of a network is read: digits only, with the reasons a
// number is refused.
[[nodiscard]] std::expected<unsigned, std::string> parse_length(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long digit run stops early: "300" goes 3, 30, 300 and is
        // refused. Leading zeros pass, so "008" reads as 8.
        if (value > 255) return std::unexpected(std::string("number too large to fit in target type"));
    }
    return value;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // `from_chars` takes no sign, so one "+" is stripped here. A "-" or a second "+" is still
    // refused by it.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end check refuses trailing text such as "80a"; values above 65535 are refused before the
    // narrowing cast.
    if (ec != std::errc() || ptr != s.data() + s.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Uint128 to_uint128(const IpAddr& addr) {
    if (addr.is_v4()) return addr.to_v4().to_uint();
    Uint128 v = 0;
    // The first byte becomes the most significant, matching the big-endian order of the address.
    for (auto b : addr.to_v6().to_bytes()) v = (v << 8) | b;
    return v;
}

Uint128 CidrBlock::last() const {
    return network | host_mask(v6, prefix);
}

bool CidrBlock::contains(bool addr_v6, Uint128 addr) const {
    if (addr_v6 != v6) return false;
    return (addr & ~host_mask(v6, prefix)) == network;
}

bool CidrBlock::contains(const IpAddr& addr) const {
    return contains(addr.is_v6(), to_uint128(addr));
}

std::string CidrBlock::to_string() const {
    IpAddr a;
    if (v6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        Uint128 n = network;
        for (int i = 15; i >= 0; --i) {
            // The reverse of `to_uint128`: the lowest byte goes to the last slot.
            bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xff);
            n >>= 8;
        }
        a = boost::asio::ip::address_v6(bytes);
    } else {
        a = boost::asio::ip::address_v4(static_cast<std::uint32_t>(network));
    }
    return a.to_string() + "/" + std::to_string(prefix);
}

[[nodiscard]] std::expected<CidrBlock, std::string> parse_cidr(std::string_view text) {
    std::string_view addr_text = text;
    std::optional<std::string_view> len_text;
    // Cut at the last "/", so "a/b/24" tries "a/b" as the address and fails there.
    if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
        addr_text = text.substr(0, slash);
        len_text = text.substr(slash + 1);
    }
    auto addr = parse_ip(addr_text);
    if (!addr) return std::unexpected(std::string("couldn't parse address in network: invalid IP address syntax"));
    CidrBlock b;
    b.v6 = addr->is_v6();
    b.network = to_uint128(*addr);
    // Without a length the prefix is the full width, a block of one address.
    unsigned len = static_cast<unsigned>(width(b.v6));
    if (len_text) {
        auto parsed = parse_length(*len_text);
        if (!parsed) return std::unexpected("couldn't parse length in network: " + parsed.error());
        len = *parsed;
        if (len > static_cast<unsigned>(width(b.v6))) {
            return std::unexpected("invalid length for network: " + std::to_string(len));
        }
    }
    b.prefix = static_cast<std::uint8_t>(len);
    if ((b.network & host_mask(b.v6, b.prefix)) != 0) {
        return std::unexpected(std::string("host part of address was not zero"));
    }
    return b;
}

[[nodiscard]] std::expected<PortRange, std::string> parse_port_range(std::string_view text) {
    auto invalid = [] { return std::unexpected(std::string("invalid port range")); };
    auto dash = text.find('-');
    // Exactly one dash: "1-2-3" and "80" are both refused.
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return invalid();
    auto start = parse_port(text.substr(0, dash));
    auto end = parse_port(text.substr(dash + 1));
    // An empty side fails in `parse_port`. start equal to end is allowed, a range of one port.
    if (!start || !end || *start > *end) return invalid();
    return PortRange{*start, *end};
}

}  // namespace tarn::app
