#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/net.hpp"

// The IPv4/IPv6 handling of the packet stack that runs outside lwIP: reading the addresses and ports
// of TCP and UDP packets, rewriting them in place with incremental checksum updates (RFC 1624), and
// checking and building UDP datagrams.
//
// IPv4 header (RFC 791), IHL in 32-bit words:     IPv6 header (RFC 8200), 40 bytes:
//   0 ver|ihl  1 tos  2-3 total length              0-3 ver|class|flow  4-5 payload length
//   4-5 id  6-7 flags|fragment offset               6 next header  7 hop limit
//   8 ttl  9 protocol  10-11 header checksum        8-23 source  24-39 destination
//   12-15 source  16-19 destination  [options]
// TCP (RFC 9293): 0-1 source port 2-3 destination port ... 12 data offset 13 flags 16-17 checksum
// UDP (RFC 768):  0-1 source port 2-3 destination port 4-5 length 6-7 checksum
// TCP and UDP checksums cover a pseudo header of both addresses, the protocol and the segment length.
namespace tarn::proxy::tun {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// An IP address in its 4- or 16-byte network form.
struct IpBytes {
    std::array<std::uint8_t, 16> b{};
    bool v6 = false;
    std::size_t size() const { return v6 ? 16 : 4; }
    friend bool operator==(const IpBytes&, const IpBytes&) = default;
    friend auto operator<=>(const IpBytes&, const IpBytes&) = default;
};

IpBytes ip_bytes(const boost::asio::ip::address& a);
boost::asio::ip::address to_address(const IpBytes& a);

// An address and a port.
struct IpPort {
    IpBytes ip;
    std::uint16_t port = 0;
    friend bool operator==(const IpPort&, const IpPort&) = default;
    friend auto operator<=>(const IpPort&, const IpPort&) = default;
};

SocketAddr to_socket_addr(const IpPort& a);
IpPort from_socket_addr(const SocketAddr& a);

// Where the parts of one TCP or UDP packet are. Offsets are from the start of the packet.
struct TransportView {
    std::uint8_t protocol = 0;  // kProtoTcp or kProtoUdp
    bool v6 = false;
    std::size_t l4_offset = 0;  // the TCP or UDP header
    std::size_t l4_len = 0;     // header plus payload
    IpPort src;
    IpPort dst;
    // TCP only:
    std::uint8_t tcp_flags = 0;
    std::size_t tcp_header_len = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint16_t window = 0;
};

enum class ParseResult : std::uint8_t {
    Ok,
    Truncated,      // a length field points past the bytes there are, or a header is cut
    OtherProtocol,  // neither TCP nor UDP (ICMP, extension headers we do not follow, ...)
    Fragment,       // an IPv4 fragment or an IPv6 fragment header
    Malformed,      // version, header length or addresses that cannot be
};

// Reads the IP and transport headers of `packet`. Untrusted bytes: every length is checked.
ParseResult parse_transport(std::span<const std::uint8_t> packet, TransportView& out);

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// Replaces the source and destination of a parsed TCP packet in place and updates the IPv4 header
// checksum and the TCP checksum incrementally (a wrong checksum stays wrong). The families of the new
// addresses must be the packet's.
void rewrite_tcp(std::span<std::uint8_t> packet, const TransportView& v, const IpPort& src, const IpPort& dst);

// For a device that completes TCP checksums itself: writes only the pseudo-header sum (folded, not
// inverted) into the TCP checksum field of a parsed TCP packet whose segment runs to the packet's end.
void set_partial_tcp_checksum(std::span<std::uint8_t> packet, const TransportView& v);

// Appends `payload` to a TCP packet that has grown by that much at its end (the packet's last bytes are
// the new payload): sets the IPv4 total length and header checksum or the IPv6 payload length, ORs in
// the segment's PSH and writes the partial checksum for the new length.
void grow_tcp_packet(std::span<std::uint8_t> packet, const TransportView& v, std::uint8_t push_flag);

// Checks the UDP checksum of a parsed UDP packet (zero means "none" for IPv4; IPv6 requires one).
bool udp_checksum_ok(std::span<const std::uint8_t> packet, const TransportView& v);

// The length of the IPv4 or IPv6 UDP packet carrying `payload_len` bytes from src to dst; 0 when the
// families differ or the payload does not fit one packet.
std::size_t udp_packet_len(const IpPort& src, const IpPort& dst, std::size_t payload_len);
// Writes that packet, with its checksums, into `out` (udp_packet_len bytes).
void write_udp(std::span<std::uint8_t> out, const IpPort& src, const IpPort& dst,
               std::span<const std::uint8_t> payload);

// The Internet checksum (RFC 1071) helpers.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksum_fold(std::uint32_t sum);

}  // namespace tarn::proxy::tun
