/*
 * Tests the SOCKS5 inbound codec, whose parsers take whatever bytes have arrived so far. They
 * answer NeedMore with the total byte count required, Complete with the bytes consumed and the
 * parsed fields, or Invalid with an IoError of kind Other. Table-driven cases walk each partial
 * length, each address type and the order in which fields are rejected. Further tests pin the size
 * limits, check that a caller following each NeedMore count lands exactly on the end of the
 * message, and fix the byte layout of the method and success replies.
 */
#include "proxy/socks/inbound/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::proxy::socks::inbound {
namespace {

using Bytes = std::vector<std::uint8_t>;

// need_or_consumed is checked against need or consumed depending on status. no_auth is checked
// only for Complete and error only for Invalid.
struct GreetingCase {
    const char* name;
    Bytes bytes;
    ParseStatus status;
    std::size_t need_or_consumed;
    bool no_auth;
    const char* error;
};

TEST(SocksGreeting, Cases) {
    // A greeting is version, method count n, then n method bytes, 2 + n in all. So {0x05, 0x02,
    // 0x02} needs 4, and bytes beyond 2 + n are left unconsumed. 'G' is 71, so an HTTP request
    // fails the version check.
    const GreetingCase cases[] = {
        {"empty", {}, ParseStatus::NeedMore, 2, false, ""},
        {"version only", {0x05}, ParseStatus::NeedMore, 2, false, ""},
        {"methods missing", {0x05, 0x02, 0x02}, ParseStatus::NeedMore, 4, false, ""},
        {"no auth offered second", {0x05, 0x02, 0x02, 0x00}, ParseStatus::Complete, 4, true, ""},
        {"only user/password", {0x05, 0x01, 0x02}, ParseStatus::Complete, 3, false, ""},
        {"trailing bytes ignored", {0x05, 0x01, 0x00, 0x05, 0x01}, ParseStatus::Complete, 3, true, ""},
        {"socks4", {0x04, 0x01, 0x00}, ParseStatus::Invalid, 0, false, "unknown socks version 4"},
        {"http request", {'G', 'E', 'T'}, ParseStatus::Invalid, 0, false, "unknown socks version 71"},
        {"no methods", {0x05, 0x00}, ParseStatus::Invalid, 0, false, "no socks5 authentication method specified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_greeting(c.bytes);
        ASSERT_EQ(r.status, c.status);
        switch (c.status) {
            case ParseStatus::NeedMore: EXPECT_EQ(r.need, c.need_or_consumed); break;
            case ParseStatus::Complete:
                EXPECT_EQ(r.consumed, c.need_or_consumed);
                EXPECT_EQ(r.no_auth_offered, c.no_auth);
                break;
            case ParseStatus::Invalid:
                ASSERT_TRUE(r.error);
                EXPECT_EQ(r.error->kind(), IoErrorKind::Other);
                EXPECT_EQ(r.error->message(), c.error);
                break;
        }
    }
}

TEST(SocksGreeting, AllMethodsCountWhereverNoAuthStands) {
    Bytes g{0x05, 0xFF};
    for (int i = 1; i <= 255; ++i) g.push_back(static_cast<std::uint8_t>(i));
    auto r = parse_greeting(g);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    EXPECT_FALSE(r.no_auth_offered);
    EXPECT_EQ(r.consumed, kMaxGreetingSize);
    g.back() = 0x00;
    r = parse_greeting(g);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    EXPECT_TRUE(r.no_auth_offered);
}

struct RequestCase {
    const char* name;
    Bytes bytes;
    ParseStatus status;
    std::size_t need_or_consumed;
    const char* destination_or_error;
    // Defaults to Connect, so only the UDP associate case sets it.
    Command command = Command::Connect;
};

TEST(SocksRequest, Cases) {
    // A request is version, command, reserved, address type, address and a two-byte port. IPv4 is
    // 4+4+2=10 and IPv6 is 4+16+2=22. A domain is asked for in stages: 5 for its length, then
    // 5+len for the name, then 5+len+2, so "abc" asks 5, 8, 10. The version is checked before
    // reserved, and reserved before the command. Ports read big-endian, so 0x1F90 is 8080.
    const RequestCase cases[] = {
        {"empty", {}, ParseStatus::NeedMore, 3, ""},
        {"header part", {0x05, 0x01}, ParseStatus::NeedMore, 3, ""},
        {"no address type yet", {0x05, 0x01, 0x00}, ParseStatus::NeedMore, 4, ""},
        {"ipv4 short", {0x05, 0x01, 0x00, 0x01, 127, 0}, ParseStatus::NeedMore, 10, ""},
        {"ipv4", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90}, ParseStatus::Complete, 10, "127.0.0.1:8080"},
        {"ipv4 then payload",
         {0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x50, 'G', 'E'},
         ParseStatus::Complete,
         10,
         "10.1.2.3:80"},
        {"ipv6 short", {0x05, 0x01, 0x00, 0x04, 0, 0}, ParseStatus::NeedMore, 22, ""},
        {"ipv6",
         {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB},
         ParseStatus::Complete,
         22,
         "[::1]:443"},
        {"domain length missing", {0x05, 0x01, 0x00, 0x03}, ParseStatus::NeedMore, 5, ""},
        {"domain name part", {0x05, 0x01, 0x00, 0x03, 0x03, 'a'}, ParseStatus::NeedMore, 8, ""},
        {"domain port missing", {0x05, 0x01, 0x00, 0x03, 0x03, 'a', 'b', 'c'}, ParseStatus::NeedMore, 10, ""},
        {"domain", {0x05, 0x01, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x00, 0x50}, ParseStatus::Complete, 10, "abc:80"},
        {"domain spelling an ip",
         {0x05, 0x01, 0x00, 0x03, 0x07, '1', '.', '2', '.', '3', '.', '4', 0x00, 0x50},
         ParseStatus::Complete,
         14,
         "1.2.3.4:80"},
        {"empty domain", {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50}, ParseStatus::Complete, 7, ":80"},
        {"udp associate",
         {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
         ParseStatus::Complete,
         10,
         "0.0.0.0:0",
         Command::UdpAssociate},
        {"version", {0x04, 0x01, 0x00}, ParseStatus::Invalid, 0, "unknown socks version 4"},
        {"version before reserved", {0x06, 0x07, 0x01}, ParseStatus::Invalid, 0, "unknown socks version 6"},
        {"reserved", {0x05, 0x01, 0x01}, ParseStatus::Invalid, 0, "non-zero socks5 reserved field"},
        {"reserved before command", {0x05, 0x09, 0x01}, ParseStatus::Invalid, 0, "non-zero socks5 reserved field"},
        {"bind", {0x05, 0x02, 0x00, 0x01}, ParseStatus::Invalid, 0, "unsupported socks5 cmd 2"},
        {"command zero", {0x05, 0x00, 0x00}, ParseStatus::Invalid, 0, "unsupported socks5 cmd 0"},
        {"command 255", {0x05, 0xFF, 0x00}, ParseStatus::Invalid, 0, "unsupported socks5 cmd 255"},
        {"address type 5", {0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4}, ParseStatus::Invalid, 0, "invalid address type"},
        {"address type 0", {0x05, 0x01, 0x00, 0x00}, ParseStatus::Invalid, 0, "invalid address type"},
        {"domain not utf-8, before its port",
         {0x05, 0x01, 0x00, 0x03, 0x02, 0xC3, 0x28},
         ParseStatus::Invalid,
         0,
         "invalid domain"},
        // An address parser would stop at the NUL and dial 127.0.0.1 for a name routed by its suffix.
        {"domain holding a NUL",
         {0x05, 0x01, 0x00, 0x03, 0x0E, '1', '2', '7', '.',  '0', '.',
          '0',  '.',  '1',  0x00, '.',  'o', 'k', '.', 0x00, 0x50},
         ParseStatus::Invalid,
         0,
         "invalid domain: NUL byte in name"},
        {"domain ending in a NUL, before its port",
         {0x05, 0x01, 0x00, 0x03, 0x02, 'a', 0x00},
         ParseStatus::Invalid,
         0,
         "invalid domain: NUL byte in name"},
    };
    // Every NeedMore must ask for more bytes than were given, so a read loop always makes
    // progress.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_request(c.bytes);
        ASSERT_EQ(r.status, c.status);
        switch (c.status) {
            case ParseStatus::NeedMore:
                EXPECT_EQ(r.need, c.need_or_consumed);
                EXPECT_GT(r.need, c.bytes.size());
                break;
            case ParseStatus::Complete:
                EXPECT_EQ(r.consumed, c.need_or_consumed);
                EXPECT_EQ(r.command, c.command);
                ASSERT_TRUE(r.destination);
                EXPECT_EQ(r.destination->to_string(), c.destination_or_error);
                break;
            case ParseStatus::Invalid:
                ASSERT_TRUE(r.error);
                EXPECT_EQ(r.error->kind(), IoErrorKind::Other);
                EXPECT_EQ(r.error->message(), c.destination_or_error);
                break;
        }
    }
}

TEST(SocksRequest, DomainSpellingAnIpStaysADomain) {
    const Bytes b{0x05, 0x01, 0x00, 0x03, 0x09, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x00, 0x50};
    auto r = parse_request(b);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    ASSERT_TRUE(r.destination->is_domain());
    EXPECT_EQ(r.destination->domain().name, "127.0.0.1");
}

// A length byte of 255 gives 5 + 255 + 2 = 262 bytes, which is kMaxRequestSize. Port 0x01BB is
// 443.
TEST(SocksRequest, LongestNameFillsTheLargestRequest) {
    Bytes b{0x05, 0x01, 0x00, 0x03, 0xFF};
    b.insert(b.end(), 255, 'x');
    b.push_back(0x01);
    b.push_back(0xBB);
    auto r = parse_request(b);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    EXPECT_EQ(r.consumed, kMaxRequestSize);
    EXPECT_EQ(r.destination->domain().name, std::string(255, 'x'));
    EXPECT_EQ(r.destination->port(), 443);
}

// Feeding a request byte by byte, as far as each answer asks, reaches the whole request and never asks
// for a byte beyond it.
TEST(SocksRequest, NeedNeverPassesTheMessage) {
    const Bytes requests[] = {
        {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90},
        {0x05, 0x03, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x00, 0x50},
        {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB},
    };
    for (const auto& req : requests) {
        // Starts from zero bytes. Each next call is given exactly the prefix the previous answer
        // asked for.
        std::size_t have = 0;
        for (;;) {
            auto r = parse_request(std::span<const std::uint8_t>(req.data(), have));
            if (r.status == ParseStatus::Complete) {
                EXPECT_EQ(r.consumed, req.size());
                break;
            }
            ASSERT_EQ(r.status, ParseStatus::NeedMore);
            // An answer that asked past the end of the message would fail here, before the next
            // prefix is taken.
            ASSERT_LE(r.need, req.size());
            have = r.need;
        }
    }
}

// The method reply is version plus 0x00 for no-auth or 0xFF for no acceptable method. A success
// reply is version, status 0, reserved, type, address and port. IPv6 is 4+16+2=22 bytes, so 18
// zeros follow the header, and 1080 is 0x0438.
TEST(SocksReplies, Layouts) {
    EXPECT_EQ(method_reply(true), (std::array<std::uint8_t, 2>{0x05, 0x00}));
    EXPECT_EQ(method_reply(false), (std::array<std::uint8_t, 2>{0x05, 0xFF}));
    EXPECT_EQ(success_reply(SocketAddr(boost::asio::ip::make_address("0.0.0.0"), 0)),
              (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    Bytes v6{0x05, 0x00, 0x00, 0x04};
    v6.insert(v6.end(), 18, 0x00);
    EXPECT_EQ(success_reply(SocketAddr(boost::asio::ip::make_address("::"), 0)), v6);
    EXPECT_EQ(success_reply(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 1080)),
              (Bytes{0x05, 0x00, 0x00, 0x01, 0x7F, 0, 0, 1, 0x04, 0x38}));
}

}  // namespace
}  // namespace tarn::proxy::socks::inbound
