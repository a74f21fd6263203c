/*
 * Reads and writes the SOCKS5 UDP header on the server side. Parsing checks the length and the
 * fragment byte, then reads the address that follows the 3 fixed bytes. A name that reads well
 * must also pass session::domain_error. Writing appends three zero bytes and then the address in
 * the port-last layout.
 */
#include "proxy/socks/inbound/udp_codec.hpp"

#include <fmt/format.h>

namespace tarn::proxy::socks::inbound {

[[nodiscard]] std::expected<UdpHeader, IoError> parse_udp_header(std::span<const std::uint8_t> datagram) {
    constexpr std::size_t kFixed = 3;  // RSV RSV FRAG
    if (datagram.size() < kFixed) return std::unexpected(IoError::other("Short message"));
    // FRAG is byte 2. It is checked before the address, so a fragment is rejected whatever follows
    // it.
    if (const std::uint8_t frag = datagram[2]; frag != 0) {
        return std::unexpected(IoError::other(fmt::format("fragmented datagram dropped (frag {})", frag)));
    }
    auto address = SocksAddr::read_from(datagram.subspan(kFixed));
    if (address && address->is_domain()) {
        // A name that parses can still be refused. Its error replaces the address, so it gets the
        // same "Parse target address failed" prefix below.
        if (auto err = session::domain_error(address->domain().name)) address = std::unexpected(std::move(*err));
    }
    if (!address) {
        // Keeps the kind of the reader's error and puts the prefix in front of its text.
        return std::unexpected(
            IoError(address.error().kind(), "Parse target address failed: " + address.error().message()));
    }
    // DATA starts after the 3 fixed bytes and the address's encoded length.
    const std::size_t size = kFixed + address->wire_size();
    return UdpHeader{std::move(*address), size};
}

void write_udp_header(std::vector<std::uint8_t>& out, const SocksAddr& address) {
    out.insert(out.end(), {0x00, 0x00, 0x00});
    address.write_buf(out, SocksAddrWireType::PortLast);
}

}  // namespace tarn::proxy::socks::inbound
