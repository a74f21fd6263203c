/*
 * Tests the SOCKS5 client codec's pure functions, with no I/O: connect_request,
 * check_method_reply, decode_reply, write_udp_header and decode_udp_header. Expected wire bytes
 * are built by hand, with cat and name_bytes joining pieces and ip making a SocksAddr from text.
 * Each result is compared as whole byte vectors, decoded addresses or error kind and message.
 * decode_reply is tested as an incremental decoder. On a prefix it returns ReplyNeedMore with the
 * total it wants. On a full reply it returns ReplyDone with the bytes consumed and the bound
 * address. Otherwise it returns an IoError, decided from as few bytes as carry the fault.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/socks/outbound/codec.hpp"

namespace tarn::proxy::socks::outbound {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length byte followed by the characters, e.g. "example.test" gives 12 and then its 12
// characters; callers keep names to at most 255 bytes so the length fits one byte.
Bytes name_bytes(const std::string& name) {
    Bytes out(1 + name.size());
    out[0] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), out.begin() + 1);
    return out;
}

// Dereferences parse_ip's result, so text must be a valid IP literal.
SocksAddr ip(const char* text, std::uint16_t port) {
    return SocksAddr(SocketAddr(*parse_ip(text), port));
}

// Ports travel big-endian: 443 is 0x01BB, written 1, 0xbb, and 8080 is 0x1f, 0x90.
TEST(SocksOutboundCodec, ConnectRequestKeepsTheDestinationForm) {
    struct Case {
        const char* name;
        SocksAddr destination;
        Bytes wire;
    };
    const std::vector<Case> cases = {
        {"ipv4", ip("192.0.2.1", 80), {5, 1, 0, 1, 192, 0, 2, 1, 0, 80}},
        {"ipv6", ip("2001:db8::1", 443), {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                                          0, 0, 0, 0, 0,    0,    0,    0,    1, 1, 0xbb}},
        // A name travels as a name, with its length byte.
        {"name", SocksAddr::domain("example.test", 8080),
         cat(cat({5, 1, 0, 3}, name_bytes("example.test")), {0x1f, 0x90})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connect_request(c.destination), c.wire);
    }
}

TEST(SocksOutboundCodec, MethodReply) {
    struct Case {
        std::uint8_t version, method;
        const char* error;  // empty: accepted
    };
    // Version 4 gets its own message, apart from every other wrong version, and only method 0 is
    // accepted when version is 5.
    const Case cases[] = {
        {5, 0, ""},
        {5, 0xFF, "No acceptable methods"},
        {4, 0, "SOCKS version is 4 when 5 is expected"},
        {6, 0, "Invalid SOCKS version: 6"},
        {0, 0, "Invalid SOCKS version: 0"},
        // Username/password was never offered: going on would be read as its sub-negotiation.
        {5, 2, "Unexpected authentication method: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.method));
        auto r = check_method_reply(c.version, c.method);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Each reply is at most the first four bytes: every fault here is found in version, code, reserved
// byte or address type, before any address is read.
TEST(SocksOutboundCodec, ReplyErrors) {
    struct Case {
        Bytes reply;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{4, 0, 0, 1}, "SOCKS version is 4 when 5 is expected"},
        {{7, 0, 0, 1}, "Invalid SOCKS version: 7"},
        {{5, 1, 0, 1}, "Unsuccessful reply: GeneralFailure"},
        {{5, 2, 0, 1}, "Unsuccessful reply: ConnectionNotAllowedByRules"},
        {{5, 3, 0, 1}, "Unsuccessful reply: NetworkUnreachable"},
        {{5, 4, 0, 1}, "Unsuccessful reply: HostUnreachable"},
        {{5, 5, 0, 1}, "Unsuccessful reply: ConnectionRefused"},
        {{5, 6, 0, 1}, "Unsuccessful reply: TtlExpired"},
        {{5, 7, 0, 1}, "Unsuccessful reply: CommandNotSupported"},
        {{5, 8, 0, 1}, "Unsuccessful reply: AddressTypeNotSupported"},
        {{5, 9, 0, 1}, "Unsuccessful reply: Unassigned(9)"},
        {{5, 255, 0, 1}, "Unsuccessful reply: Unassigned(255)"},
        {{5, 0, 1, 1}, "Invalid reserved bytes: 1"},
        {{5, 0, 0, 2}, "Invalid address type: 2"},
        {{5, 0, 0, 0}, "Invalid address type: 0"},
        // The checks follow the bytes: a failure code is reported before a bad reserved byte.
        {{5, 1, 9, 9}, "Unsuccessful reply: GeneralFailure"},
        // A failure is seen from the bytes that carry it, without waiting for the rest.
        {{5, 5}, "Unsuccessful reply: ConnectionRefused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = decode_reply(c.reply);
        ASSERT_TRUE(std::holds_alternative<IoError>(r));
        EXPECT_EQ(std::get<IoError>(r).kind(), IoErrorKind::Other);
        EXPECT_EQ(std::get<IoError>(r).message(), c.error);
    }
}

// Covers each address type. The empty name case is 5, 0, 0, 3, a zero length byte and port bytes
// 0, 1, so the whole reply is 7 bytes.
TEST(SocksOutboundCodec, ReplyIsDecodedFromExactlyItsBytes) {
    struct Case {
        const char* name;
        Bytes reply;
        SocksAddr bound;
    };
    const std::vector<Case> cases = {
        {"ipv4", {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}, ip("127.0.0.1", 1080)},
        {"ipv6", {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, ip("::1", 53)},
        {"name", cat(cat({5, 0, 0, 3}, name_bytes("relay.test")), {0x13, 0x88}), SocksAddr::domain("relay.test", 5000)},
        {"empty name", {5, 0, 0, 3, 0, 0, 1}, SocksAddr::domain("", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every prefix asks for more, never for more bytes than the reply has.
        for (std::size_t n = 0; n < c.reply.size(); ++n) {
            auto r = decode_reply(std::span(c.reply).first(n));
            ASSERT_TRUE(std::holds_alternative<ReplyNeedMore>(r)) << n;
            EXPECT_GT(std::get<ReplyNeedMore>(r).total, n);
            EXPECT_LE(std::get<ReplyNeedMore>(r).total, c.reply.size());
        }
        // Bytes after the reply belong to the session.
        auto with_data = cat(c.reply, {'G', 'E', 'T'});
        // size must be the reply's own length, not 3 more, so the caller leaves "GET" for the
        // session.
        auto r = decode_reply(with_data);
        ASSERT_TRUE(std::holds_alternative<ReplyDone>(r));
        EXPECT_EQ(std::get<ReplyDone>(r).size, c.reply.size());
        EXPECT_EQ(std::get<ReplyDone>(r).bound, c.bound);
    }
}

TEST(SocksOutboundCodec, UdpHeaderWrittenForIpTargets) {
    // 22 bytes fit the largest IP header: 4 fixed bytes, 16 for IPv6 and 2 for the port; IPv4
    // takes 4 + 4 + 2 = 10.
    std::array<std::uint8_t, 22> out{};
    ASSERT_EQ(write_udp_header(out, SocketAddr(*parse_ip("192.0.2.7"), 53)), 10u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), (Bytes{0, 0, 0, 1, 192, 0, 2, 7, 0, 53}));
    // 5353 is 0x14e9, hence the last two bytes.
    ASSERT_EQ(write_udp_header(out, SocketAddr(*parse_ip("2001:db8::7"), 5353)), 22u);
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              (Bytes{0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x14, 0xe9}));
}

TEST(SocksOutboundCodec, UdpHeaderDecoded) {
    struct Case {
        const char* name;
        Bytes header;
        SocksAddr source;
    };
    // The longest name case uses 255, the most one length byte can state.
    const std::vector<Case> cases = {
        {"ipv4", {0, 0, 0, 1, 192, 0, 2, 7, 0, 53}, ip("192.0.2.7", 53)},
        {"ipv6",
         {0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 53},
         ip("2001:db8::7", 53)},
        {"name", cat(cat({0, 0, 0, 3}, name_bytes("dns.test")), {0, 53}), SocksAddr::domain("dns.test", 53)},
        {"longest name", cat(cat({0, 0, 0, 3}, name_bytes(std::string(255, 'a'))), {0, 53}),
         SocksAddr::domain(std::string(255, 'a'), 53)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto datagram = cat(c.header, {1, 2, 3});
        auto h = decode_udp_header(datagram);
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_EQ(h->size, c.header.size());
        EXPECT_EQ(h->address, c.source);
        // An empty payload is a payload too.
        auto bare = decode_udp_header(c.header);
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(bare->size, c.header.size());
        // Cut anywhere inside the header, the datagram is refused.
        for (std::size_t n = 0; n < c.header.size(); ++n) {
            auto cut = decode_udp_header(std::span(c.header).first(n));
            ASSERT_FALSE(cut.has_value()) << n;
            EXPECT_EQ(cut.error().message(),
                      "Invalid UDP header: datagram of " + std::to_string(n) + " bytes ends inside its header");
        }
    }
}

TEST(SocksOutboundCodec, UdpHeaderViolations) {
    struct Case {
        Bytes datagram;
        const char* error;
    };
    // Bytes 0 and 1 are reserved, byte 2 is the fragment id and byte 3 the address type. A length
    // byte of 200 in a 9-byte datagram is treated as a cut header, not a bad name.
    const std::vector<Case> cases = {
        {{1, 0, 0, 1, 192, 0, 2, 7, 0, 53}, "Invalid reserved bytes: 1"},
        {{0, 9, 0, 1, 192, 0, 2, 7, 0, 53}, "Invalid reserved bytes: 9"},
        {{0, 0, 1, 1, 192, 0, 2, 7, 0, 53}, "Invalid fragment id: 1"},
        {{0, 0, 0x80, 1, 192, 0, 2, 7, 0, 53}, "Invalid fragment id: 128"},
        {{0, 0, 0, 2, 192, 0, 2, 7, 0, 53}, "Invalid address type: 2"},
        {{0, 0, 0, 5, 192, 0, 2, 7, 0, 53}, "Invalid address type: 5"},
        // A name whose length byte runs past the datagram.
        {{0, 0, 0, 3, 200, 'a', 'b', 0, 53}, "Invalid UDP header: datagram of 9 bytes ends inside its header"},
        {{0, 0, 0, 3, 2, 0xff, 0xfe, 0, 53}, "Invalid UDP header: the source name is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto h = decode_udp_header(c.datagram);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().kind(), IoErrorKind::Other);
        EXPECT_EQ(h.error().message(), c.error);
    }
}

}  // namespace
}  // namespace tarn::proxy::socks::outbound
