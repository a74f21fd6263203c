/*
 * Unit tests for the Trojan wire format and both Trojan outbounds, with no real network. The codec
 * tests build requests and UDP packet heads byte by byte and check decoding on every prefix and on
 * malformed input. The handler tests run the TCP and UDP handlers over an in-memory stream pair
 * whose probe counts reads and writes, checking when the request goes out, how datagrams are
 * framed and bounded, and which receive errors are warnings and which end the flow.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/trojan/codec.hpp"
#include "proxy/trojan/tcp.hpp"
#include "proxy/trojan/udp.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"
#include "support/write_zero.hpp"

namespace tarn::proxy::trojan {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using tarn::test::run_coro;

// A SHA-224 digest written as 56 lowercase hex characters; every request starts with these 56
// bytes followed by CR LF.
const std::string kDigest = "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6";  // "password"

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Takes `a` by value so the result can be built in place and returned.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Session session_to(SocksAddr destination) {
    Session s;
    s.destination = std::move(destination);
    return s;
}

SocksAddr ip(const char* text, std::uint16_t port) {
    return *SocksAddr::try_from(text, port);
}

// Reads what the peer end has been sent so far (the writer's bytes, without waiting for an end).
asio::awaitable<Bytes> read_n(ProxyStream& s, std::size_t n) {
    Bytes b(n);
    co_await s.read_exact(b);
    co_return b;
}

TEST(TrojanCodec, PasswordDigestIsLowercaseHexSha224) {
    EXPECT_EQ(password_digest("password"), kDigest);
    // The empty password is hashed too rather than rejected.
    EXPECT_EQ(password_digest(""), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");
}

TEST(TrojanCodec, RequestLayout) {
    struct Case {
        SocksAddr dest;
        Command command;
        Bytes tail;  // after digest and CR LF
    };
    // Each tail is the command byte, the address type (3 domain, 1 IPv4, 4 IPv6), the address, the
    // big-endian port and CR LF.
    const Case cases[] = {
        {SocksAddr::domain("example.com", 443), Command::Connect,
         cat(Bytes{0x01, 0x03, 0x0B}, cat(bytes("example.com"), {0x01, 0xBB, 0x0D, 0x0A}))},
        {ip("192.0.2.1", 80), Command::Connect, {0x01, 0x01, 192, 0, 2, 1, 0x00, 80, 0x0D, 0x0A}},
        {ip("2001:db8::1", 53), Command::UdpAssociate, {0x03, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,  0,    0,
                                                        0,    0,    0,    0,    0,    0,    1, 0x00, 53, 0x0D, 0x0A}},
    };
    // 58 bytes of digest and CR LF plus the tail: 1+1+1+11+2+2 = 18 for the domain, 1+1+4+2+2 = 10
    // for IPv4, 1+1+16+2+2 = 22 for IPv6.
    const std::size_t sizes[] = {76, 68, 80};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.dest.to_string());
        Bytes out;
        append_request(out, kDigest, c.command, c.dest);
        EXPECT_EQ(out.size(), sizes[i]);
        EXPECT_EQ(out, cat(cat(bytes(kDigest), {0x0D, 0x0A}), c.tail));
    }
}

TEST(TrojanCodec, DecodesPacketHeads) {
    // Address type, address, port, a big-endian payload length (here 0x0102) and CR LF: an 11-byte
    // head for IPv4.
    const Bytes v4 = {0x01, 10, 0, 0, 1, 0x00, 0x35, 0x01, 0x02, 0x0D, 0x0A};
    const Bytes domain = cat(cat(Bytes{0x03, 0x04}, bytes("a.bc")), {0x01, 0xBB, 0x00, 0x00, 0x0D, 0x0A});
    // Address type 4 followed by sixteen address bytes, the last set to 1, which gives ::1.
    Bytes v6 = {0x04};
    v6.resize(17, 0);
    v6.back() = 1;
    v6 = cat(v6, {0x00, 0x35, 0xFF, 0xFF, 0x0D, 0x0A});

    struct Case {
        const char* name;
        Bytes in;
        std::string address;  // when decoded
        std::uint16_t length;
    };
    const Case ok[] = {
        {"v4", v4, "10.0.0.1:53", 0x0102}, {"domain", domain, "a.bc:443", 0}, {"v6", v6, "[::1]:53", 0xFFFF}};
    for (const auto& c : ok) {
        SCOPED_TRACE(c.name);
        // Every proper prefix needs more; the whole head decodes, whatever follows it.
        for (std::size_t n = 0; n < c.in.size(); ++n) {
            // n goes from 0, so even an empty input must ask for more rather than fail.
            EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_packet_head(std::span(c.in.data(), n)))) << n;
        }
        // Two trailing bytes stand in for payload; h.size must still be only the head's length, so
        // the caller knows where the payload starts.
        auto r = decode_packet_head(cat(c.in, {0xAA, 0xBB}));
        ASSERT_TRUE(std::holds_alternative<PacketHead>(r));
        const auto& h = std::get<PacketHead>(r);
        EXPECT_EQ(h.address.to_string(), c.address);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.size, c.in.size());
    }

    Bytes bad_crlf = v4;
    // Swapping the two bytes after the length keeps the size but breaks the CR LF check.
    bad_crlf[9] = 0x0A;
    bad_crlf[10] = 0x0D;
    Bytes bad_utf8 = domain;
    // Byte 2 is the first character of the domain, after the type and length bytes.
    bad_utf8[2] = 0xFF;
    const std::pair<Bytes, std::string> bad[] = {
        {{0x02, 1, 2, 3, 4}, "invalid address type"},
        {{0x00}, "invalid address type"},
        {bad_crlf, "Expected CLRF"},
        {bad_utf8, "invalid domain"},
    };
    for (const auto& [in, text] : bad) {
        SCOPED_TRACE(text);
        auto r = decode_packet_head(in);
        ASSERT_TRUE(std::holds_alternative<IoError>(r));
        EXPECT_EQ(std::get<IoError>(r).kind(), IoErrorKind::Other);
        EXPECT_EQ(std::get<IoError>(r).message(), text);
    }
}

class TrojanHandlers : public ::testing::Test {
protected:
    asio::io_context io_;
    TrojanTcpHandler tcp_{"server.test", 443, "password"};
    TrojanUdpHandler udp_{"server.test", 443, "password"};
};

TEST_F(TrojanHandlers, ConnectToTheServerOverTcp) {
    // Both handlers reach the server over TCP, so UDP traffic rides the same reliable stream.
    EXPECT_EQ(tcp_.connect_addr(), OutboundConnect::proxy(Network::Tcp, "server.test", 443));
    EXPECT_EQ(udp_.connect_addr(), OutboundConnect::proxy(Network::Tcp, "server.test", 443));
    EXPECT_EQ(udp_.transport_type(), DatagramTransportType::Reliable);
}

TEST_F(TrojanHandlers, TcpSendsTheRequestWithTheFirstPayloadAndReadsNothing) {
    auto pair = test::memory_stream_pair(io_.get_executor());
    const Session sess = session_to(SocksAddr::domain("example.com", 443));
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto s = co_await tcp_.handle(sess, std::move(pair.a));
        EXPECT_EQ(pair.probe_a->reads, 0u);
        // Nothing is written during handle; the request is held back so it can leave in the same
        // write as the first payload.
        EXPECT_EQ(pair.probe_a->bytes_written, 0u) << "the request went out before the first payload";
        co_await s->write_all(bytes("payload"));
        // 76 bytes of request for example.com:443 (see RequestLayout) plus the 7 payload bytes.
        EXPECT_EQ(pair.probe_a->bytes_written, 76u + 7);
        auto seen = co_await read_n(*pair.b, 76 + 7);
        Bytes want;
        append_request(want, kDigest, Command::Connect, sess.destination);
        EXPECT_EQ(seen, cat(want, bytes("payload")));
        // The server's first bytes are the caller's payload.
        co_await pair.b->write_all(bytes("hello"));
        auto first = co_await read_n(*s, 5);
        EXPECT_EQ(first, bytes("hello"));
        // Reading the reply writes nothing more, so the client sends no extra bytes once the
        // request is out.
        EXPECT_EQ(pair.probe_a->bytes_written, 76u + 7);
    }());
}

TEST_F(TrojanHandlers, TcpFailures) {
    const Session sess = session_to(ip("192.0.2.1", 80));
    try {
        // A null stream is refused as "invalid input" with kind Other before anything is sent.
        run_coro(io_, [&]() -> asio::awaitable<void> { auto s = co_await tcp_.handle(sess, nullptr); }());
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::Other);
        EXPECT_EQ(e.message(), "invalid input");
    }
    // The request goes with the first payload, so the failure comes with that write.
    test::expect_write_zero([&](AnyStream s) -> asio::awaitable<void> {
        auto held = co_await tcp_.handle(sess, std::move(s));
        co_await held->write_all(bytes("payload"));
    });
}

TEST_F(TrojanHandlers, UdpNeedsAStream) {
    const Session sess = session_to(ip("192.0.2.1", 80));
    // A datagram transport that records its own destruction, to show that a wrong transport passed
    // to handle is still released.
    struct Holder final : OutboundDatagram {
        explicit Holder(bool* dropped) : dropped_(dropped) {}
        ~Holder() override { *dropped_ = true; }
        OutboundDatagramHalves split() && override { return {}; }
        bool* dropped_;
    };
    bool dropped = false;
    std::optional<OutboundTransport> datagram{AnyOutboundDatagram(std::make_unique<Holder>(&dropped))};
    std::optional<OutboundTransport> none;
    // Both a missing transport and a datagram transport are refused, since Trojan UDP has to be
    // framed over a stream.
    for (auto* t : {&none, &datagram}) {
        try {
            run_coro(io_, [&]() -> asio::awaitable<void> { auto d = co_await udp_.handle(sess, std::move(*t)); }());
            ADD_FAILURE();
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::Other);
            EXPECT_EQ(e.message(), "invalid input");
        }
    }
    // The datagram given to the failed handle was destroyed rather than leaked.
    EXPECT_TRUE(dropped);
}

// The flow over a memory pair: `server` is the peer end.
struct Flow {
    OutboundDatagramHalves halves;
    AnyStream server;
    std::shared_ptr<const test::MemoryStreamProbe> client_probe;
};

Flow open_flow(asio::io_context& io, const TrojanUdpHandler& h, const Session& sess) {
    auto pair = test::memory_stream_pair(io.get_executor());
    Flow f;
    f.server = std::move(pair.b);
    f.client_probe = pair.probe_a;
    std::optional<OutboundTransport> t{std::move(pair.a)};
    // handle is run to completion right here, so the flow is ready before any test coroutine
    // starts.
    auto d = run_coro(io, h.handle(sess, std::move(t)));
    f.halves = split(std::move(d));
    return f;
}

Bytes packet(const SocksAddr& a, const Bytes& payload) {
    Bytes out;
    append_packet_head(out, a, static_cast<std::uint16_t>(payload.size()));
    return cat(out, payload);
}

TEST_F(TrojanHandlers, UdpSendsTheRequestWithTheFirstPacketOnly) {
    const Session sess = session_to(SocksAddr::domain("dns.test", 53));
    auto f = open_flow(io_, udp_, sess);
    // As with TCP, opening the flow writes nothing; the UDP-associate request waits for the first
    // packet.
    EXPECT_EQ(f.client_probe->bytes_written, 0u);  // nothing before the first packet
    const SocksAddr t1 = ip("192.0.2.7", 5353);
    const SocksAddr t2 = SocksAddr::domain("other.test", 9);
    Bytes request;
    append_request(request, kDigest, Command::UdpAssociate, sess.destination);
    // The request appears once, before the first packet; later packets, including one with an
    // empty payload, carry only their own head and payload.
    const Bytes want = cat(cat(request, packet(t1, bytes("first"))), cat(packet(t2, {}), packet(t1, bytes("x"))));
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto n1 = co_await f.halves.send->send_to(bytes("first"), t1);
        const ConstBytes empty;
        auto n2 = co_await f.halves.send->send_to(empty, t2);
        auto n3 = co_await f.halves.send->send_to(bytes("x"), t1);
        EXPECT_EQ(n1, 5u);
        EXPECT_EQ(n2, 0u);
        EXPECT_EQ(n3, 1u);
        auto seen = co_await read_n(*f.server, want.size());
        EXPECT_EQ(seen, want);
        // Too large for the length field: refused, and the flow goes on.
        Bytes big(65536);
        try {
            auto n = co_await f.halves.send->send_to(big, t1);
            ADD_FAILURE() << n;
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
        }
        big.pop_back();
        auto n4 = co_await f.halves.send->send_to(big, t1);
        EXPECT_EQ(n4, 65535u);
        // The IPv4 head for t1: 7 bytes of type, address and port plus 4 of length and CR LF, then
        // 65535 payload bytes.
        auto seen_big = co_await read_n(*f.server, 7 + 4 + 65535);
        EXPECT_EQ(seen_big, packet(t1, big));
        // Closing the send half ends the stream, so the peer's next read returns 0.
        co_await f.halves.send->close();
        std::uint8_t b = 0;
        auto end = co_await f.server->read(MutableBytes(&b, 1));
        EXPECT_EQ(end, 0u);
    }());
}

TEST_F(TrojanHandlers, UdpReceivesPacketsWhole) {
    struct Case {
        const char* name;
        SocksAddr destination;
        // With an IP destination the packet's own address is reported; with a domain destination
        // the session's domain is reported instead.
        std::string reported;  // the source reported for a packet from 10.0.0.9:53
    };
    const Case cases[] = {{"IP destination: the packet's address", ip("10.0.0.1", 53), "10.0.0.9:53"},
                          {"domain destination: the domain", SocksAddr::domain("dns.test", 53), "dns.test:53"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = open_flow(io_, udp_, session_to(c.destination));
        const SocksAddr from = ip("10.0.0.9", 53);
        // 3000 bytes cannot fit the 1500-byte buffer used below.
        const Bytes big(3000, 0x42);
        Bytes wire =
            cat(cat(packet(from, bytes("one")), packet(from, {})), cat(packet(from, big), packet(from, bytes("two"))));
        run_coro(io_, [&]() -> asio::awaitable<void> {
            // Two bytes at a time, so every packet arrives in pieces.
            for (std::size_t i = 0; i < wire.size(); i += 2) {
                // Two-byte writes split every head and payload, so the receiver has to buffer
                // across reads.
                co_await f.server->write_all(ConstBytes(wire.data() + i, std::min<std::size_t>(2, wire.size() - i)));
            }
            std::array<std::uint8_t, 1500> buf{};
            auto r1 = co_await f.halves.recv->recv_from(buf);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(r1.len)), bytes("one"));
            EXPECT_EQ(r1.from.to_string(), c.reported);
            auto r2 = co_await f.halves.recv->recv_from(buf);
            // An empty payload still arrives as a datagram of length 0.
            EXPECT_EQ(r2.len, 0u);
            try {
                auto r = co_await f.halves.recv->recv_from(buf);
                ADD_FAILURE() << r.len;
            } catch (const DatagramRecvError& e) {
                // The oversized packet is a warning with kind Interrupted, not fatal: it is
                // skipped whole and the next call gets the following packet.
                EXPECT_TRUE(e.is_warning());
                EXPECT_EQ(e.kind(), IoErrorKind::Interrupted);
                EXPECT_EQ(e.message(), "Small buffer");
            }
            auto r3 = co_await f.halves.recv->recv_from(buf);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(r3.len)), bytes("two"));
        }());
    }
}

TEST_F(TrojanHandlers, UdpFramingErrorsEndTheFlow) {
    Bytes bad_crlf = packet(ip("10.0.0.9", 53), bytes("abc"));
    // Byte 9 is the CR after the 11-byte head's length field.
    bad_crlf[9] = 'x';
    struct Case {
        const char* name;
        Bytes wire;
        bool close;
        IoErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"two bytes after the length", bad_crlf, false, IoErrorKind::Other, "Expected CLRF"},
        {"address type", {0x05, 0, 0}, false, IoErrorKind::Other, "invalid address type"},
        {"end inside a packet", Bytes(bad_crlf.begin(), bad_crlf.begin() + 8), true, IoErrorKind::UnexpectedEof,
         "early eof"},
        {"end before a packet", {}, true, IoErrorKind::UnexpectedEof, "early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = open_flow(io_, udp_, session_to(ip("10.0.0.1", 53)));
        try {
            run_coro(io_, [&]() -> asio::awaitable<void> {
                if (!c.wire.empty()) co_await f.server->write_all(c.wire);
                if (c.close) co_await f.server->shutdown();
                std::array<std::uint8_t, 1500> buf{};
                auto r = co_await f.halves.recv->recv_from(buf);
                ADD_FAILURE() << r.len;
            }());
        } catch (const DatagramRecvError& e) {
            // Every framing error is fatal; unlike the oversized packet, the stream can no longer
            // be parsed.
            EXPECT_TRUE(e.is_fatal());
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.text);
        }
    }
}

}  // namespace
}  // namespace tarn::proxy::trojan
