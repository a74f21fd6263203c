/*
 * Checks SocksAddr's parsing of text and of outside names, its two wire layouts and the errors of
 * reading one back, and what clone does to a domain that spells an IP. It then covers Session's
 * default values, the depth of Session::clone, and DatagramOrigin's text and its use as a hash
 * key. The tests share nothing except addr, which fails the current test when a text is refused.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Meant only for texts that the cases expect to be accepted; a refusal is reported before the
// result is dereferenced.
SocksAddr addr(const std::string& text, std::uint16_t port) {
    auto a = SocksAddr::try_from(text, port);
    EXPECT_TRUE(a.has_value());
    return *a;
}

// Only text that parses whole as an IP becomes an IP address; "[::1]", "1.2.3" and even the empty
// text stay domains, kept just as written.
TEST(SocksAddr, FromText) {
    struct Case {
        std::string text;
        std::uint16_t port;
        bool ip;
        std::string shown;
        std::string host;
    } cases[] = {
        {"1.2.3.4", 80, true, "1.2.3.4:80", "1.2.3.4"},
        {"::1", 443, true, "[::1]:443", "::1"},
        {"[::1]", 443, false, "[::1]:443", "[::1]"},
        {"a.b", 8080, false, "a.b:8080", "a.b"},
        {"Mixed.Case", 1, false, "Mixed.Case:1", "Mixed.Case"},
        {"", 0, false, ":0", ""},
        {"1.2.3", 5, false, "1.2.3:5", "1.2.3"},
        {std::string(255, 'x'), 1, false, std::string(255, 'x') + ":1", std::string(255, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = addr(c.text, c.port);
        EXPECT_EQ(a.is_ip(), c.ip);
        EXPECT_EQ(a.to_string(), c.shown);
        EXPECT_EQ(a.host(), c.host);
        EXPECT_EQ(a.port(), c.port);
    }
    // 255 characters pass, as in the last case, but 256 fail with "domain too long".
    auto too_long = SocksAddr::try_from(std::string(256, 'x'), 1);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message(), "domain too long");
}

// An IP literal is the whole text or nothing: a NUL inside does not end the text early.
TEST(SocksAddr, NulInsideTextIsNoIpLiteral) {
    using namespace std::string_literals;
    const std::string texts[] = {"127.0.0.1\0.allowed.test"s, "127.0.0.1\0"s, "::1\0.x"s, "\0"s};
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(parse_ip(text));
        EXPECT_FALSE(parse_socket_addr(text + ":80"));
        auto a = SocksAddr::try_from(text, 80);
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->is_domain());
        // Copying keeps these as domains too, because none of the texts is an IP literal as a
        // whole.
        EXPECT_TRUE(a->clone().is_domain());
    }
    // Without the NUL the same text does parse, so the refusals above come only from the NUL.
    EXPECT_EQ(parse_ip("127.0.0.1"), IpAddr(boost::asio::ip::make_address_v4("127.0.0.1")));
}

// Names taken from outside stay as they are, or are refused whole: never cut, never read as an IP.
TEST(SocksAddr, TryDomain) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        const char* error;  // null: accepted as a Domain with the name unchanged
    } cases[] = {
        {"a.b", nullptr},
        {"10.0.0.1", nullptr},
        {std::string(255, 'x'), nullptr},
        {"with space.\x01", nullptr},
        {std::string(256, 'x'), "domain too long"},
        {"127.0.0.1\0.allowed.test"s, "invalid domain: NUL byte in name"},
        {"\0"s, "invalid domain: NUL byte in name"},
        {"a\xff.b", "invalid domain: "},  // and the UTF-8 reader's text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        auto a = SocksAddr::try_domain(c.name, 443);
        if (c.error == nullptr) {
            ASSERT_TRUE(a.has_value());
            ASSERT_TRUE(a->is_domain());
            EXPECT_EQ(a->domain().name, c.name);
            EXPECT_EQ(a->port(), 443);
        } else {
            ASSERT_FALSE(a.has_value());
            const std::string want = c.error;
            // An expected error that ends in a space is only a prefix: the message has to start
            // with it and carry more text after it.
            if (want.back() == ' ') {
                EXPECT_EQ(a.error().message().rfind(want, 0), 0u) << a.error().message();
                EXPECT_GT(a.error().message().size(), want.size());
            } else {
                EXPECT_EQ(a.error().message(), want);
            }
            EXPECT_EQ(a.error().kind(), IoErrorKind::Other);
        }
    }
}

// Port-last uses type bytes 0x01, 0x03 and 0x04 for IPv4, domain and IPv6; port-first puts the
// port in front and uses 0x01, 0x02 and 0x03. For example, port 443 is 0x01BB, and "a.b" goes out
// as its length byte 3 followed by the name.
TEST(SocksAddr, WireLayouts) {
    struct Case {
        SocksAddr a;
        Bytes port_last;
        Bytes port_first;
    } cases[] = {
        {addr("a.b", 443), {0x03, 0x03, 'a', '.', 'b', 0x01, 0xBB}, {0x01, 0xBB, 0x02, 0x03, 'a', '.', 'b'}},
        {addr("1.2.3.4", 80), {0x01, 1, 2, 3, 4, 0x00, 0x50}, {0x00, 0x50, 0x01, 1, 2, 3, 4}},
        {addr("::1", 443),
         {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB},
         {0x01, 0xBB, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.to_string());
        Bytes last, first;
        c.a.write_buf(last, SocksAddrWireType::PortLast);
        c.a.write_buf(first, SocksAddrWireType::PortFirst);
        EXPECT_EQ(last, c.port_last);
        EXPECT_EQ(first, c.port_first);
        // wire_size is the port-last length: 7 for a.b:443 (type, length, three name bytes and two
        // port bytes).
        EXPECT_EQ(c.a.wire_size(), last.size());
        // Reading the port-last form back gives the same address; trailing bytes are not looked at.
        Bytes with_tail = last;
        with_tail.push_back(0xEE);
        // read_from reads the port-last layout and stops where the address ends.
        auto back = SocksAddr::read_from(with_tail);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.a);
    }
}

// For example, {0x01, 1, 2, 3, 4, 0} is one byte short of the seven an IPv4 address needs, and
// 0x02, a type that appears only in the port-first layout, is refused here.
TEST(SocksAddr, ReadErrors) {
    struct Case {
        Bytes bytes;
        std::string error_prefix;
    } cases[] = {
        {{}, "insufficient bytes"},
        {{0x01, 1, 2, 3, 4, 0}, "insufficient bytes"},
        {{0x03}, "insufficient bytes"},
        {{0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00}, "insufficient bytes"},
        {{0x04, 0, 0, 0}, "insufficient bytes"},
        {{0x05, 1, 2, 3, 4, 5, 6}, "invalid address type"},
        {{0x00}, "invalid address type"},
        {{0x02, 1, 2, 3, 4, 0, 80}, "invalid address type"},
        {{0x03, 0x01, 0xFF, 0x00, 0x50}, "invalid domain: "},
        {{0x03, 0x02, 0xC3, 0x28, 0x00, 0x50}, "invalid domain: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_prefix);
        auto r = SocksAddr::read_from(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
        EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    }
}

TEST(SocksAddr, WireDomainThatIsAnIpBecomesIpWhenCopied) {
    Bytes b{0x03, 8, '1', '0', '.', '0', '.', '0', '.', '1', 0x1F, 0x90};
    auto r = SocksAddr::read_from(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_domain());
    // clone turns a domain that is a whole IP literal into an IP address, while read_from keeps it
    // as a domain.
    auto c = r->clone();
    EXPECT_TRUE(c.is_ip());
    EXPECT_EQ(c.to_string(), "10.0.0.1:8080");
}

TEST(Session, Defaults) {
    Session s;
    EXPECT_EQ(to_string(s.network), "tcp");
    EXPECT_EQ(to_string(s.protocol), "other");
    EXPECT_TRUE(s.inbound_tag.empty());
    EXPECT_TRUE(s.outbound_tag.empty());
    EXPECT_FALSE(s.stream_id.has_value());
    EXPECT_FALSE(s.forwarded_source.has_value());
    EXPECT_FALSE(s.new_connection);
    EXPECT_EQ(to_string(s.source), "0.0.0.0:0");
    EXPECT_EQ(to_string(s.local_addr), "0.0.0.0:0");
    EXPECT_EQ(s.destination.to_string(), "0.0.0.0:0");
    EXPECT_EQ(to_string(Network::Udp), "udp");
    EXPECT_EQ(to_string(SniffedProtocol::Http), "http");
    EXPECT_EQ(to_string(SniffedProtocol::Tls), "tls");
}

TEST(Session, CloneIsDeep) {
    Session s;
    s.attrs["k"] = "v";
    s.destination = SocksAddr::domain("10.0.0.1", 53);
    Session c = s.clone();
    c.attrs["k"] = "changed";
    EXPECT_EQ(s.attrs["k"], "v");
    EXPECT_TRUE(c.destination.is_ip());
}

TEST(DatagramOrigin, KeyAndText) {
    const SocketAddr a(boost::asio::ip::make_address("192.0.2.1"), 5353);
    const SocketAddr v6(boost::asio::ip::make_address("::1"), 53);
    const DatagramOrigin plain{a, std::nullopt}, zero{a, 0}, seven{a, 7};
    EXPECT_EQ(plain.to_string(), "192.0.2.1:5353");
    EXPECT_EQ(seven.to_string(), "192.0.2.1:5353(stream-7)");
    EXPECT_EQ((DatagramOrigin{v6, 0}).to_string(), "[::1]:53(stream-0)");

    // An origin that differs only in its stream id (also id 0 against none) is another key.
    std::unordered_set<DatagramOrigin> keys{plain, zero, seven, DatagramOrigin{a, 7}};
    // Four origins go in, but the two with stream 7 are equal, leaving three; an id of 0 and no id
    // count as different keys.
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_NE(plain, zero);
    EXPECT_EQ(seven, (DatagramOrigin{a, 7}));
}

}  // namespace
}  // namespace tarn
