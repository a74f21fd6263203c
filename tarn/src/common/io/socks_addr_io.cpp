/*
 * Parses a SOCKS-style address from a stream in one of two layouts, with the port either before
 * the type byte or after the address, and builds a SocksAddr from it.
 */
#include "common/io/socks_addr_io.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "common/utf8.hpp"

namespace tarn::io {

namespace {

enum class AddrType { V4, Domain, V6 };

// Reads a big-endian 16-bit value: bytes 0x01 0xBB give 443.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

asio::awaitable<SocksAddr> read_socks_addr(ProxyStream& stream, SocksAddrWireType layout) {
    const bool port_first = layout == SocksAddrWireType::PortFirst;
    std::uint16_t port = 0;
    std::array<std::uint8_t, 3> head{};
    std::uint8_t type_byte = 0;
    if (port_first) {
        co_await stream.read_exact(MutableBytes(head.data(), 3));
        port = be16(head.data());
        type_byte = head[2];
    } else {
        co_await stream.read_exact(MutableBytes(head.data(), 1));
        type_byte = head[0];
    }

    AddrType type;
    // The type codes differ by layout: a domain is 2 in PortFirst but 3 in PortLast, and v6 is 3
    // or 4; v4 is 1 in both.
    if (type_byte == 1) {
        type = AddrType::V4;
    } else if (type_byte == (port_first ? 2 : 3)) {
        type = AddrType::Domain;
    } else if (type_byte == (port_first ? 3 : 4)) {
        type = AddrType::V6;
    } else {
        throw session::invalid_address_type_error();
    }

    // The address and, for PortLast, the trailing port are read together.
    const std::size_t tail = port_first ? 0 : 2;
    // Sized for the longest fixed address, 16 bytes, plus the trailing port.
    std::array<std::uint8_t, 16 + 2> fixed{};
    switch (type) {
        case AddrType::V4: {
            co_await stream.read_exact(MutableBytes(fixed.data(), 4 + tail));
            if (!port_first) port = be16(fixed.data() + 4);
            asio::ip::address_v4::bytes_type a{fixed[0], fixed[1], fixed[2], fixed[3]};
            co_return SocksAddr(SocketAddr(asio::ip::address_v4(a), port));
        }
        case AddrType::V6: {
            co_await stream.read_exact(MutableBytes(fixed.data(), 16 + tail));
            if (!port_first) port = be16(fixed.data() + 16);
            asio::ip::address_v6::bytes_type a{};
            for (std::size_t i = 0; i < 16; ++i) a[i] = fixed[i];
            co_return SocksAddr(SocketAddr(asio::ip::address_v6(a), port));
        }
        case AddrType::Domain: break;
    }
    // A domain's length byte comes first, so at most 255 name bytes follow.
    std::uint8_t len = 0;
    co_await stream.read_exact(MutableBytes(&len, 1));
    std::array<std::uint8_t, 255 + 2> name_buf{};
    // For PortLast, the two port bytes are read with the name: "a.com" reads 7 bytes, and the port
    // is at offset 5.
    co_await stream.read_exact(MutableBytes(name_buf.data(), len + tail));
    // The name takes only the first len bytes, which leaves the port bytes out.
    std::string name(reinterpret_cast<const char*>(name_buf.data()), len);
    if (!is_utf8(name)) throw session::invalid_domain_error();
    if (!port_first) port = be16(name_buf.data() + len);
    co_return SocksAddr::domain(std::move(name), port);
}

}  // namespace tarn::io
