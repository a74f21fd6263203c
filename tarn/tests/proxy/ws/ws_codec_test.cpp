// The pure parts of the WebSocket transport: URLs, the frame codec, the upgrade request and the check of
// the reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ws/frame.hpp"
#include "proxy/ws/handshake.hpp"
#include "proxy/ws/url.hpp"

namespace tarn::proxy::ws {
namespace {

// Copies the characters of a string as they are into the byte vector that check_reply takes; no
// terminator is added.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

struct UrlCase {
    std::string host;
    std::string path;
    std::string url;  // empty: an error
    std::string target;
    std::string authority;
};

TEST(WsUrl, HostAndPathMakeTheUrl) {
    const UrlCase cases[] = {
        {"10.0.0.1", "/ws", "ws://10.0.0.1/ws", "/ws", "10.0.0.1"},
        {"10.0.0.1", "ws", "ws://10.0.0.1/ws", "/ws", "10.0.0.1"},
        {"10.0.0.1", "", "ws://10.0.0.1/", "/", "10.0.0.1"},
        {"Example.COM:8080", "/a", "ws://example.com:8080/a", "/a", "example.com:8080"},
        {"example.com:80", "/a", "ws://example.com/a", "/a", "example.com"},
        {"example.com:", "/a", "ws://example.com/a", "/a", "example.com"},
        {"[::1]", "/ws", "ws://[::1]/ws", "/ws", "[::1]"},
        {"[0:0:0:0:0:0:0:1]:9000", "/", "ws://[::1]:9000/", "/", "[::1]:9000"},
        {"[2001:db8:0:0:1:0:0:1]", "/", "ws://[2001:db8::1:0:0:1]/", "/", "[2001:db8::1:0:0:1]"},
        {"127.1", "/", "ws://127.0.0.1/", "/", "127.0.0.1"},
        {"0x7f.0.0.1", "/", "ws://127.0.0.1/", "/", "127.0.0.1"},
        {"例え.テスト", "/", "ws://xn--r8jz45g.xn--zckzah/", "/", "xn--r8jz45g.xn--zckzah"},
        {"h", "/a/b/../c/./d?x=1 2#f", "ws://h/a/c/d?x=1%202#f", "/a/c/d?x=1%202", "h"},
        {"h", "\\a\\b", "ws://h/a/b", "/a/b", "h"},
        {"h", "/a b<>", "ws://h/a%20b%3C%3E", "/a%20b%3C%3E", "h"},
        {"h", "?q", "ws://h/?q", "/?q", "h"},
        {"h", "//other:81/p", "ws://other:81/p", "/p", "other:81"},
        {"h", "wss://secure/p", "wss://secure/p", "/p", "secure"},
        {"h", "wss://secure:443/p", "wss://secure/p", "/p", "secure"},
        {"h", "/ü", "ws://h/%C3%BC", "/%C3%BC", "h"},
        // Not a URL: an IPv6 address without brackets, an empty host, a bad port, credentials.
        {"::1", "/ws", "", "", ""},
        {"", "/ws", "", "", ""},
        {"h:99999", "/", "", "", ""},
        {"h:8x", "/", "", "", ""},
        {"a b", "/", "", "", ""},
        {"u@h", "/", "", "", ""},
        {"256.0.0.1", "/", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("host " + c.host + " path " + c.path);
        auto base = parse_url("ws://" + c.host);
        // When the base fails to parse, its error becomes the row's result and the path is never
        // parsed. That is how rows with a bad host (empty, unbracketed IPv6, port 99999) reach the
        // error branch.
        std::expected<Url, std::string> url = base ? parse_url(c.path, &*base) : base;
        // An empty url field marks a row that must fail; its target and authority are not checked.
        if (c.url.empty()) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        // ASSERT returns from the whole test, so the first row that wrongly fails hides the rows
        // after it.
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->serialize(), c.url);
        EXPECT_EQ(url->target(), c.target);
        EXPECT_EQ(url->authority(), c.authority);
    }
}

// A scheme other than ws or wss still parses, lowercased (HTTP becomes http), so a later step can
// name it in its error. mailto is not a special scheme and is serialized as written.
TEST(WsUrl, OtherSchemesAreKeptForTheError) {
    auto base = parse_url("ws://h");
    ASSERT_TRUE(base.has_value());
    auto url = parse_url("HTTP://x/y", &*base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->serialize(), "http://x/y");
    url = parse_url("mailto:me", &*base);
    ASSERT_TRUE(url.has_value());
    EXPECT_FALSE(url->special());
    EXPECT_EQ(url->serialize(), "mailto:me");
}

// kind matches the index of the variant that decode_frame_header returns. size is the header's
// byte count, length is the payload length, and needed is the header's full byte count when the
// input is short.
struct FrameCase {
    const char* name;
    std::vector<std::uint8_t> in;
    int kind;  // 0 header, 1 need more, 2 invalid
    std::size_t size = 0;
    std::uint64_t length = 0;
    std::size_t needed = 0;
};

// needed counts the whole header, not what is missing. For example, 0x82 126 0x01 has 3 bytes, but
// the 16-bit length form needs 2+2=4, and a masked header adds 4 key bytes (2+4=6). In the 64-bit
// row, 0x01 at byte 6 and 1 at byte 9 give 0x01000000+1. Invalid rows are: the 64-bit top bit set,
// a reserved bit (0xC2), reserved opcodes, a ping without the fin bit, and a ping longer than 125.
TEST(WsFrame, DecodesHeaders) {
    const FrameCase cases[] = {
        {"empty", {}, 1, 0, 0, 2},
        {"one byte", {0x82}, 1, 0, 0, 2},
        {"short binary", {0x82, 0x05}, 0, 2, 5},
        {"16-bit length", {0x82, 126, 0x01, 0x00}, 0, 4, 256},
        {"16-bit length cut", {0x82, 126, 0x01}, 1, 0, 0, 4},
        {"64-bit length", {0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 1}, 0, 10, 0x1000001},
        {"64-bit length cut", {0x82, 127, 0, 0}, 1, 0, 0, 10},
        {"64-bit top bit", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, 2},
        {"masked", {0x82, 0x81, 1, 2, 3, 4}, 0, 6, 1},
        {"masked cut", {0x82, 0x81, 1, 2}, 1, 0, 0, 6},
        {"reserved bit", {0xC2, 0x00}, 2},
        {"opcode 3", {0x83, 0x00}, 2},
        {"opcode 0xB", {0x8B, 0x00}, 2},
        {"fragmented ping", {0x09, 0x00}, 2},
        {"long ping", {0x89, 126, 0x00, 0x7E}, 2},
        {"ping 125", {0x89, 125}, 0, 2, 125},
        {"continuation", {0x00, 0x03}, 0, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_frame_header(c.in);
        // The index is asserted before std::get, so a row that decodes to the wrong alternative
        // stops the test instead of throwing bad_variant_access.
        ASSERT_EQ(static_cast<int>(d.index()), c.kind);
        if (c.kind == 0) {
            EXPECT_EQ(std::get<FrameHeader>(d).size, c.size);
            EXPECT_EQ(std::get<FrameHeader>(d).length, c.length);
        } else if (c.kind == 1) {
            EXPECT_EQ(std::get<FrameNeedMore>(d).needed, c.needed);
        }
    }
}

// The lengths sit on the encoding boundaries: 125 is the last 7-bit length, 126 and 65535 use the
// 16-bit form, and 65536 and 2^40 use the 64-bit form. fin is cleared only for 125, so both flag
// values round-trip, each with and without a mask.
TEST(WsFrame, EncodesWhatItDecodes) {
    const MaskKey key{0x11, 0x22, 0x33, 0x44};
    for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
        for (const MaskKey* mask : {static_cast<const MaskKey*>(nullptr), &key}) {
            SCOPED_TRACE(len);
            // encode_frame_header returns how many bytes of the buffer it used, and decoding just
            // those bytes must report the same size.
            std::array<std::uint8_t, kMaxFrameHeader> out{};
            const std::size_t n = encode_frame_header(out, Opcode::Binary, len != 125, len, mask);
            auto d = decode_frame_header(std::span<const std::uint8_t>(out.data(), n));
            ASSERT_TRUE(std::holds_alternative<FrameHeader>(d));
            const auto& h = std::get<FrameHeader>(d);
            EXPECT_EQ(h.size, n);
            EXPECT_EQ(h.length, len);
            EXPECT_EQ(h.fin, len != 125);
            EXPECT_EQ(h.masked, mask != nullptr);
            if (mask) {
                EXPECT_EQ(h.mask, key);
            }
        }
    }
}

// Masking XORs byte i with key[i % 4]. The last argument is the piece's offset in the payload, so
// the second piece at offset 5 starts with key[1] and the result matches masking everything at
// once.
TEST(WsFrame, MaskingInPiecesEqualsMaskingWhole) {
    const MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
    std::vector<std::uint8_t> whole(37);
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7);
    auto pieces = whole;
    mask_payload(whole, key);
    for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(whole[i], static_cast<std::uint8_t>((i * 7) ^ key[i % 4])) << i;
    mask_payload(std::span<std::uint8_t>(pieces).first(5), key, 0);
    mask_payload(std::span<std::uint8_t>(pieces).subspan(5), key, 5);
    EXPECT_EQ(pieces, whole);
}

// The expected bytes show the following. Host comes from the URL's authority, not the map. A
// second host value follows right after it. The fixed upgrade headers come next, and an empty user
// agent is still sent. Other names are lowercased, and sec-websocket-protocol is written as
// Sec-WebSocket-Protocol.
TEST(WsHandshake, RequestBytes) {
    auto base = parse_url("ws://10.0.0.1");
    auto url = parse_url("/ws", &*base);
    ASSERT_TRUE(url.has_value());
    const std::map<std::string, std::string> headers{
        {"Host", "ignored"}, {"X-Extra", "v 1"}, {"host", "second"}, {"sec-websocket-protocol", "chat"}};
    auto req = upgrade_request(*url, headers, "", "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(req.has_value()) << req.error();
    EXPECT_EQ(*req,
              "GET /ws HTTP/1.1\r\n"
              "Host: 10.0.0.1\r\n"
              "host: second\r\n"  // a second value goes right after the first of its name
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "user-agent: \r\n"
              "x-extra: v 1\r\n"
              "Sec-WebSocket-Protocol: chat\r\n"
              "\r\n");
}

// Each case is refused: a line feed in a value, a space in a name, an empty name, a DEL byte,
// non-ASCII bytes, and CRLF in the user agent. An http URL is refused with an error that names the
// scheme.
TEST(WsHandshake, RefusesHeadersThatCannotBeSent) {
    auto base = parse_url("ws://h");
    ASSERT_TRUE(base.has_value());
    const std::pair<std::string, std::string> bad[] = {
        {"X-A", "line\nfeed"}, {"Bad Name", "v"}, {"", "v"}, {"X-B", "\x7f"}, {"X-C", "\xc3\xbc"}};
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(upgrade_request(*base, {{name, value}}, "ua", "k").has_value());
    }
    EXPECT_FALSE(upgrade_request(*base, {}, "ua\r\nX: y", "k").has_value());
    auto http = parse_url("http://h/");
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(upgrade_request(*http, {}, "", "k").error(), "URL scheme not supported: http");
}

// The accept value is the base64 SHA-1 of the key joined with the WebSocket GUID; the key and
// expected value here are the standard's handshake sample.
TEST(WsHandshake, AcceptValueOfTheRfcExample) {
    EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The status must be 101, and the Upgrade and Connection names and values match without regard to
// case. Connection may list several tokens, as long as one is Upgrade. A head cut before its blank
// line needs more bytes, and a non-HTTP reply is refused.
TEST(WsHandshake, ChecksTheReply) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    struct Case {
        const char* name;
        std::string reply;
        int kind;  // 0 accepted, 1 need more, 2 refused
    };
    const Case cases[] = {
        {"plain", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         0},
        {"case", "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: UPGRADE\r\n" + accept + "\r\n", 0},
        {"several tokens",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept + "\r\n", 0},
        {"cut", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n", 1},
        {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", 2},
        {"no upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept + "\r\n", 2},
        {"no connection token", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + accept + "\r\n",
         2},
        {"wrong accept",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n", 2},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_reply(bytes(c.reply), key);
        EXPECT_EQ(static_cast<int>(r.index()), c.kind);
    }
    // Bytes behind the head are not part of it.
    const std::string ok = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n";
    // The trailing 0x82 0x01 'x' is a one-byte binary frame. The accepted size stops at the head's
    // blank line, so the frame's bytes are left for the frame decoder.
    auto r = check_reply(bytes(ok + "\x82\x01x"), key);
    ASSERT_TRUE(std::holds_alternative<ReplyAccepted>(r));
    EXPECT_EQ(std::get<ReplyAccepted>(r).size, ok.size());
    // A head that never ends is refused once it passes the limit.
    EXPECT_TRUE(std::holds_alternative<ReplyRefused>(
        check_reply(bytes("HTTP/1.1 101 OK\r\nX: " + std::string(kMaxReplyHead, 'a')), key)));
}

}  // namespace
}  // namespace tarn::proxy::ws
