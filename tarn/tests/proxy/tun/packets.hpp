#pragma once

// IP packets for the packet stack's tests: built with every checksum filled in, and the stack's output
// read back and checked.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/tun/ip.hpp"
#include "proxy/tun/stack.hpp"

namespace tarn::proxy::tun {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

inline IpPort ep(const char* addr, std::uint16_t port) {
    return IpPort{ip_bytes(ip::make_address(addr)), port};
}

inline std::uint32_t pseudo(const IpPort& s, const IpPort& d, std::uint8_t proto, std::size_t len) {
    std::uint32_t sum = checksum_add(0, std::span(s.ip.b.data(), s.ip.size()));
    sum = checksum_add(sum, std::span(d.ip.b.data(), d.ip.size()));
    return sum + proto + static_cast<std::uint32_t>(len);
}

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// An IPv4 or IPv6 packet around a transport header and payload, checksums filled in.
inline Bytes ip_packet(const IpPort& s, const IpPort& d, std::uint8_t proto, Bytes l4) {
    const bool v6 = s.ip.v6;
    const std::size_t hl = v6 ? 40 : 20;
    Bytes p(hl);
    if (v6) {
        p[0] = 0x60;
        put16(p, 4, static_cast<std::uint32_t>(l4.size()));
        p[6] = proto;
        p[7] = 64;
        std::memcpy(p.data() + 8, s.ip.b.data(), 16);
        std::memcpy(p.data() + 24, d.ip.b.data(), 16);
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<std::uint32_t>(hl + l4.size()));
        p[8] = 64;
        p[9] = proto;
        std::memcpy(p.data() + 12, s.ip.b.data(), 4);
        std::memcpy(p.data() + 16, d.ip.b.data(), 4);
        put16(p, 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, p))));
    }
    const std::size_t sum_at = proto == kProtoTcp ? 16 : 6;
    put16(l4, sum_at, 0);
    put16(l4, sum_at, static_cast<std::uint16_t>(~checksum_fold(checksum_add(pseudo(s, d, proto, l4.size()), l4))));
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}

// A TCP segment; `mss`, for a SYN, adds the maximum segment size option.
inline Bytes tcp(const IpPort& s, const IpPort& d, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                 const std::string& payload = {}, std::uint16_t window = 65535, std::uint16_t mss = 0) {
    Bytes l4(mss != 0 ? 24 : 20);
    put16(l4, 0, s.port);
    put16(l4, 2, d.port);
    put32(l4, 4, seq);
    put32(l4, 8, ack);
    l4[12] = static_cast<std::uint8_t>(l4.size() / 4 << 4);
    l4[13] = flags;
    put16(l4, 14, window);
    if (mss != 0) {
        l4[20] = 2;  // maximum segment size, 4 bytes
        l4[21] = 4;
        put16(l4, 22, mss);
    }
    l4.insert(l4.end(), payload.begin(), payload.end());
    return ip_packet(s, d, kProtoTcp, l4);
}

inline Bytes udp(const IpPort& s, const IpPort& d, const std::string& payload) {
    Bytes l4(8);
    put16(l4, 0, s.port);
    put16(l4, 2, d.port);
    put16(l4, 4, static_cast<std::uint32_t>(8 + payload.size()));
    l4.insert(l4.end(), payload.begin(), payload.end());
    return ip_packet(s, d, kProtoUdp, l4);
}

struct Segment {
    TransportView v;
    Bytes bytes;
    std::uint32_t seq() const { return get32(bytes, v.l4_offset + 4); }
    std::uint32_t ack() const { return get32(bytes, v.l4_offset + 8); }
    std::string payload() const {
        const std::size_t off = v.l4_offset + (bytes[v.l4_offset + 12] >> 4) * 4;
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.end());
    }
};

// Every checksum of a packet the stack emits must hold.
inline void expect_checksums(const Segment& s) {
    if (!s.v.v6) {
        EXPECT_EQ(checksum_fold(checksum_add(0, std::span(s.bytes).first(s.v.l4_offset))), 0xffff);
    }
    const auto l4 = std::span(s.bytes).subspan(s.v.l4_offset, s.v.l4_len);
    EXPECT_EQ(checksum_fold(checksum_add(pseudo(s.v.src, s.v.dst, s.v.protocol, l4.size()), l4)), 0xffff);
}

// What the kernel does with a TCP checksum a device with offloads left partial: it sums the segment
// (whose checksum field holds the pseudo-header sum) and stores the inverted sum.
inline void complete_checksum(Bytes& p, const Offload& o) {
    if (o.csum_start == 0) return;
    const std::uint16_t sum = ~checksum_fold(checksum_add(0, std::span(p).subspan(o.csum_start)));
    put16(p, o.csum_start + 16u, sum);
}

// The packets the stack queued for the device; partial checksums completed, every checksum checked.
struct Emitted : Segment {
    Offload offload;
};
inline std::vector<Emitted> drain_with_offload(TunStack& stack) {
    std::vector<Emitted> out;
    PacketQueue q;
    stack.take_output(q);
    for (std::size_t i = 0; i < q.size(); ++i) {
        Emitted s;
        s.bytes.assign(q.packet(i).begin(), q.packet(i).end());
        s.offload = q.offload(i);
        complete_checksum(s.bytes, s.offload);
        EXPECT_EQ(parse_transport(s.bytes, s.v), ParseResult::Ok);
        expect_checksums(s);
        out.push_back(std::move(s));
    }
    return out;
}

inline std::vector<Segment> drain(TunStack& stack) {
    std::vector<Segment> out;
    for (auto& e : drain_with_offload(stack)) {
        EXPECT_EQ(e.offload.csum_start, 0);  // complete as queued
        out.push_back(std::move(e));
    }
    return out;
}

// The application's side of a TCP handshake with the stack (its first sequence number is 1000; `mss`:
// the segment size its SYN announces, none without): the stack's initial sequence number, or none when
// no proper SYN-ACK came back.
inline std::optional<std::uint32_t> handshake(TunStack& stack, const IpPort& app, const IpPort& dest,
                                              std::uint16_t mss = 0) {
    auto syn = tcp(app, dest, 1000, 0, kTcpSyn, {}, 65535, mss);
    stack.input(syn);
    auto out = drain_with_offload(stack);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return std::nullopt;
    const Segment& synack = out[0];  // (checked whether it came complete or partial)
    EXPECT_EQ(synack.v.src, dest);
    EXPECT_EQ(synack.v.dst, app);
    EXPECT_EQ(synack.v.tcp_flags & (kTcpSyn | kTcpAck), kTcpSyn | kTcpAck);
    EXPECT_EQ(synack.ack(), 1001u);
    auto ack = tcp(app, dest, 1001, synack.seq() + 1, kTcpAck);
    stack.input(ack);
    return synack.seq();
}

}  // namespace tarn::proxy::tun
