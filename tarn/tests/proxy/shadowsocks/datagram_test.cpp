/*
 * Tests the Shadowsocks UDP layer and the outbound handlers. Rig sends through a
 * ShadowsocksDatagram on a loopback socket to a plain UDP socket, so the tests can look at the
 * exact sealed bytes in both directions. The datagram tests check four things: each send gets its
 * own salt, a bad reply becomes a warning and the receive half keeps working, the caller's buffer
 * limits only the payload, and a session to a name reports every reply as coming from that name.
 * The handler tests check which inputs are refused with which messages, and that a TCP session
 * opens with a chunk that carries only the destination.
 */
#include "proxy/shadowsocks/shadow/datagram.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "common/crypto/aead.hpp"
#include "common/io_error.hpp"
#include "proxy/datagram.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/shadowsocks/outbound/tcp.hpp"
#include "proxy/shadowsocks/outbound/udp.hpp"
#include "proxy/shadowsocks/shadow/chunk.hpp"
#include "proxy/shadowsocks/shadow/packet.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::shadowsocks {
namespace {

using asio::ip::udp;
using test::run_coro;
using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result unchecked, so the IP literal must be valid.
SocketAddr sa(const char* ip, std::uint16_t port) {
    return SocketAddr(*parse_ip(ip), port);
}

// A packet sealed under `key` whose plaintext is exactly `plain` (any bytes, a valid address or not).
Bytes seal_raw(const CipherKey& key, const Bytes& plain) {
    // The salt is key_len bytes of 0x33, so the subkey, and the seal under it, can be reproduced
    // run after run.
    const std::size_t k = key.key_len();
    Bytes out(k, 0x33);
    std::array<std::uint8_t, kMaxKeyLen> sub{};
    // Derives the per-packet subkey from the salt just written, the same way a real sender does,
    // so the receiver can open the packet.
    EXPECT_TRUE(key.subkey(std::span(out.data(), k), std::span(sub.data(), k)));
    auto enc = *crypto::AeadEncryptor::make(key.algorithm(), std::span(sub.data(), k));
    Bytes body = plain;
    // Seals `body` in place and lays it after the salt, giving salt, ciphertext, tag with no
    // address check at all. This lets the cases below feed in malformed plaintext.
    EXPECT_TRUE(enc.seal(body));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The client side over a loopback UDP socket, and a plain socket standing for the server.
struct Rig {
    // The server socket is created in the init list from `io`, which is declared first among the
    // members, so it is constructed before the socket that uses it.
    explicit Rig(const char* method, std::optional<SocksAddr> destination = std::nullopt)
        : key(*CipherKey::make(method, "pw")), server(test::loopback_udp_socket(io)) {
        // Binds port 0 so the OS picks a port, and records it so server_send can reply to the
        // client.
        udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_ep = client.local_endpoint();
        auto inner = std::make_unique<SimpleOutboundDatagram>(std::move(client), std::nullopt, nullptr);
        const auto s = server.local_endpoint();
        // The server's own endpoint is the relay address the datagram layer sends to.
        ShadowsocksDatagram dg(key, std::move(inner), std::move(destination), SocksAddr(from_udp(s)));
        halves = std::move(dg).split();
    }
    Bytes server_receive() {
        // 70000 bytes is more than any UDP datagram can hold, so a packet is never cut short.
        Bytes buf(70000);
        udp::endpoint from;
        const std::size_t n = server.receive_from(asio::buffer(buf), from);
        buf.resize(n);
        return buf;
    }
    void server_send(const Bytes& packet) { server.send_to(asio::buffer(packet), client_ep); }

    asio::io_context io;
    CipherKey key;
    udp::socket server;
    udp::endpoint client_ep;
    OutboundDatagramHalves halves;
};

TEST(ShadowsocksDatagram, SendSealsTargetAndPayloadWithAFreshSaltEachTime) {
    Rig rig("chacha20-ietf-poly1305");
    const Bytes payload(100, 0x42);
    const SocksAddr target = sa("10.1.2.3", 53);
    EXPECT_EQ(run_coro(rig.io, rig.halves.send->send_to(payload, target)), 100u);
    EXPECT_EQ(run_coro(rig.io, rig.halves.send->send_to(payload, target)), 100u);
    Bytes first = rig.server_receive();
    const Bytes second = rig.server_receive();
    // With chacha20-ietf-poly1305 the parts are: 32 salt bytes, then the IPv4 address as 1 type
    // byte, 4 address bytes and 2 port bytes (7), then the 100-byte payload, then a 16-byte tag.
    ASSERT_EQ(first.size(), 32u + 7 + 100 + 16);
    // The first 32 bytes are the salt; two sends of the same data must start differently.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 32), Bytes(second.begin(), second.begin() + 32));
    PacketOpener opener(rig.key);
    auto opened = opener.open(first);
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ(opened->source, target);
    // The plaintext payload is read from `first` itself at payload_offset, up to the 16-byte tag,
    // so open leaves the decrypted bytes in the buffer it was given.
    EXPECT_EQ(Bytes(first.begin() + static_cast<std::ptrdiff_t>(opened->payload_offset), first.end() - 16), payload);
}

TEST(ShadowsocksDatagram, BadRepliesAreDroppedOneByOneAndTheHalfGoesOn) {
    auto& log = test::LogCapture::get();
    // aes-128-gcm has a 16-byte salt and a 16-byte tag; the sizes in the cases below are built
    // from these.
    Rig rig("aes-128-gcm");
    const auto other_key = *CipherKey::make("aes-128-gcm", "other");
    PacketSealer sealer(rig.key);
    Bytes good;
    ASSERT_TRUE(sealer.seal(sa("1.2.3.4", 53), Bytes{'o', 'k'}, good));
    Bytes wrong_key;
    ASSERT_TRUE(PacketSealer(other_key).seal(sa("1.2.3.4", 53), Bytes{'o', 'k'}, wrong_key));
    Bytes too_big;
    // 600 bytes is more than the 512-byte receive buffer used in the loop.
    ASSERT_TRUE(sealer.seal(sa("1.2.3.4", 53), Bytes(600, 1), too_big));
    struct Case {
        const char* what;
        Bytes packet;
        std::string error;
    };
    // Each bad packet gets its own recv_from. Every one must fail with a warning-level
    // DatagramRecvError whose message holds the given text. Type 9 is not an address type. Type 1
    // (IPv4) needs 6 more bytes but gets only 2.
    const std::vector<Case> cases = {
        {"shorter than the salt", Bytes(10, 1), "crypto error"},
        {"salt and 5 bytes", Bytes(16 + 5, 1), "crypto error"},
        {"salt and a tag of garbage", Bytes(16 + 16, 1), "crypto error"},
        {"another password", wrong_key, "crypto error"},
        {"no valid address type", seal_raw(rig.key, Bytes{9, 1, 2, 3}), "invalid address type"},
        {"an address cut short", seal_raw(rig.key, Bytes{1, 127, 0}), "insufficient bytes"},
        {"a payload above the caller's buffer", too_big, "dropped a datagram whose payload of 600 bytes"},
    };
    const auto mark = log.mark();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.server_send(c.packet);
        Bytes buf(512);
        try {
            run_coro(rig.io, rig.halves.recv->recv_from(buf));
            ADD_FAILURE() << "accepted";
        } catch (const DatagramRecvError& e) {
            EXPECT_TRUE(e.is_warning());
            EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
        }
    }
    // The log line is checked only when capture is active; "buffer size 5" matches the 512-byte
    // buffer as a prefix.
    if (log.active()) {
        EXPECT_NE(log.text_since(mark).find("buffer size 5"), std::string::npos);
    }
    // The half is still usable: a good reply arrives whole, from the address in the packet.
    rig.server_send(good);
    // After seven drops in a row the same half still returns the good reply whole: 2 bytes, with
    // the address from inside the packet.
    Bytes buf(512);
    auto got = run_coro(rig.io, rig.halves.recv->recv_from(buf));
    EXPECT_EQ(got.len, 2u);
    EXPECT_EQ(got.from, sa("1.2.3.4", 53));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{'o', 'k'}));
}

TEST(ShadowsocksDatagram, AReplyThatFillsTheCallersBufferFitsBehindAnyAddress) {
    Rig rig("aes-256-gcm");
    PacketSealer sealer(rig.key);
    Bytes packet;
    const std::string name(200, 'n');
    // On the wire the address takes 1 + 1 + 200 + 2 = 204 bytes. With the 512-byte payload the
    // plaintext is 716 bytes, which is above the 512-byte buffer, yet the reply is still accepted
    // because only the payload has to fit.
    ASSERT_TRUE(sealer.seal(SocksAddr::domain(name, 80), Bytes(512, 7), packet));
    rig.server_send(packet);
    Bytes buf(512);
    auto got = run_coro(rig.io, rig.halves.recv->recv_from(buf));
    EXPECT_EQ(got.len, 512u);
    EXPECT_EQ(got.from, SocksAddr::domain(name, 80));
}

TEST(ShadowsocksDatagram, ASessionToANameHearsEveryReplyFromThatName) {
    const auto destination = SocksAddr::domain("dns.example", 53);
    Rig rig("aes-128-gcm", destination);
    Bytes packet;
    ASSERT_TRUE(PacketSealer(rig.key).seal(sa("9.9.9.9", 5353), Bytes{'x'}, packet));
    rig.server_send(packet);
    Bytes buf(64);
    auto got = run_coro(rig.io, rig.halves.recv->recv_from(buf));
    EXPECT_EQ(got.from, destination);
    run_coro(rig.io, rig.halves.send->close());
}

// Turns a thrown IoError into a value; if nothing is thrown it returns an "other" error with the
// message "no error".
IoError error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const IoError& e) {
        return e;
    }
    return IoError::other("no error");
}

TEST(ShadowsocksHandlers, RefusalsAndWhatTheyConnect) {
    asio::io_context io;
    Session sess;
    sess.destination = SocksAddr::domain("example.com", 443);
    ShadowsocksTcpHandler tcp("ss.example", "aes-128-gcm", "pw", 8388);
    ShadowsocksUdpHandler udp("ss.example", "aes-128-gcm", "pw", 8388);
    EXPECT_EQ(*tcp.connect_addr(), OutboundConnect::proxy(Network::Tcp, "ss.example", 8388));
    EXPECT_EQ(*udp.connect_addr(), OutboundConnect::proxy(Network::Udp, "ss.example", 8388));
    EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unreliable);

    // A null stream is refused by TCP; UDP refuses both no transport and a stream transport, with
    // the same message.
    EXPECT_EQ(error_of([&] { run_coro(io, tcp.handle(sess, nullptr)); }).message(), "invalid input");
    EXPECT_EQ(error_of([&] { run_coro(io, udp.handle(sess, std::nullopt)); }).message(), "invalid ss input");
    auto pair = test::memory_stream_pair(io.get_executor());
    EXPECT_EQ(error_of([&] { run_coro(io, udp.handle(sess, OutboundTransport(std::move(pair.a)))); }).message(),
              "invalid ss input");

    // A method outside the table is accepted when built and refused by every session.
    ShadowsocksTcpHandler rc4_tcp("127.0.0.1", "rc4-md5", "pw", 8388);
    // Building a handler with rc4-md5 succeeds. The cipher is only rejected when a session calls
    // handle, and the message carries the key error text.
    ShadowsocksUdpHandler rc4_udp("127.0.0.1", "rc4-md5", "pw", 8388);
    auto pair2 = test::memory_stream_pair(io.get_executor());
    EXPECT_EQ(error_of([&] { run_coro(io, rc4_tcp.handle(sess, std::move(pair2.a))); }).message(),
              "create AEAD cipher failed: unsupported cipher: rc4-md5");
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    OutboundTransport dg(
        AnyOutboundDatagram(std::make_unique<SimpleOutboundDatagram>(std::move(s), std::nullopt, nullptr)));
    EXPECT_EQ(error_of([&] { run_coro(io, rc4_udp.handle(sess, std::move(dg))); }).message(),
              "create AEAD cipher failed: unsupported cipher: rc4-md5");

    // 256 characters is one more than a one-byte length field can hold. This message comes ahead
    // of the refusal of the missing transport that an ordinary name gets.
    ShadowsocksUdpHandler long_name(std::string(256, 'a'), "aes-128-gcm", "pw", 1);
    EXPECT_EQ(error_of([&] { run_coro(io, long_name.handle(sess, std::nullopt)); }).message(), "domain too long");
}

TEST(ShadowsocksHandlers, TheDestinationIsTheFirstChunkOfItsOwn) {
    asio::io_context io;
    const auto key = *CipherKey::make("aes-256-gcm", "pw");
    Session sess;
    sess.destination = SocksAddr::domain("example.com", 443);  // 11 characters
    ShadowsocksTcpHandler tcp("127.0.0.1", "aes-256-gcm", "pw", 8388);
    auto pair = test::memory_stream_pair(io.get_executor());
    auto& server = *pair.b;
    auto stream = run_coro(io, tcp.handle(sess, std::move(pair.a)));
    const Bytes get{'G', 'E', 'T'};
    run_coro(io, stream->write_all(get));
    // 32 salt bytes, then a chunk carrying the 15-byte destination, then a chunk carrying the 3
    // bytes "GET". Each chunk adds 34 bytes: a 2-byte length plus two 16-byte tags.
    Bytes wire(32 + 34 + 15 + 34 + 3);
    run_coro(io, server.read_exact(wire));
    // Salt, then a chunk whose payload is 1 + 1 + 11 + 2 bytes, then the session's bytes.
    ChunkOpener opener(key);
    std::size_t pos = 0;
    std::vector<Bytes> payloads;
    // Step 0 is the salt, steps 1 and 3 are length blocks, and steps 2 and 4 are the payload
    // blocks that get kept.
    for (int i = 0; i < 5; ++i) {
        auto step = opener.next(std::span(wire).subspan(pos));
        ASSERT_EQ(step.status, ChunkOpener::Step::Status::Done);
        if (i == 2 || i == 4) {
            payloads.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(pos),
                                  wire.begin() + static_cast<std::ptrdiff_t>(pos + step.payload_len));
        }
        pos += step.consumed;
    }
    Bytes header;
    // The domain form is 1 type byte + 1 length byte + 11 name bytes + 2 port bytes = 15, with the
    // port after the name.
    sess.destination.write_buf(header, SocksAddrWireType::PortLast);
    ASSERT_EQ(header.size(), 15u);
    EXPECT_EQ(payloads[0], header);
    EXPECT_EQ(payloads[1], (Bytes{'G', 'E', 'T'}));
}

}  // namespace
}  // namespace tarn::proxy::shadowsocks
