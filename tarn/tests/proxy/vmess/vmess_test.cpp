// The VMess request header against a decoder written here from the wire description, and the body
// stream and datagram against a server side made of the body codec, over memory streams.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/recv_error.hpp"
#include "proxy/vmess/stream.hpp"
#include "proxy/vmess/tcp.hpp"
#include "proxy/vmess/udp.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/write_zero.hpp"

namespace tarn::proxy::vmess {
namespace {

namespace asio = boost::asio;
using tarn::test::run_coro;
using Mode = crypto::AeadCipher::Mode;

// A different key from the VLESS tests. decode_header and Server parse it to authenticate and
// decrypt what the client wrote.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Decrypts in with AES-128-CFB in place and returns it. CFB needs no padding, so the output has
// the input's length and the count written to n is not used.
std::vector<std::uint8_t> cfb_decrypt(const std::uint8_t* key, const std::uint8_t* iv, std::vector<std::uint8_t> in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv);
    int n = 0;
    EVP_DecryptUpdate(ctx, in.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return in;
}

// Returns the 16-byte MD5 of in. It serves for the header key and IV, the response key and IV, and
// the chacha key check.
std::array<std::uint8_t, 16> md5_of(const std::vector<std::uint8_t>& in) {
    std::array<std::uint8_t, 16> out{};
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// What a server learns from a request header.
struct Decoded {
    // The timestamp whose HMAC matched the header's first 16 bytes.
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> instruction;  // decrypted, checksum included
};

// Finds the timestamp by trying the window around `now` as a server does, then decrypts. The client's
// timestamp lies within 30 s of its own clock; the search reaches further so that a test whose `now` is
// read a while after the header was made (a loaded machine) still finds it. A header nothing
// authenticates fails the test by throwing, before any caller reads its instruction.
Decoded decode_header(const std::vector<std::uint8_t>& wire, const Uuid& uuid, std::uint64_t now) {
    Decoded d;
    bool found = false;
    // The search covers now-90 through now+89 and stops at the first match. For example, a header
    // stamped 1'700'000'029 against now 1'700'000'000 is found on the 120th try.
    for (std::uint64_t t = now - 90; t < now + 90 && !found; ++t) {
        std::uint8_t tb[8];
        // The timestamp as 8 big-endian bytes, which is the HMAC message.
        for (int i = 0; i < 8; ++i) tb[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
        std::uint8_t mac[16];
        unsigned int len = 0;
        // HMAC-MD5 keyed with the 16 id bytes. A match against the first 16 wire bytes fixes both
        // the key and the timestamp.
        HMAC(EVP_md5(), uuid.data(), 16, tb, 8, mac, &len);
        if (std::memcmp(mac, wire.data(), 16) == 0) {
            found = true;
            d.timestamp = t;
            // The instruction key is the MD5 of the id bytes followed by this fixed string. Its IV
            // is the MD5 of the timestamp bytes repeated four times, 32 bytes in all.
            std::vector<std::uint8_t> key_in(uuid.begin(), uuid.end());
            const std::string salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
            key_in.insert(key_in.end(), salt.begin(), salt.end());
            std::vector<std::uint8_t> iv_in;
            for (int i = 0; i < 4; ++i) iv_in.insert(iv_in.end(), tb, tb + 8);
            // Everything after the 16-byte authenticator is decrypted, so a wire longer than the
            // header leaves extra bytes at the end of instruction.
            d.instruction = cfb_decrypt(md5_of(key_in).data(), md5_of(iv_in).data(),
                                        std::vector<std::uint8_t>(wire.begin() + 16, wire.end()));
        }
    }
    if (!found) throw std::runtime_error("no timestamp in the window authenticates the header");
    return d;
}

TEST(VmessHeader, DecodesByteExact) {
    struct Case {
        const char* name;
        SocksAddr address;
        std::vector<std::uint8_t> address_bytes;  // port first
        std::size_t padding;
        std::size_t expected_len;
    };
    // Each header length is 16 authenticator bytes, 38 fixed instruction bytes, the address, the
    // padding and a 4-byte checksum. IPv4 gives 16 + 38 + 7 + 0 + 4 = 65, and the domain gives 16
    // + 38 + 16 + 5 + 4 = 79.
    const std::vector<Case> cases = {
        {"ipv4", *SocksAddr::try_from("10.1.2.3", 443), {0x01, 0xBB, 1, 10, 1, 2, 3}, 0, 65},
        {"ipv6",
         *SocksAddr::try_from("::1", 53),
         {0x00, 0x35, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         15,
         92},
        {"domain",
         SocksAddr::domain("example.test", 80),
         {0x00, 0x50, 2, 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't'},
         5,
         62 + 12 + 5},
    };
    const Uuid uuid = *parse_uuid(kUuid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSession session = ClientSession::make().value();
        // security 4 becomes the low nibble of the padding byte, and Command::Udp becomes the 2
        // that ends the fixed bytes of want.
        RequestHeader header{.address = c.address.clone(), .command = Command::Udp, .security = 4, .uuid = uuid};
        std::vector<std::uint8_t> padding(c.padding, 0xAB);
        std::vector<std::uint8_t> wire;
        // The time and the 59 are passed explicitly so the timestamp is fixed; with these values
        // the header must carry 1'700'000'029. The session's IV and key are still random, so want
        // is built from them.
        ASSERT_TRUE(header.encode_at(wire, session, 1'700'000'000, 59, padding));
        ASSERT_EQ(wire.size(), c.expected_len);
        auto d = decode_header(wire, uuid, 1'700'000'000);
        EXPECT_EQ(d.timestamp, 1'700'000'000u + 29);
        // Expected instruction: version 1, the session's IV and key, response_v, 0x0D, the padding
        // length over security 4, a zero, command 2, the address with its port first, the padding,
        // and the checksum.
        std::vector<std::uint8_t> want = {1};
        want.insert(want.end(), session.request_iv.begin(), session.request_iv.end());
        want.insert(want.end(), session.request_key.begin(), session.request_key.end());
        // The padding length sits in the high nibble, so 15 bytes of padding with security 4 gives
        // 0xF4, and 5 bytes gives 0x54.
        want.insert(want.end(), {session.response_v, 0x0D, static_cast<std::uint8_t>(c.padding << 4 | 4), 0, 2});
        want.insert(want.end(), c.address_bytes.begin(), c.address_bytes.end());
        want.insert(want.end(), padding.begin(), padding.end());
        // FNV-1a 32-bit over every instruction byte so far, appended most significant byte first.
        std::uint32_t fnv = 0x811C9DC5u;
        for (auto b : want) fnv = (fnv ^ b) * 0x01000193u;
        for (int s = 24; s >= 0; s -= 8) want.push_back(static_cast<std::uint8_t>(fnv >> s));
        EXPECT_EQ(d.instruction, want);
        // The response key must be the MD5 of the request key, which Server relies on when it
        // builds its side.
        EXPECT_EQ(session.response_key, md5_of({session.request_key.begin(), session.request_key.end()}));
    }
}

TEST(VmessHeader, TimestampWithinWindow) {
    ClientSession session = ClientSession::make().value();
    const Uuid uuid = *parse_uuid(kUuid);
    RequestHeader header{.address = *SocksAddr::try_from("127.0.0.1", 1), .uuid = uuid};
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(header.encode(wire, session));
    // encode reads the clock itself. The header's time may lie 30 s either side of the clock, plus
    // one second below for the clock ticking between encode and this read.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto d = decode_header(wire, uuid, now);
    EXPECT_GE(d.timestamp + 31, now);
    EXPECT_LE(d.timestamp, now + 30);
}

TEST(VmessUuid, Forms) {
    // 32 hex digits without dashes also parse, and every accepted form must give these same bytes.
    const Uuid want = *parse_uuid("b831381d63244d53ad4f8cda48b30811");
    for (const char* ok : {"b831381d-6324-4d53-ad4f-8cda48b30811", "{B831381D-6324-4D53-AD4F-8CDA48B30811}",
                           "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811"}) {
        SCOPED_TRACE(ok);
        auto u = parse_uuid(ok);
        ASSERT_TRUE(u);
        EXPECT_EQ(*u, want);
    }
    // Rejected forms: 31 digits, a non-hex character, braces around the undashed form, dashes in
    // the wrong places, and the empty string. Each error must start with the common prefix.
    for (const char* bad : {"b831381d63244d53ad4f8cda48b3081", "b831381d-6324-4d53-ad4f-8cda48b3081x",
                            "{b831381d63244d53ad4f8cda48b30811}", "b831381d-63244-d53-ad4f-8cda48b30811", ""}) {
        SCOPED_TRACE(bad);
        auto u = parse_uuid(bad);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().rfind("parse uuid failed: ", 0), 0u);
    }
}

TEST(VmessBody, CipherNames) {
    // The key and IV contents do not matter here; only the name decides whether make succeeds.
    const Block16 k{1, 2, 3};
    // An empty expected message means the name must be accepted. Matching is case-sensitive, so
    // upper case is refused, while the ietf name is also accepted.
    for (auto [name, ok] :
         std::vector<std::pair<const char*, const char*>>{{"aes-128-gcm", ""},
                                                          {"chacha20-poly1305", ""},
                                                          {"chacha20-ietf-poly1305", ""},
                                                          {"AES-128-GCM", "unsupported cipher: AES-128-GCM"},
                                                          {"aes-256-gcm", "unsupported cipher: aes-256-gcm"},
                                                          {"", "unsupported cipher: "}}) {
        SCOPED_TRACE(name);
        auto c = BodyCipher::make(name, k, k, Mode::Seal);
        if (*ok == 0) {
            EXPECT_TRUE(c);
        } else {
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error(), ok);
        }
    }
}

TEST(VmessBody, NonceAndChachaKey) {
    Block16 iv{};
    for (std::size_t i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto c = *BodyCipher::make("aes-128-gcm", iv, iv, Mode::Seal);
    // The nonce is a big-endian 16-bit counter followed by IV bytes 2 to 11. Each next_nonce
    // advances the counter, so the first two calls carry 0 and 1.
    for (std::uint16_t i : {0, 1}) {
        crypto::Nonce want{};
        want[0] = 0;
        want[1] = static_cast<std::uint8_t>(i);
        std::memcpy(want.data() + 2, iv.data() + 2, 10);
        EXPECT_EQ(c.next_nonce(), want);
    }
    // The chacha20 key is 32 bytes: the MD5 of the IV, then the MD5 of that digest.
    const auto key = chacha_key(iv).value();
    const auto first = md5_of({iv.begin(), iv.end()});
    const auto second = md5_of({first.begin(), first.end()});
    EXPECT_TRUE(std::equal(first.begin(), first.end(), key.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), key.begin() + 16));
}

// The server side of one connection over the other end of a memory stream: reads the header, then
// opens request chunks and seals response chunks.
struct Server {
    // Holds the keys and IVs recovered from the header. The request pair is copied out of the
    // instruction, while the response key and IV are derived from it rather than received.
    ClientSession session;
    // Optional, so they can be built in the constructor body once the keys are known.
    std::optional<ChunkOpener> opener;
    std::optional<ChunkSealer> sealer;
    std::vector<std::uint8_t> response_header;

    // first is XORed into response_v, so a nonzero value produces a response header the client
    // must reject.
    explicit Server(const std::vector<std::uint8_t>& wire, const std::string& security, std::uint8_t first = 0) {
        const auto d = decode_header(wire, *parse_uuid(kUuid), static_cast<std::uint64_t>(std::time(nullptr)));
        // Positions in the instruction: byte 0 is the version, 1 to 16 the IV, 17 to 32 the key,
        // and 33 response_v.
        std::memcpy(session.request_iv.data(), d.instruction.data() + 1, 16);
        std::memcpy(session.request_key.data(), d.instruction.data() + 17, 16);
        session.response_v = d.instruction[33];
        session.response_key = md5_of({session.request_key.begin(), session.request_key.end()});
        session.response_iv = md5_of({session.request_iv.begin(), session.request_iv.end()});
        // Request chunks are opened with the request key and IV, and responses are sealed with the
        // response pair. Each IV goes both to its cipher and to the chunk codec.
        opener.emplace(*BodyCipher::make(security, session.request_key, session.request_iv, Mode::Open),
                       session.request_iv);
        sealer.emplace(*BodyCipher::make(security, session.response_key, session.response_iv, Mode::Seal),
                       session.response_iv);
        // Before encryption the response header is response_v followed by three zero bytes.
        response_header = {static_cast<std::uint8_t>(session.response_v ^ first), 0, 0, 0};
        // Encrypt: CFB encryption of 4 bytes under the response key and IV.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, session.response_key.data(), session.response_iv.data());
        int n = 0;
        EVP_EncryptUpdate(ctx, response_header.data(), &n, response_header.data(), 4);
        EVP_CIPHER_CTX_free(ctx);
    }

    // Seals payload as one chunk, checks that the sealer took all of it, and returns the chunk
    // with its size prefix in front.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> payload) {
        std::vector<std::uint8_t> out;
        EXPECT_EQ(sealer->seal(payload, out), payload.size());
        return out;
    }

    // Opens all whole chunks in `wire`; returns their payloads.
    std::vector<std::vector<std::uint8_t>> open(std::vector<std::uint8_t> wire) {
        std::vector<std::vector<std::uint8_t>> out;
        std::size_t pos = 0;
        for (;;) {
            // A status other than Done ends the loop, and Invalid fails the test. pos must then
            // equal the input size, so a trailing partial chunk fails the test too.
            auto step = opener->next(std::span(wire).subspan(pos));
            if (step.status != ChunkOpener::Step::Status::Done) {
                EXPECT_NE(step.status, ChunkOpener::Step::Status::Invalid);
                break;
            }
            // A Done step may carry no chunk. Its bytes are passed over through consumed without
            // adding a payload.
            if (step.chunk) {
                out.emplace_back(
                    wire.begin() + static_cast<std::ptrdiff_t>(pos + step.payload_offset),
                    wire.begin() + static_cast<std::ptrdiff_t>(pos + step.payload_offset + step.payload_len));
            }
            pos += step.consumed;
        }
        EXPECT_EQ(pos, wire.size());
        return out;
    }
};

// Reads the request header of an IPv4 destination (65 bytes and its padding) off the server's end.
asio::awaitable<std::vector<std::uint8_t>> read_request_header(ProxyStream& peer) {
    // 65 bytes is an IPv4 header with no padding. Byte 35 of the instruction holds the padding
    // length in its high nibble; for example, 0x54 means 5 more bytes to read.
    std::vector<std::uint8_t> wire(65);
    co_await peer.read_exact(wire);
    const auto d = decode_header(wire, *parse_uuid(kUuid), static_cast<std::uint64_t>(std::time(nullptr)));
    wire.resize(65 + (d.instruction[35] >> 4));
    co_await peer.read_exact(std::span(wire).subspan(65));
    co_return wire;
}

class VmessStreamTest : public ::testing::TestWithParam<const char*> {
protected:
    // The client's stream over `inner`, with `first` sent through it, and the server that read the
    // request off `peer` (its response header's first byte is off by `flip`).
    asio::awaitable<std::pair<AnyStream, Server>> open_client(AnyStream inner, ProxyStream& peer,
                                                              std::string_view first, std::uint8_t flip = 0) {
        VmessTcpHandler handler("127.0.0.1", kUuid, GetParam(), 1);
        Session sess;
        sess.destination = *SocksAddr::try_from("127.0.0.1", 9);
        auto client = co_await handler.handle(sess, std::move(inner));
        // This first write sends the header along with first's bytes as a chunk. Only after it can
        // the server side read the header off peer.
        co_await client->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
        // The header is decoded against the current clock, so the server must be built soon after
        // the write to stay within decode_header's window.
        Server server(co_await read_request_header(peer), GetParam(), flip);
        co_return std::make_pair(std::move(client), std::move(server));
    }

    asio::io_context io_;
};

// A download is handed on in large reads: one read takes the payload of every chunk already received,
// not one chunk's, so the relay writes it on in a few large writes.
TEST_P(VmessStreamTest, OneReadHandsOutEveryChunkReceived) {
    auto pair = tarn::test::memory_stream_pair(io_.get_executor());
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto [client, server] = co_await open_client(std::move(pair.a), *pair.b, "hi");
        std::vector<std::uint8_t> reply = server.response_header;
        std::vector<std::uint8_t> sent;
        // 50 chunks of 1000 bytes are all written before the client reads, so with a 256 KiB
        // buffer the 50000 bytes must come out in at most 8 reads.
        for (std::size_t i = 0; i < 50; ++i) {
            const std::vector<std::uint8_t> payload(1000, static_cast<std::uint8_t>(i));
            const auto chunk = server.seal(payload);
            reply.insert(reply.end(), chunk.begin(), chunk.end());
            sent.insert(sent.end(), payload.begin(), payload.end());
        }
        co_await pair.b->write_all(reply);
        // The shutdown lets the read loop below end on a read of 0.
        co_await pair.b->shutdown();
        std::vector<std::uint8_t> buf(256 * 1024);
        std::vector<std::uint8_t> got;
        std::size_t reads = 0;
        for (;;) {
            const std::size_t n = co_await client->read(buf);
            if (n == 0) break;
            ++reads;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(got, sent);
        EXPECT_LE(reads, 8u) << "chunks handed out one by one";
    }());
}

// Over a socket the stream can wait for readable bytes once its header is out, so a relay holds no
// buffer while it is idle: the wait ends at once while received chunks are held, and only when the
// server sends otherwise.
TEST_P(VmessStreamTest, WaitReadableEndsAtOnceWhileChunksAreHeld) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [near, far] = tarn::test::connected_tcp_pair(io_);
    auto peer = io::make_tcp_stream(std::move(far));
    VmessTcpHandler handler("127.0.0.1", kUuid, GetParam(), 1);
    Session sess;
    sess.destination = *SocksAddr::try_from("127.0.0.1", 9);
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto client = co_await handler.handle(sess, io::make_tcp_stream(std::move(near)));
        // Races wait_readable against a 50 ms timer. Variant index 0 means the wait finished
        // first.
        auto ready = [&]() -> asio::awaitable<bool> {
            asio::steady_timer timer(io_, std::chrono::milliseconds(50));
            auto r = co_await (client->wait_readable() || timer.async_wait(asio::use_awaitable));
            // Asked without waiting, the stream tells the same.
            EXPECT_EQ(client->read_ready(), r.index() == 0);
            co_return r.index() == 0;
        };
        auto read2 = [&]() -> asio::awaitable<std::string> {
            std::uint8_t buf[2];
            const std::size_t n = co_await client->read(MutableBytes(buf, 2));
            co_return std::string(buf, buf + n);
        };
        EXPECT_FALSE(client->waits_readable()) << "the header is not out yet";
        co_await client->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>("hi"), 2));
        EXPECT_TRUE(client->waits_readable());
        Server server(co_await read_request_header(*peer), GetParam());
        std::vector<std::uint8_t> reply = server.response_header;
        for (const char* p : {"ab", "cd"}) {
            const auto chunk = server.seal(ConstBytes(reinterpret_cast<const std::uint8_t*>(p), 2));
            reply.insert(reply.end(), chunk.begin(), chunk.end());
        }
        // The response header and both chunks go out together, so after the first 2-byte read the
        // second chunk is already held.
        co_await peer->write_all(reply);
        EXPECT_EQ(co_await read2(), "ab");
        EXPECT_TRUE(co_await ready()) << "a chunk is held";
        EXPECT_EQ(co_await read2(), "cd");
        EXPECT_FALSE(co_await ready()) << "nothing held, nothing sent";
        // A later chunk needs no response header of its own. Sending it ends the wait again.
        co_await peer->write_all(server.seal(ConstBytes(reinterpret_cast<const std::uint8_t*>("ef"), 2)));
        EXPECT_TRUE(co_await ready());
        EXPECT_EQ(co_await read2(), "ef");
    }());
}

TEST_P(VmessStreamTest, RoundTripAndEnds) {
    tarn::test::MemoryStreamOptions slow;
    // One end of the pair reads in pieces of at most 7 bytes, so headers and chunks must be
    // reassembled across many inner reads.
    slow.read_chunk = 7;
    auto pair = tarn::test::memory_stream_pair(io_.get_executor(), {}, slow);
    VmessTcpHandler handler("127.0.0.1", kUuid, GetParam(), 1);
    Session sess;
    sess.destination = *SocksAddr::try_from("127.0.0.1", 9);
    run_coro(io_, [&]() -> asio::awaitable<void> {
        auto client = co_await handler.handle(sess, std::move(pair.a));
        // Zero bytes send nothing.
        EXPECT_EQ(co_await client->write({}), 0u);
        std::vector<std::uint8_t> big(20000, 0x5A);
        // One write seals at most one chunk, so of the 20000 bytes it takes between 16384 - 16 -
        // 63 and 16384 - 16.
        const std::size_t n = co_await client->write(big);
        EXPECT_GE(n, 16384u - 16 - 63);
        EXPECT_LE(n, 16384u - 16);
        // shutdown ends the client's sending, so the server loop below reads until 0.
        co_await client->shutdown();
        // The server: everything the client sent.
        std::vector<std::uint8_t> wire;
        for (;;) {
            std::vector<std::uint8_t> buf(4096);
            const std::size_t k = co_await pair.b->read(buf);
            if (k == 0) break;
            wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
        }
        // Find the header's end by decrypting: its padding length is in byte 35 of the instruction.
        auto d = decode_header(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 65), *parse_uuid(kUuid),
                               static_cast<std::uint64_t>(std::time(nullptr)));
        // For example, 0x34 in byte 35 means 3 bytes of padding, so the header is 68 bytes.
        const std::size_t header_len = 65 + (d.instruction[35] >> 4);
        Server server(std::vector<std::uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(header_len)),
                      GetParam());
        auto chunks =
            server.open(std::vector<std::uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(header_len), wire.end()));
        // Exactly one chunk holding the first n bytes, because the write reported only what it
        // sealed.
        EXPECT_EQ(chunks.size(), 1u);
        if (!chunks.empty()) {
            EXPECT_EQ(chunks[0], std::vector<std::uint8_t>(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n)));
        }
        // The reply: header, a 100-byte chunk read 10 bytes at a time, then a clean close.
        co_await pair.b->write_all(server.response_header);
        std::vector<std::uint8_t> reply(100);
        for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
        co_await pair.b->write_all(server.seal(reply));
        co_await pair.b->shutdown();
        std::vector<std::uint8_t> got;
        // Ten reads of 10 bytes must drain the 100-byte chunk, each filling the buffer, even
        // though the chunk arrived whole.
        for (int i = 0; i < 10; ++i) {
            std::array<std::uint8_t, 10> b{};
            const std::size_t k = co_await client->read(b);
            EXPECT_EQ(k, 10u);
            got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
        }
        EXPECT_EQ(got, reply);
        std::array<std::uint8_t, 10> b{};
        // After the last payload byte and the close, read returns 0 rather than throwing.
        EXPECT_EQ(co_await client->read(b), 0u);
    }());
}

// The server's misbehaviour as the client reads it.
TEST_P(VmessStreamTest, ReadFailures) {
    struct Case {
        const char* name;
        bool bad_header;
        std::size_t cut;  // bytes of the reply kept before the close (0: all)
        const char* error;
    };
    // cut counts reply bytes: 4 response-header bytes, the chunk's 2-byte size, then its sealed
    // payload. 3 stops inside the header, 4 + 2 right after the size, and 4 + 2 + 10 partway into
    // the payload.
    for (const Case& c :
         {Case{"wrong response byte", true, 0, "crypto error"}, Case{"close inside the header", false, 3, "early eof"},
          Case{"close inside a chunk", false, 4 + 2 + 10, "early eof"},
          Case{"close after the size", false, 4 + 2, "early eof"}}) {
        SCOPED_TRACE(c.name);
        auto pair = tarn::test::memory_stream_pair(io_.get_executor());
        run_coro(io_, [&]() -> asio::awaitable<void> {
            // A flip of 1 changes the response byte, which the client reports as a crypto error
            // rather than eof.
            auto [client, server] = co_await open_client(std::move(pair.a), *pair.b, "x", c.bad_header ? 1 : 0);
            std::vector<std::uint8_t> reply = server.response_header;
            auto chunk = server.seal(std::vector<std::uint8_t>(50, 1));
            reply.insert(reply.end(), chunk.begin(), chunk.end());
            // A cut of 0 keeps the whole reply.
            if (c.cut) reply.resize(c.cut);
            co_await pair.b->write_all(reply);
            co_await pair.b->shutdown();
            std::string error;
            try {
                std::array<std::uint8_t, 64> b{};
                (void)co_await client->read(b);
            } catch (const IoError& e) {
                error = e.message();
            }
            EXPECT_EQ(error, c.error);
        }());
    }
}

// Chunks that opened are the server's bytes even when a later one in the same read fails: the read
// hands them out, and the failure comes with the next read and stays.
TEST_P(VmessStreamTest, GoodChunksInFrontOfABadOneAreHandedOutFirst) {
    struct Case {
        const char* name;
        std::size_t bad;  // the chunk (0-based) with a changed byte in its sealed payload
    };
    for (const Case& c : {Case{"second chunk", 1}, Case{"third chunk", 2}}) {
        SCOPED_TRACE(c.name);
        auto pair = tarn::test::memory_stream_pair(io_.get_executor());
        run_coro(io_, [&]() -> asio::awaitable<void> {
            auto [client, server] = co_await open_client(std::move(pair.a), *pair.b, "x");
            std::vector<std::uint8_t> reply = server.response_header;
            std::vector<std::uint8_t> good;
            // The payloads are 100, 101 and 102 bytes of a, b and c, and good collects those
            // before the bad chunk.
            for (std::size_t i = 0; i < 3; ++i) {
                const std::vector<std::uint8_t> payload(100 + i, static_cast<std::uint8_t>('a' + i));
                auto chunk = server.seal(payload);
                if (i == c.bad) chunk[2 + 5] ^= 0x40;  // behind the 2-byte size: the sealed payload
                if (i < c.bad) good.insert(good.end(), payload.begin(), payload.end());
                reply.insert(reply.end(), chunk.begin(), chunk.end());
            }
            co_await pair.b->write_all(reply);  // all of it reaches the reader in one inner read
            std::vector<std::uint8_t> buf(4096);
            // The first read returns only the good payloads: 100 bytes in the second-chunk case
            // and 201 in the third-chunk case.
            const std::size_t n = co_await client->read(buf);
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), good);
            // The failure is kept, so both following reads throw the same error.
            for (int i = 0; i < 2; ++i) {
                std::string error;
                try {
                    (void)co_await client->read(buf);
                } catch (const IoError& e) {
                    error = e.message();
                }
                EXPECT_EQ(error, "crypto error") << "read " << i << " after the bad chunk";
            }
        }());
    }
}

INSTANTIATE_TEST_SUITE_P(Securities, VmessStreamTest, ::testing::Values("aes-128-gcm", "chacha20-poly1305"),
                         [](const auto& info) { return info.index == 0 ? std::string("aes") : std::string("chacha"); });

TEST(VmessHandler, SettingsErrorsWriteNothing) {
    struct Case {
        const char* uuid;
        const char* security;
        bool stream;
        const char* error;
    };
    // The first key is missing a dash. When stream is false, an empty AnyStream is passed, which
    // the handler refuses as invalid input.
    for (const Case& c : {Case{"b831381d6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", true, "parse uuid failed: "},
                          Case{kUuid, "aes-256-gcm", true, "unsupported cipher: aes-256-gcm"},
                          Case{kUuid, "", true, "unsupported cipher: "},
                          Case{kUuid, "AES-128-GCM", true, "new encryptor failed: unsupported cipher: AES-128-GCM"},
                          Case{kUuid, "aes-128-gcm", false, "invalid input"}}) {
        SCOPED_TRACE(c.security);
        asio::io_context io;
        auto pair = tarn::test::memory_stream_pair(io.get_executor());
        VmessTcpHandler handler("127.0.0.1", c.uuid, c.security, 1);
        Session sess;
        std::string error;
        run_coro(io, [&]() -> asio::awaitable<void> {
            AnyStream given;
            if (c.stream) given = std::move(pair.a);
            try {
                (void)co_await handler.handle(sess, std::move(given));
            } catch (const IoError& e) {
                error = e.message();
            }
        }());
        // Only the first size() characters are compared, so the uuid case ignores whatever detail
        // follows its prefix.
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
        // probe_a counts the bytes that reached the first end, and every case must fail before
        // writing any.
        EXPECT_EQ(pair.probe_a->bytes_written, 0u);
    }
}

// A stream that takes nothing of the request header (which goes with the first payload) fails that
// write with "write zero".
TEST(VmessHandler, AStreamTakingNothingIsWriteZero) {
    VmessTcpHandler handler("127.0.0.1", kUuid, "aes-128-gcm", 1);
    Session sess;
    sess.destination = SocketAddr(asio::ip::make_address("10.0.0.1"), 443);
    tarn::test::expect_write_zero([&](AnyStream s) -> asio::awaitable<void> {
        auto held = co_await handler.handle(sess, std::move(s));
        co_await held->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>("x"), 1));
    });
}

TEST(VmessDatagramTest, OneChunkPerDatagramAndOversizeDropped) {
    asio::io_context io;
    auto pair = tarn::test::memory_stream_pair(io.get_executor());
    VmessUdpHandler handler("127.0.0.1", kUuid, "aes-128-gcm", 1);
    Session sess;
    sess.network = Network::Udp;
    sess.destination = SocksAddr::domain("dns.test", 53);
    run_coro(io, [&]() -> asio::awaitable<void> {
        std::optional<OutboundTransport> t{std::move(pair.a)};
        auto dg = co_await handler.handle(sess, std::move(t));
        auto halves = split(std::move(dg));
        std::vector<std::uint8_t> p1(1500, 7);
        // A send to another address is still carried on the session's stream; the chunks opened
        // below are p1 and then p2.
        EXPECT_EQ(co_await halves.send->send_to(p1, *SocksAddr::try_from("1.1.1.1", 1)), 1500u);
        // An empty datagram reports 0 and adds no chunk, since the chunk list below holds only p1
        // and p2.
        EXPECT_EQ(co_await halves.send->send_to({}, sess.destination), 0u);
        std::string error;
        try {
            // One byte over kMaxSurePayload throws and sends nothing, while exactly
            // kMaxSurePayload goes through below.
            std::vector<std::uint8_t> huge(kMaxSurePayload + 1);
            (void)co_await halves.send->send_to(huge, sess.destination);
        } catch (const IoError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, "datagram too large");
        std::vector<std::uint8_t> p2(kMaxSurePayload, 9);
        EXPECT_EQ(co_await halves.send->send_to(p2, sess.destination), p2.size());
        // close ends the stream, so the server's read loop finishes on 0.
        co_await halves.send->close();

        std::vector<std::uint8_t> wire;
        for (;;) {
            std::vector<std::uint8_t> buf(65536);
            const std::size_t k = co_await pair.b->read(buf);
            if (k == 0) break;
            wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
        }
        // 80 bytes cover the domain header's fixed fields. CFB decrypts each byte from earlier
        // ciphertext only, so trailing chunk bytes leave bytes 35 and 37 unchanged.
        auto d = decode_header(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 80), *parse_uuid(kUuid),
                               static_cast<std::uint64_t>(std::time(nullptr)));
        EXPECT_EQ(d.instruction[37], 2);  // command UDP
        // 62 plus the 8 letters of dns.test plus the padding nibble; for example, 3 bytes of
        // padding gives 73.
        const std::size_t header_len = 62 + 8 + (d.instruction[35] >> 4);
        Server server(std::vector<std::uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(header_len)),
                      "aes-128-gcm");
        auto chunks =
            server.open(std::vector<std::uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(header_len), wire.end()));
        EXPECT_EQ(chunks, (std::vector<std::vector<std::uint8_t>>{p1, p2}));

        // Replies: 3000 bytes (larger than the caller's buffer: dropped whole), then 500.
        std::vector<std::uint8_t> reply = server.response_header;
        for (std::size_t size : {3000u, 500u}) {
            auto c = server.seal(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size)));
            reply.insert(reply.end(), c.begin(), c.end());
        }
        co_await pair.b->write_all(reply);
        co_await pair.b->shutdown();
        // 2048 is less than 3000, so the first datagram is dropped whole with a warning, and the
        // 500-byte one follows intact.
        std::array<std::uint8_t, 2048> buf{};
        bool warned = false;
        try {
            (void)co_await halves.recv->recv_from(buf);
        } catch (const DatagramRecvError& e) {
            warned = e.is_warning() && e.message() == "Small buffer";
        }
        EXPECT_TRUE(warned);
        auto r = co_await halves.recv->recv_from(buf);
        EXPECT_EQ(r.len, 500u);
        // Each payload byte was set to 500 truncated to a byte, which is 244.
        EXPECT_EQ(buf[0], static_cast<std::uint8_t>(500));
        EXPECT_EQ(r.from, sess.destination);
        // After the shutdown with no further chunk, the receive fails fatally.
        bool fatal = false;
        try {
            (void)co_await halves.recv->recv_from(buf);
        } catch (const DatagramRecvError& e) {
            fatal = e.is_fatal();
        }
        EXPECT_TRUE(fatal);
    }());
}

TEST(VmessDatagramTest, DatagramTransportRefused) {
    asio::io_context io;
    VmessUdpHandler handler("127.0.0.1", kUuid, "aes-128-gcm", 1);
    Session sess;
    std::string error;
    run_coro(io, [&]() -> asio::awaitable<void> {
        try {
            (void)co_await handler.handle(sess, std::nullopt);
        } catch (const IoError& e) {
            // Given no transport, this UDP handler throws invalid input, whereas the VLESS UDP
            // handler opens its own stream.
            error = e.message();
        }
    }());
    EXPECT_EQ(error, "invalid input");
}

}  // namespace
}  // namespace tarn::proxy::vmess
