/*
 * Reads and edits raw IPv4 and IPv6 packets for the TUN stack. parse_transport finds the TCP or
 * UDP header and records offsets, ports and addresses in a TransportView, which every later edit
 * or check reads, so a packet is parsed before it is touched. Checksums are one's complement sums
 * kept unfolded in 32 bits, added with checksum_add and folded with checksum_fold. udp_packet_len
 * sizes the buffer that write_udp fills with a whole new UDP packet.
 */
#include "proxy/tun/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

extern "C" unsigned short tarn_lwip_chksum(const void* data, int len);

namespace tarn::proxy::tun {

namespace {

// Network-order read: bytes 0x12 0x34 give 0x1234; at + 1 must lie inside p.
std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}

void put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m'), for a run of 16-bit words changing from `old` to `now`.
std::uint16_t update_checksum(std::uint16_t hc, std::span<const std::uint8_t> old, std::span<const std::uint8_t> now) {
    // Worked: hc 0xdd2f with a word 0x5555 becoming 0x3285 sums 0x22d0 + 0xaaaa + 0x3285 = 0xffff,
    // so the new checksum is 0x0000. Every caller passes 4 or 16 bytes, so no odd byte is skipped.
    std::uint32_t sum = static_cast<std::uint16_t>(~hc);
    for (std::size_t i = 0; i + 1 < old.size(); i += 2) {
        sum += static_cast<std::uint16_t>(~get16(old, i));
        sum += get16(now, i);
    }
    return static_cast<std::uint16_t>(~checksum_fold(sum));
}

// Sum of the pseudo header of a transport segment (RFC 768, RFC 8200 section 8.1).
std::uint32_t pseudo_sum(const IpBytes& src, const IpBytes& dst, std::uint8_t protocol, std::size_t len) {
    // The length enters as two 16-bit words, so an IPv6 length above 65535 keeps its high half;
    // protocol 17 with length 28 adds 17, 0 and 28.
    std::uint32_t sum = checksum_add(0, std::span(src.b.data(), src.size()));
    sum = checksum_add(sum, std::span(dst.b.data(), dst.size()));
    sum += protocol;
    sum += static_cast<std::uint32_t>(len >> 16);
    sum += static_cast<std::uint32_t>(len & 0xffff);
    return sum;
}

std::size_t addr_offset(bool v6, bool source) {
    if (v6) return source ? 8 : 24;
    return source ? 12 : 16;
}

}  // namespace

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return sum;
    // lwIP's checksum routine (lwip/port.c), which sums in the machine's byte order.
    const auto native = tarn_lwip_chksum(bytes.data(), static_cast<int>(bytes.size()));
    // Folding first keeps the result at most 0x1fffe, so repeated calls never overflow 32 bits;
    // the caller folds the final sum.
    return checksum_fold(sum) + ntohs(native);
}

std::uint16_t checksum_fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

IpBytes ip_bytes(const boost::asio::ip::address& a) {
    IpBytes out;
    // An IPv4 address fills only the first four bytes of b, and to_address reads no more than
    // those.
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out.b.data(), b.data(), 4);
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(out.b.data(), b.data(), 16);
        out.v6 = true;
    }
    return out;
}

boost::asio::ip::address to_address(const IpBytes& a) {
    if (!a.v6) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), a.b.data(), 4);
        return boost::asio::ip::address_v4(b);
    }
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.b.data(), 16);
    return boost::asio::ip::address_v6(b);
}

SocketAddr to_socket_addr(const IpPort& a) {
    return {to_address(a.ip), a.port};
}

IpPort from_socket_addr(const SocketAddr& a) {
    return {ip_bytes(a.address()), a.port()};
}

ParseResult parse_transport(std::span<const std::uint8_t> p, TransportView& out) {
    if (p.empty()) return ParseResult::Truncated;
    const unsigned version = p[0] >> 4;
    std::size_t end = 0;
    std::uint8_t proto = 0;
    std::size_t off = 0;
    if (version == 4) {
        if (p.size() < 20) return ParseResult::Truncated;
        // IHL counts 32-bit words, so a first byte 0x45 gives 20. Bytes after the total length,
        // such as padding, fall outside because end is total.
        const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        const std::size_t total = get16(p, 2);
        if (ihl < 20 || total < ihl) return ParseResult::Malformed;
        if (total > p.size()) return ParseResult::Truncated;
        // The mask keeps the more-fragments bit and the 13-bit offset but not don't-fragment, so a
        // packet carrying only 0x4000 passes.
        if ((get16(p, 6) & 0x3fff) != 0) return ParseResult::Fragment;  // more fragments or an offset
        out.v6 = false;
        proto = p[9];
        off = ihl;
        end = total;
    } else if (version == 6) {
        if (p.size() < 40) return ParseResult::Truncated;
        end = 40 + static_cast<std::size_t>(get16(p, 4));
        if (end > p.size()) return ParseResult::Truncated;
        out.v6 = true;
        proto = p[6];
        off = 40;
        // Hop-by-hop, routing and destination options are stepped over (lwIP reads them itself).
        for (int hops = 0; proto == 0 || proto == 43 || proto == 60; ++hops) {
            // Headers 0, 43 and 60 give their length in 8-byte units after the first 8, so a
            // length byte of 0 steps 8 bytes; a fifth such header, or one running past end, counts
            // as Truncated.
            if (hops == 4 || off + 8 > end) return ParseResult::Truncated;
            const std::uint8_t next = p[off];
            off += (static_cast<std::size_t>(p[off + 1]) + 1) * 8;
            proto = next;
        }
        if (off > end) return ParseResult::Truncated;
        if (proto == 44) return ParseResult::Fragment;
    } else {
        return ParseResult::Malformed;
    }
    // From here out keeps v6, protocol, l4_offset and l4_len even when the result is not Ok; the
    // transport ends at the IP length, not at p.size().
    const auto l4 = p.subspan(off, end - off);
    out.protocol = proto;
    out.l4_offset = off;
    out.l4_len = l4.size();
    if (proto == kProtoTcp) {
        if (l4.size() < 20) return ParseResult::Truncated;
        // Data offset in 32-bit words: a byte 0x50 gives 20.
        const std::size_t data_off = static_cast<std::size_t>(l4[12] >> 4) * 4;
        if (data_off < 20) return ParseResult::Malformed;
        if (data_off > l4.size()) return ParseResult::Truncated;
        out.tcp_flags = l4[13];
        out.tcp_header_len = data_off;
        out.seq = get32(l4, 4);
        out.ack = get32(l4, 8);
        out.window = get16(l4, 14);
    } else if (proto == kProtoUdp) {
        if (l4.size() < 8) return ParseResult::Truncated;
        const std::size_t len = get16(l4, 4);
        if (len < 8) return ParseResult::Malformed;
        if (len > l4.size()) return ParseResult::Truncated;
        // For UDP, l4_len becomes the UDP length, which may be shorter than what the IP length
        // leaves.
        out.l4_len = len;
    } else {
        return ParseResult::OtherProtocol;
    }
    const std::size_t alen = out.v6 ? 16 : 4;
    out.src.ip = IpBytes{};
    out.dst.ip = IpBytes{};
    out.src.ip.v6 = out.dst.ip.v6 = out.v6;
    std::memcpy(out.src.ip.b.data(), p.data() + addr_offset(out.v6, true), alen);
    std::memcpy(out.dst.ip.b.data(), p.data() + addr_offset(out.v6, false), alen);
    out.src.port = get16(l4, 0);
    out.dst.port = get16(l4, 2);
    return ParseResult::Ok;
}

void rewrite_tcp(std::span<std::uint8_t> p, const TransportView& v, const IpPort& src, const IpPort& dst) {
    const std::size_t alen = v.v6 ? 16 : 4;
    // The TCP checksum sits 16 bytes into the TCP header; IPv6 has no header checksum, so ipsum
    // goes unused there.
    const std::size_t tcp_sum = v.l4_offset + 16;
    std::uint16_t l4sum = get16(p, tcp_sum);
    std::uint16_t ipsum = v.v6 ? 0 : get16(p, 10);
    // Each change updates the TCP checksum (addresses through the pseudo header) and, for IPv4
    // addresses, the header checksum, from the old bytes copied out first. src and dst must match
    // the packet's family, as only alen bytes are taken.
    auto swap_bytes = [&](std::size_t at, std::span<const std::uint8_t> now, bool in_ip_header) {
        std::array<std::uint8_t, 16> old{};
        std::memcpy(old.data(), p.data() + at, now.size());
        const std::span<const std::uint8_t> old_span(old.data(), now.size());
        l4sum = update_checksum(l4sum, old_span, now);
        if (in_ip_header) ipsum = update_checksum(ipsum, old_span, now);
        std::memcpy(p.data() + at, now.data(), now.size());
    };
    swap_bytes(addr_offset(v.v6, true), std::span(src.ip.b.data(), alen), !v.v6);
    swap_bytes(addr_offset(v.v6, false), std::span(dst.ip.b.data(), alen), !v.v6);
    const std::array<std::uint8_t, 4> ports{
        static_cast<std::uint8_t>(src.port >> 8), static_cast<std::uint8_t>(src.port),
        static_cast<std::uint8_t>(dst.port >> 8), static_cast<std::uint8_t>(dst.port)};
    swap_bytes(v.l4_offset, ports, false);
    put16(p, tcp_sum, l4sum);
    if (!v.v6) put16(p, 10, ipsum);
}

void set_partial_tcp_checksum(std::span<std::uint8_t> p, const TransportView& v) {
    // Stores the folded pseudo-header sum uncomplemented, the partial form that is completed later
    // over header and data; the TCP length is all of p after l4_offset, so p must end with the
    // segment.
    put16(p, v.l4_offset + 16, checksum_fold(pseudo_sum(v.src.ip, v.dst.ip, kProtoTcp, p.size() - v.l4_offset)));
}

void grow_tcp_packet(std::span<std::uint8_t> p, const TransportView& v, std::uint8_t push_flag) {
    // The length fields follow p.size(): 20 IP, 20 TCP and 1000 data bytes give an IPv4 total of
    // 1040 and a partial sum over 1020.
    if (v.v6) {
        put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
    } else {
        put16(p, 2, static_cast<std::uint16_t>(p.size()));
        // The header checksum field must be zero while the header is summed.
        put16(p, 10, 0);
        put16(p, 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, p.first(v.l4_offset)))));
    }
    p[v.l4_offset + 13] |= push_flag & kTcpPsh;
    set_partial_tcp_checksum(p, v);
}

bool udp_checksum_ok(std::span<const std::uint8_t> p, const TransportView& v) {
    const auto l4 = p.subspan(v.l4_offset, v.l4_len);
    // A zero field means no checksum was sent, which IPv4 accepts and IPv6 does not.
    if (get16(l4, 6) == 0) return !v.v6;
    std::uint32_t sum = pseudo_sum(v.src.ip, v.dst.ip, kProtoUdp, v.l4_len);
    sum = checksum_add(sum, l4);
    // Summing the segment with its checksum field included folds to 0xffff exactly when the
    // checksum is right.
    return checksum_fold(sum) == 0xffff;
}

std::size_t udp_packet_len(const IpPort& src, const IpPort& dst, std::size_t payload_len) {
    if (src.ip.v6 != dst.ip.v6) return 0;
    const std::size_t ip_len = src.ip.v6 ? 40 : 20;
    const std::size_t udp_len = 8 + payload_len;
    // IPv4's total length includes the 20-byte header, capping the payload at 65507; IPv6 caps
    // only the UDP length, so 65527. Mixed families also give 0.
    if (udp_len > 0xffff || (!src.ip.v6 && ip_len + udp_len > 0xffff)) return 0;
    return ip_len + udp_len;
}

void write_udp(std::span<std::uint8_t> p, const IpPort& src, const IpPort& dst, std::span<const std::uint8_t> payload) {
    // p must hold udp_packet_len bytes for these endpoints; the family comes from src alone.
    const bool v6 = src.ip.v6;
    const std::size_t ip_len = v6 ? 40 : 20;
    const std::size_t udp_len = 8 + payload.size();
    const std::size_t alen = v6 ? 16 : 4;
    // Leaves TOS, identification, flow label and the IPv4 checksum at zero, the checksum before
    // the header is summed.
    std::memset(p.data(), 0, ip_len);
    if (v6) {
        p[0] = 0x60;
        put16(p, 4, static_cast<std::uint16_t>(udp_len));
        p[6] = kProtoUdp;
        p[7] = 64;
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<std::uint16_t>(ip_len + udp_len));
        put16(p, 6, 0x4000);  // don't fragment
        p[8] = 64;
        p[9] = kProtoUdp;
    }
    std::memcpy(p.data() + addr_offset(v6, true), src.ip.b.data(), alen);
    std::memcpy(p.data() + addr_offset(v6, false), dst.ip.b.data(), alen);
    if (!v6) put16(p, 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, p.first(20)))));
    auto udp = p.subspan(ip_len, udp_len);
    put16(udp, 0, src.port);
    put16(udp, 2, dst.port);
    put16(udp, 4, static_cast<std::uint16_t>(udp_len));
    put16(udp, 6, 0);
    if (!payload.empty()) std::memcpy(udp.data() + 8, payload.data(), payload.size());
    std::uint16_t sum =
        static_cast<std::uint16_t>(~checksum_fold(checksum_add(pseudo_sum(src.ip, dst.ip, kProtoUdp, udp_len), udp)));
    if (sum == 0) sum = 0xffff;  // zero means "no checksum"
    put16(udp, 6, sum);
}

}  // namespace tarn::proxy::tun
