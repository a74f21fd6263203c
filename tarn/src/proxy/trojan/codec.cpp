/*
 * Encodes the Trojan request and UDP packet heads, and decodes a received packet head. The
 * encoders append to the caller's vector, so a request and the first packet head can share one
 * buffer. The decoder returns a variant, so a reader can tell a complete head from too few bytes
 * and from a malformed one.
 */
#include "proxy/trojan/codec.hpp"

#include <openssl/evp.h>

#include <array>

#include "common/utf8.hpp"

namespace tarn::proxy::trojan {

namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

}  // namespace

std::string password_digest(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // SHA-224 gives 28 bytes; any other length, or a failed digest, throws.
    if (EVP_Digest(password.data(), password.size(), md.data(), &len, EVP_sha224(), nullptr) != 1 || len != 28) {
        throw IoError::other("sha224 unavailable");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: the byte 0xAB becomes "ab".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

void append_request(std::vector<std::uint8_t>& out, std::string_view digest, Command command,
                    const SocksAddr& destination) {
    // The digest is copied as given; callers pass the hex text from password_digest.
    out.insert(out.end(), digest.begin(), digest.end());
    out.push_back(kCr);
    out.push_back(kLf);
    out.push_back(static_cast<std::uint8_t>(command));
    destination.write_buf(out, SocksAddrWireType::PortLast);
    out.push_back(kCr);
    out.push_back(kLf);
}

void append_packet_head(std::vector<std::uint8_t>& out, const SocksAddr& address, std::uint16_t length) {
    address.write_buf(out, SocksAddrWireType::PortLast);
    // Big-endian: a length of 1500 (0x05DC) is written as 0x05, 0xDC.
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    out.push_back(kCr);
    out.push_back(kLf);
}

PacketHeadResult decode_packet_head(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return NeedMore{};
    std::size_t addr_size = 0;
    switch (bytes[0]) {
        // Type byte, 4 address bytes and 2 port bytes: 7.
        case 1: addr_size = 1 + 4 + 2; break;
        case 4: addr_size = 1 + 16 + 2; break;
        case 3:
            // A domain's size is known only once its length byte has arrived.
            if (bytes.size() < 2) return NeedMore{};
            // An 11-byte name gives 2 + 11 + 2 = 15 bytes.
            addr_size = 2 + std::size_t{bytes[1]} + 2;
            break;
        default: return session::invalid_address_type_error();
    }
    // Length and CR LF add 4, so an IPv4 head is 11 bytes.
    const std::size_t head_size = addr_size + 4;
    // Nothing is parsed until the whole head is present.
    if (bytes.size() < head_size) return NeedMore{};
    const std::uint8_t* p = bytes.data();
    // The port is the last two bytes of the address, in big-endian order.
    const std::uint16_t port = static_cast<std::uint16_t>((p[addr_size - 2] << 8) | p[addr_size - 1]);
    PacketHead head;
    if (bytes[0] == 1) {
        head.address = SocksAddr(SocketAddr(boost::asio::ip::address_v4({p[1], p[2], p[3], p[4]}), port));
    } else if (bytes[0] == 4) {
        boost::asio::ip::address_v6::bytes_type a{};
        for (std::size_t i = 0; i < 16; ++i) a[i] = p[1 + i];
        head.address = SocksAddr(SocketAddr(boost::asio::ip::address_v6(a), port));
    } else {
        std::string name(reinterpret_cast<const char*>(p + 2), bytes[1]);
        if (!is_utf8(name)) return session::invalid_domain_error();
        head.address = SocksAddr::domain(std::move(name), port);
    }
    head.length = static_cast<std::uint16_t>((p[addr_size] << 8) | p[addr_size + 1]);
    // The CR LF is checked only after the length is read; either way, nothing is consumed on
    // error.
    if (p[addr_size + 2] != kCr || p[addr_size + 3] != kLf) return IoError::other("Expected CLRF");
    // The size counts the head only; the caller adds `length` to reach the next packet.
    head.size = head_size;
    return head;
}

}  // namespace tarn::proxy::trojan
