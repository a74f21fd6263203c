/*
 * Builds the client's SOCKS5 messages and decodes the server's replies and the relay's UDP
 * headers, with no I/O. decode_reply is called again with a longer prefix each time it returns
 * NeedMore, until it returns Done or an error. address_len and read_address are shared by the
 * reply decoder and the UDP header decoder. write_udp_header handles IP targets only.
 */
#include "proxy/socks/outbound/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "common/utf8.hpp"

namespace tarn::proxy::socks::outbound {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
constexpr std::uint8_t kAtypV4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypV6 = 4;

std::uint16_t be16(const std::uint8_t* p) {
    // Big-endian: the bytes 0x1F 0x90 give 8080.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The address bytes (address and port) that follow a type byte, given what is known of them: `rest`
// holds the bytes after the type byte. Returns the length of address and port, or 0 when the name's
// length byte is not there yet.
std::size_t address_len(std::uint8_t atyp, std::span<const std::uint8_t> rest) {
    switch (atyp) {
        case kAtypV4: return 4 + 2;
        case kAtypV6: return 16 + 2;
        // Name types and unknown types both fall here, so callers must check the type with
        // known_atyp first. Example: a length byte of 11 gives 1+11+2=14.
        default: return rest.empty() ? 0 : 1 + std::size_t{rest[0]} + 2;
    }
}

// Reads address and port (type byte already checked) from exactly `len` bytes.
SocksAddr read_address(std::uint8_t atyp, std::span<const std::uint8_t> b) {
    switch (atyp) {
        case kAtypV4: {
            boost::asio::ip::address_v4::bytes_type a{b[0], b[1], b[2], b[3]};
            return SocksAddr(SocketAddr(boost::asio::ip::address_v4(a), be16(b.data() + 4)));
        }
        case kAtypV6: {
            boost::asio::ip::address_v6::bytes_type a{};
            std::copy_n(b.begin(), 16, a.begin());
            return SocksAddr(SocketAddr(boost::asio::ip::address_v6(a), be16(b.data() + 16)));
        }
        default: {
            // The name's length byte, then that many bytes, then the port. The span must hold
            // exactly what address_len counted.
            const std::size_t n = b[0];
            std::string name(reinterpret_cast<const char*>(b.data() + 1), n);
            return SocksAddr::domain(std::move(name), be16(b.data() + 1 + n));
        }
    }
}

bool known_atyp(std::uint8_t atyp) {
    return atyp == kAtypV4 || atyp == kAtypDomain || atyp == kAtypV6;
}

[[nodiscard]] std::expected<void, IoError> check_version(std::uint8_t version) {
    if (version == kVersion) return {};
    // A version-4 server gets its own message, apart from other bad versions.
    if (version == 4) return std::unexpected(IoError::other("SOCKS version is 4 when 5 is expected"));
    return std::unexpected(IoError::other(fmt::format("Invalid SOCKS version: {}", version)));
}

IoError reserved_error(std::uint8_t b) {
    return IoError::other(fmt::format("Invalid reserved bytes: {}", b));
}

IoError atyp_error(std::uint8_t t) {
    return IoError::other(fmt::format("Invalid address type: {}", t));
}

}  // namespace

std::vector<std::uint8_t> connect_request(const SocksAddr& destination) {
    std::vector<std::uint8_t> out;
    // 3 bytes for VER, CMD and RSV, then the encoded destination.
    out.reserve(3 + destination.wire_size());
    out.insert(out.end(), {kVersion, kCmdConnect, 0x00});
    destination.write_buf(out, SocksAddrWireType::PortLast);
    return out;
}

[[nodiscard]] std::expected<void, IoError> check_method_reply(std::uint8_t version, std::uint8_t method) {
    if (auto v = check_version(version); !v) return v;
    // 0xFF is checked first so that it gets its own message instead of the unexpected-method one.
    if (method == kMethodNoAcceptable) return std::unexpected(IoError::other("No acceptable methods"));
    // Going on after a method that was not offered would send the request where the server expects
    // that method's sub-negotiation.
    if (method != kMethodNone) {
        return std::unexpected(IoError::other(fmt::format("Unexpected authentication method: {}", method)));
    }
    return {};
}

std::string reply_code_name(std::uint8_t code) {
    static constexpr std::string_view kNames[] = {
        "Succeeded",          "GeneralFailure",      "ConnectionNotAllowedByRules",
        "NetworkUnreachable", "HostUnreachable",     "ConnectionRefused",
        "TtlExpired",         "CommandNotSupported", "AddressTypeNotSupported",
    };
    // Codes 0 to 8 index the table directly; code 9 and above give, for example, "Unassigned(9)".
    if (code < std::size(kNames)) return std::string(kNames[code]);
    return fmt::format("Unassigned({})", code);
}

ReplyDecode decode_reply(std::span<const std::uint8_t> b) {
    // Each check runs as soon as its byte is there, in the order of the bytes.
    if (b.empty()) return ReplyNeedMore{4};
    if (auto v = check_version(b[0]); !v) return std::move(v.error());
    // Until the fixed 4 bytes are in, the answer is always 4. A caller that reads what it is told
    // therefore gets all four bytes at once.
    if (b.size() < 2) return ReplyNeedMore{4};
    // A failure code stops decoding before the reserved byte is looked at.
    if (b[1] != 0) return IoError::other("Unsuccessful reply: " + reply_code_name(b[1]));
    if (b.size() < 3) return ReplyNeedMore{4};
    if (b[2] != 0) return reserved_error(b[2]);
    if (b.size() < 4) return ReplyNeedMore{4};
    const std::uint8_t atyp = b[3];
    if (!known_atyp(atyp)) return atyp_error(atyp);
    const auto rest = b.subspan(4);
    const std::size_t len = address_len(atyp, rest);
    // A name reply needs its length byte before its total length is known, so it asks for 5.
    if (len == 0) return ReplyNeedMore{5};
    // Example: an IPv4 reply has len 6, so it asks for 10.
    if (rest.size() < len) return ReplyNeedMore{4 + len};
    // The size tells the caller where the session's bytes begin.
    return ReplyDone{read_address(atyp, rest.first(len)), 4 + len};
}

// A datagram is already whole, so unlike a reply, missing bytes are an error here rather than a
// request for more.
[[nodiscard]] std::expected<UdpHeader, IoError> decode_udp_header(std::span<const std::uint8_t> d) {
    const auto short_error = [&] {
        return std::unexpected(
            IoError::other(fmt::format("Invalid UDP header: datagram of {} bytes ends inside its header", d.size())));
    };
    // Each check runs as soon as its byte is there, in the order of the bytes.
    for (std::size_t i = 0; i < 2; ++i) {
        // If the datagram is shorter than or equal to i, byte i is missing.
        if (d.size() <= i) return short_error();
        if (d[i] != 0) return std::unexpected(reserved_error(d[i]));
    }
    if (d.size() < 3) return short_error();
    if (d[2] != 0) return std::unexpected(IoError::other(fmt::format("Invalid fragment id: {}", d[2])));
    if (d.size() < 4) return short_error();
    const std::uint8_t atyp = d[3];
    if (!known_atyp(atyp)) return std::unexpected(atyp_error(atyp));
    const auto rest = d.subspan(4);
    const std::size_t len = address_len(atyp, rest);
    // A name with no length byte (len 0) and a truncated address are both reported as a short
    // header.
    if (len == 0 || rest.size() < len) return short_error();
    auto address = read_address(atyp, rest.first(len));
    // Only names are checked for UTF-8; IP addresses come from fixed-size bytes.
    if (address.is_domain() && !is_utf8(address.domain().name)) {
        return std::unexpected(IoError::other("Invalid UDP header: the source name is not UTF-8"));
    }
    return UdpHeader{std::move(address), 4 + len};
}

// The span is fixed at 22 bytes, the IPv6 header (4 + 16 + 2), which is the longest this writer
// produces.
std::size_t write_udp_header(std::span<std::uint8_t, 22> out, const SocketAddr& target) {
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    // Counts the three zero bytes and the type byte; the address is written from offset 4.
    std::size_t n = 4;
    const auto ip = target.address();
    if (ip.is_v4()) {
        out[3] = kAtypV4;
        const auto a = ip.to_v4().to_bytes();
        std::copy(a.begin(), a.end(), out.begin() + 4);
        n += a.size();
    } else {
        out[3] = kAtypV6;
        const auto a = ip.to_v6().to_bytes();
        std::copy(a.begin(), a.end(), out.begin() + 4);
        n += a.size();
    }
    // The port goes in big-endian right after the address: an IPv4 target ends at 4+4+2=10 bytes.
    out[n] = static_cast<std::uint8_t>(target.port() >> 8);
    out[n + 1] = static_cast<std::uint8_t>(target.port() & 0xFF);
    return n + 2;
}

}  // namespace tarn::proxy::socks::outbound
