// The VLESS outbound over in-memory streams: the request bytes, the response check, the UDP framing,
// and its own dial when it is given no stream.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/vless/tcp.hpp"
#include "proxy/vless/udp.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/write_zero.hpp"

namespace tarn::proxy::vless {
namespace {

using tarn::test::run_coro;
// The key every handler in this file is built with; each handler parses it itself, and
// BadUuidFailsBeforeAnythingIsWritten swaps in a string that does not parse.
constexpr const char* kUuid = "0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c";
// BytesPerDestination expects the request built from the parse of kUuid to carry these sixteen
// bytes right after its single version byte.
const std::vector<std::uint8_t> kId{0x0b, 0x2c, 0x1f, 0x6e, 0x5a, 0x3d, 0x4e, 0x8f,
                                    0x9c, 0x7b, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b, 0x6c};

// Joins the parts in argument order. For example, concat({{0x00}, kId, tail}) gives 1 + 16 +
// tail.size() bytes, and an empty part adds nothing.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Allocates n bytes and fills them with read_exact, so a test can take a whole request or frame of
// known size off the far end in one step.
asio::awaitable<std::vector<std::uint8_t>> read_n(ProxyStream& s, std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    co_await s.read_exact(buf);
    co_return buf;
}

TEST(VlessRequest, BytesPerDestination) {
    struct Case {
        const char* name;
        SocksAddr destination;
        Command command;
        // A zero byte, the command (1 for Tcp, 2 for Udp), the big-endian port, the address type
        // and the address. For example, 0x01 0xBB is 443, type 1 comes before four IPv4 octets,
        // type 3 before sixteen IPv6 bytes, and type 2 before a length byte and the name.
        std::vector<std::uint8_t> tail;  // after version and id
    };
    const Case cases[] = {
        {"IPv4",
         SocketAddr(asio::ip::make_address("10.0.0.1"), 443),
         Command::Tcp,
         {0x00, 0x01, 0x01, 0xBB, 0x01, 10, 0, 0, 1}},
        {"IPv6", SocketAddr(asio::ip::make_address("::1"), 53), Command::Udp, {0x00, 0x02, 0x00, 0x35, 0x03, 0, 0,
                                                                               0,    0,    0,    0,    0,    0, 0,
                                                                               0,    0,    0,    0,    0,    0, 1}},
        {"domain",
         *SocksAddr::try_from("a.bc", 80),
         Command::Tcp,
         {0x00, 0x01, 0x00, 0x50, 0x02, 4, 'a', '.', 'b', 'c'}},
    };
    // Each case parses the key afresh and compares the whole request: one zero version byte, kId,
    // then the case's tail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = parse_uuid(kUuid);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(make_request(*id, c.command, c.destination), concat({{0x00}, kId, c.tail}));
    }
}

// Gives the handler one end of an in-memory pair and lets the test play the server on the other.
// SetUp fills client_ and server_ before each test, and a test moves client_ into handle().
class VlessTcp : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = tarn::test::memory_stream_pair(io_.get_executor());
        client_ = std::move(pair.a);
        server_ = std::move(pair.b);
        sess_.destination = SocketAddr(asio::ip::make_address("10.0.0.1"), 443);
    }
    asio::io_context io_;
    AnyStream client_;
    AnyStream server_;
    Session sess_;
    // The third argument is the DNS client (VlessDial passes one there). Here it is null, and
    // every test in the fixture supplies the stream itself.
    VlessTcpHandler handler_{"127.0.0.1", kUuid, nullptr, 1};
};

TEST_F(VlessTcp, SendsTheRequestWithTheFirstPayloadAndReadsPastTheResponse) {
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto s = co_await handler_.handle(sess_, std::move(client_));
        const std::vector<std::uint8_t> hi{'h', 'i'};
        const std::vector<std::uint8_t> reply{0, 0, 'o', 'k'};
        const std::vector<std::uint8_t> ok{'o', 'k'};
        // The request travels with this first write. The server therefore reads 26 request bytes
        // for this IPv4 destination (1 + 16 + 9) followed by the 2 bytes of hi.
        co_await s->write_all(hi);
        const auto id = parse_uuid(kUuid);
        auto got = co_await read_n(*server_, 26 + 2);
        EXPECT_EQ(got, concat({make_request(*id, Command::Tcp, sess_.destination), hi}));
        // The reply opens with a zero version byte and a zero addons byte, which the stream
        // consumes, so only ok reaches the reader. BadResponses shows that each of the two bytes
        // is checked.
        co_await server_->write_all(reply);
        got = co_await read_n(*s, 2);
        EXPECT_EQ(got, ok);
    }());
}

// Over a stream that writes slices together, the VLESS stream still writes one slice per call.
TEST(VlessStreamWrites, OneSliceAtATime) {
    asio::io_context io;
    auto [near, far] = tarn::test::connected_tcp_pair(io);
    AnyStream server = io::make_tcp_stream(std::move(far));
    AnyStream inner = io::make_tcp_stream(std::move(near));
    // The plain TCP stream writes several slices per call. Asserting that here means the one-slice
    // behaviour seen below comes from the VLESS stream.
    ASSERT_TRUE(inner->is_write_vectored());
    VlessTcpHandler handler("127.0.0.1", kUuid, nullptr, 1);
    Session sess;
    sess.destination = SocketAddr(asio::ip::make_address("10.0.0.1"), 443);
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto s = co_await handler.handle(sess, std::move(inner));
        EXPECT_FALSE(s->is_write_vectored());
        const std::vector<std::uint8_t> ab{'a', 'b'}, cd{'c', 'd'};
        // The leading empty slice is skipped, and write_vectored writes only the first non-empty
        // slice, ab. It returns 2 rather than 4.
        const ConstBytes slices[] = {ConstBytes{}, ConstBytes(ab), ConstBytes(cd)};
        EXPECT_EQ(co_await s->write_vectored(slices), 2u);
        const ConstBytes empty[] = {ConstBytes{}, ConstBytes{}};
        // With only empty slices there is nothing to write, and the result is 0.
        EXPECT_EQ(co_await s->write_vectored(empty), 0u);
        // write_all_vectored keeps calling until every slice is out, adding abcd.
        co_await s->write_all_vectored(slices);
        co_await s->shutdown();
        // The 26-byte request comes before the payload on the wire, so what follows it is ab from
        // the first call and abcd from the second.
        auto got = co_await read_n(*server, 26 + 6);
        EXPECT_EQ(std::string(got.begin() + 26, got.end()), "ababcd");
    }());
}

TEST(VlessResponse, BadResponses) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        IoErrorKind kind;
        const char* text;
    };
    // The version byte is checked before the addons byte, so a reply that is wrong in both reports
    // the version. A reply that ends after one byte reports UnexpectedEof instead.
    const Case cases[] = {
        {"version 1", {0x01, 0x00}, IoErrorKind::Other, "invalid vless version: 1"},
        {"addons", {0x00, 0x05}, IoErrorKind::Other, "unsupport vless addons: 5"},
        {"both: the version first", {0x02, 0x05}, IoErrorKind::Other, "invalid vless version: 2"},
        {"one byte then the end", {0x00}, IoErrorKind::UnexpectedEof, "early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = tarn::test::memory_stream_pair(io.get_executor());
        VlessTcpHandler handler("127.0.0.1", kUuid, nullptr, 1);
        Session sess;
        sess.destination = SocketAddr(asio::ip::make_address("10.0.0.1"), 443);
        run_coro(io, [&]() -> asio::awaitable<void> {
            // handle() returns before any reply has been written, so the response is checked on
            // the first read, and that read is where each failure surfaces.
            auto s = co_await handler.handle(sess, std::move(pair.a));
            co_await pair.b->write_all(c.reply);
            // Closing the far end lets the one-byte case see the end of the stream instead of
            // waiting for a second byte.
            co_await pair.b->shutdown();
            try {
                std::vector<std::uint8_t> buf(16);
                co_await s->read(buf);
                ADD_FAILURE() << "no error";
            } catch (const IoError& e) {
                EXPECT_EQ(e.kind(), c.kind);
                EXPECT_EQ(e.message(), c.text);
            }
        }());
    }
}

TEST_F(VlessTcp, BadUuidFailsBeforeAnythingIsWritten) {
    VlessTcpHandler handler("127.0.0.1", "not-a-uuid", nullptr, 1);
    run_coro(io_, [&]() -> asio::awaitable<void> {
        try {
            co_await handler.handle(sess_, std::move(client_));
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the prefix, whatever detail follows it.
            EXPECT_EQ(e.message().rfind("parse uuid failed: ", 0), 0u) << e.message();
        }
    }());
}

// A stream that takes nothing of the request header (which goes with the first payload) fails that
// write with "write zero".
TEST(VlessTcpWrite, AStreamTakingNothingIsWriteZero) {
    VlessTcpHandler handler("127.0.0.1", kUuid, nullptr, 1);
    Session sess;
    sess.destination = SocketAddr(asio::ip::make_address("10.0.0.1"), 443);
    // expect_write_zero supplies the stream and checks the outcome. The body only has to trigger
    // the first write, which carries the header together with x.
    tarn::test::expect_write_zero([&](AnyStream s) -> asio::awaitable<void> {
        auto held = co_await handler.handle(sess, std::move(s));
        co_await held->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>("x"), 1));
    });
}

class VlessUdp : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = tarn::test::memory_stream_pair(io_.get_executor());
        client_ = std::move(pair.a);
        server_ = std::move(pair.b);
    }
    // Builds a UDP session for destination, passes the client end as the transport and splits the
    // datagram into send and receive halves. It moves client_, so it can run once per test.
    asio::awaitable<OutboundDatagramHalves> open(const SocksAddr& destination) {
        Session sess;
        sess.network = Network::Udp;
        sess.destination = destination;
        std::optional<OutboundTransport> transport{std::move(client_)};
        auto d = co_await handler_.handle(sess, std::move(transport));
        co_return split(std::move(d));
    }
    // The request, which goes with the first packet (or, when a reply is awaited first, alone).
    asio::awaitable<void> expect_request(const SocksAddr& destination) {
        // The 19 bytes are the version byte, 16 id bytes, the zero byte and the command; wire_size
        // adds the port, type and address. For an IPv4 target this matches the 26 bytes seen in
        // the TCP tests.
        const auto request = co_await read_n(*server_, 19 + destination.wire_size());
        // Index 18 follows 1 version byte, 16 id bytes and 1 zero byte.
        EXPECT_EQ(request.at(18), 2);  // command UDP
    }
    asio::io_context io_;
    AnyStream client_;
    AnyStream server_;
    VlessUdpHandler handler_{"127.0.0.1", kUuid, nullptr, 1};
};

TEST_F(VlessUdp, PacketsTravelBehindTheirLength) {
    const SocksAddr target = SocketAddr(asio::ip::make_address("10.0.0.2"), 53);
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto halves = co_await open(target);
        const std::vector<std::uint8_t> payload(300, 0x42);
        // The address given to send_to does not reach the server. The request names target, which
        // was fixed when the datagram was opened, and replies report target as their source.
        const SocksAddr elsewhere = *SocksAddr::try_from("elsewhere.test", 1);
        EXPECT_EQ(co_await halves.send->send_to(payload, elsewhere), 300u);
        co_await expect_request(target);
        // Each packet is a two-byte big-endian length (0x01 0x2C is 300) followed by the payload.
        const auto framed = concat({{0x01, 0x2C}, payload});
        auto got = co_await read_n(*server_, 302);
        EXPECT_EQ(got, framed);
        // The two response bytes come first, then length 3 and abc.
        const std::vector<std::uint8_t> reply{0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
        co_await server_->write_all(reply);
        std::array<std::uint8_t, 64> buf{};
        auto r = co_await halves.recv->recv_from(buf);
        EXPECT_EQ(r.len, 3u);
        EXPECT_EQ(r.from, target);
        // 65536 does not fit the two-byte length, so the send is refused with InvalidInput instead
        // of being framed.
        const std::vector<std::uint8_t> too_large(65536);
        try {
            co_await halves.send->send_to(too_large, target);
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
        }
        co_await halves.send->close();
    }());
}

TEST_F(VlessUdp, PacketLargerThanTheBufferIsDroppedWhole) {
    // The mark taken before the run limits the log check below to lines written during this test.
    auto& log = tarn::test::LogCapture::get();
    const std::size_t mark = log.mark();
    run_coro(io_, [&]() -> asio::awaitable<void> {
        // A domain destination is the source of every reply.
        const SocksAddr target = *SocksAddr::try_from("dns.test", 53);
        auto halves = co_await open(target);
        std::vector<std::uint8_t> big(3000, 0x33);
        // After the two response bytes come a 3000-byte packet (0x0BB8) and then a 2-byte one, all
        // in a single write.
        const auto wire = concat({{0x00, 0x00, 0x0B, 0xB8}, big, {0x00, 0x02, 'o', 'k'}});
        co_await server_->write_all(wire);
        // 2048 is less than 3000, so the first receive skips the whole packet and reports a
        // warning. The next receive starts cleanly at the following length.
        std::vector<std::uint8_t> buf(2048);
        try {
            co_await halves.recv->recv_from(buf);
            ADD_FAILURE() << "no error";
        } catch (const DatagramRecvError& e) {
            EXPECT_TRUE(e.is_warning());
            EXPECT_EQ(e.message(), "Small buffer");
        }
        auto r = co_await halves.recv->recv_from(buf);
        EXPECT_EQ(r.len, 2u);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "ok");
        EXPECT_EQ(r.from, target);
        // Once the far end closes with no next length, the receive fails fatally with early eof.
        co_await server_->shutdown();
        try {
            co_await halves.recv->recv_from(buf);
            ADD_FAILURE() << "no error";
        } catch (const DatagramRecvError& e) {
            EXPECT_TRUE(e.is_fatal());
            EXPECT_EQ(e.message(), "early eof");
        }
        // Nothing was sent: the first receive sent the request alone.
        co_await expect_request(target);
    }());
    // The text is checked only when log capture is active; otherwise only the errors above are
    // checked.
    if (log.active()) {
        EXPECT_TRUE(tarn::test::contains(log.text_since(mark), "trucated udp payload, buf size too small: 2048 < 3000"))
            << log.text_since(mark);
    }
}

TEST(VlessDial, UdpGivenADatagramSocketDialsItsOwnStream) {
    asio::io_context io;
    auto acceptor = tarn::test::loopback_acceptor(io);
    app::DnsClient::Settings settings;
    // The hosts entry resolves the server name to loopback, and the acceptor's port is the port
    // the handler is given.
    settings.hosts["vless.test"] = {IpAddr(asio::ip::make_address("127.0.0.1"))};
    auto dns = app::DnsClient::make(std::move(settings));
    VlessUdpHandler handler("vless.test", kUuid, dns, acceptor.local_endpoint().port());
    // The UDP handler opens its own connection only when the transport would be a datagram socket.
    // Over a stream transport it expects the stream to be handed in.
    EXPECT_TRUE(handler.dials_own_connection(OutboundTransportKind::Datagram));
    EXPECT_FALSE(handler.dials_own_connection(OutboundTransportKind::Stream));
    Session sess;
    sess.network = Network::Udp;
    sess.destination = SocketAddr(asio::ip::make_address("10.0.0.3"), 7);
    asio::ip::tcp::socket accepted(io);
    run_coro(io, [&]() -> asio::awaitable<void> {
        // nullopt passes no transport, so handle() has to reach vless.test through the DNS client
        // itself.
        auto d = co_await handler.handle(sess, std::nullopt);
        auto halves = split(std::move(d));
        const std::vector<std::uint8_t> packet{'q'};
        co_await halves.send->send_to(packet, sess.destination);
        // Accepting after the send works because the connection is already queued on the listening
        // socket, and the request bytes wait in it until they are read.
        accepted = co_await acceptor.async_accept(asio::use_awaitable);
        // 26 bytes is the request for this IPv4 target, and bytes 1 to 16 of it must be the id.
        std::vector<std::uint8_t> head(26);
        co_await asio::async_read(accepted, asio::buffer(head), asio::use_awaitable);
        EXPECT_EQ(std::vector<std::uint8_t>(head.begin() + 1, head.begin() + 17), kId);
    }());
}

}  // namespace
}  // namespace tarn::proxy::vless
