/*
 * Tests the Shadowsocks AEAD stream and its key derivation. Most tests run over in-memory stream
 * pairs whose slicing, zero writes and read counts can be set and watched; the readiness test uses
 * a real TCP pair. ServerBytes builds a server's wire bytes with its own encryptor, lengths
 * included, and open_all decodes what the client wrote with ChunkOpener. Together they check write
 * batching, chunk splitting and joining on read, the line between a clean end and an early end of
 * stream, tamper and password errors, and the key and subkey functions.
 */
#include "proxy/shadowsocks/shadow/stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/crypto/aead.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "proxy/shadowsocks/shadow/chunk.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::shadowsocks {
namespace {

using test::memory_stream_pair;
using test::MemoryStreamOptions;
using test::run_coro;
using Bytes = std::vector<std::uint8_t>;

// The method must be supported: the result is dereferenced unchecked.
CipherKey key_for(const char* method, const char* password = "secret") {
    return *CipherKey::make(method, password);
}

// A fixed seed makes the bytes the same in every run. The default seed of 1 means that two calls
// without a seed give identical data.
Bytes random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Builds what a server sends, block by block, with any lengths (the sealer caps them; a server may not).
class ServerBytes {
public:
    explicit ServerBytes(const CipherKey& key) : key_(key) {
        // A fixed salt of 0x5A bytes, as long as the key, starts the wire.
        Bytes salt(key.key_len(), 0x5A);
        bytes_ = salt;
        std::array<std::uint8_t, kMaxKeyLen> sub{};
        EXPECT_TRUE(key.subkey(salt, std::span(sub.data(), key.key_len())));
        // One encryptor seals every block in the order chunk_with_length calls it: length, then
        // payload. That order is the order a reader has to open them in.
        enc_.emplace(*crypto::AeadEncryptor::make(key.algorithm(), std::span(sub.data(), key.key_len())));
    }
    ServerBytes& chunk(const Bytes& payload) { return chunk_with_length(payload, payload.size()); }
    ServerBytes& chunk_with_length(const Bytes& payload, std::size_t len) {
        // The length is two bytes, high byte first, cut to 16 bits, with no check against the
        // payload. For example, 20000 gives 0x4E 0x20.
        Bytes l{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        EXPECT_TRUE(enc_->seal(l));
        Bytes p = payload;
        EXPECT_TRUE(enc_->seal(p));
        bytes_.insert(bytes_.end(), l.begin(), l.end());
        bytes_.insert(bytes_.end(), p.begin(), p.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }
    std::size_t salt_len() const { return key_.key_len(); }

private:
    CipherKey key_;
    std::optional<crypto::AeadEncryptor> enc_;
    Bytes bytes_;
};

// Opens everything a client wrote: the payload of each chunk in order.
std::vector<Bytes> open_all(const CipherKey& key, Bytes wire) {
    // The opener's state carries over from step to step, so the steps must be fed in wire order.
    ChunkOpener opener(key);
    std::vector<Bytes> chunks;
    std::size_t pos = 0;
    // Steps alternate after the salt: a length block, then its payload block.
    for (std::size_t i = 0;; ++i) {
        auto step = opener.next(std::span(wire).subspan(pos));
        // A stream that was fully written ends exactly on a chunk boundary: the opener asks for
        // more and no bytes are left over.
        if (step.status != ChunkOpener::Step::Status::Done) {
            EXPECT_EQ(step.status, ChunkOpener::Step::Status::NeedMore);
            EXPECT_EQ(pos, wire.size()) << "bytes left over";
            return chunks;
        }
        // Step 0 is the salt, odd steps are length blocks, and even steps after 0 are payloads,
        // which are kept.
        if (i > 0 && i % 2 == 0) {
            const auto from = wire.begin() + static_cast<std::ptrdiff_t>(pos + step.payload_offset);
            chunks.emplace_back(from, from + static_cast<std::ptrdiff_t>(step.payload_len));
        }
        pos += step.consumed;
    }
}

using test::read_to_end;

TEST(ShadowsocksStreamWrite, SaltThenOneChunkPerBatchAndNothingForAnEmptyWrite) {
    asio::io_context io;
    const auto key = key_for("aes-128-gcm");
    auto pair = memory_stream_pair(io.get_executor());
    ShadowsocksStream ss(std::move(pair.a), key);
    auto& peer = *pair.b;
    const Bytes big = random_bytes(20000);
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    run_coro(io, [&]() -> asio::awaitable<void> {
        // An empty write returns 0 before anything is sent. Because of that the salt comes with
        // "hello", and the wire size below counts it only once.
        const std::size_t none = co_await ss.write(ConstBytes());
        EXPECT_EQ(none, 0u);  // sends nothing, not even the salt
        const std::size_t five = co_await ss.write(hello);
        EXPECT_EQ(five, 5u);
        // A write larger than a chunk is sealed into full chunks and taken whole.
        const std::size_t all = co_await ss.write(big);
        EXPECT_EQ(all, big.size());
        co_await ss.shutdown();
    }());
    // Reads what the peer received until the end of stream that shutdown caused; 1 << 16 is passed
    // as the read size.
    const Bytes wire = run_coro(io, read_to_end(peer, 1 << 16));
    // 16 salt bytes, a chunk of 18 + 5 + 16, then chunks of 16383 and 3617 payload bytes.
    EXPECT_EQ(wire.size(), 16 + (34 + 5) + (34 + 16383) + (34 + 3617));
    // 20000 bytes split as 16383 + 3617; a chunk's payload never goes above 16383. The total is 16
    // + 39 + 16417 + 3651 = 20123 bytes.
    const auto chunks = open_all(key, wire);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(chunks[1], Bytes(big.begin(), big.begin() + 16383));
    EXPECT_EQ(chunks[2], Bytes(big.begin() + 16383, big.end()));
}

TEST(ShadowsocksStreamWrite, AWriteTakesAtMostOneBatch) {
    asio::io_context io;
    const auto key = key_for("chacha20-ietf-poly1305");
    auto pair = memory_stream_pair(io.get_executor());
    ShadowsocksStream ss(std::move(pair.a), key);
    const Bytes huge = random_bytes(ShadowsocksStream::kMaxWriteBatch + 100);
    const std::size_t n = run_coro(io, ss.write(huge));
    // A larger write is only partly taken, so a caller has to loop, as write_all does, to send
    // everything.
    EXPECT_EQ(n, ShadowsocksStream::kMaxWriteBatch);
}

TEST(ShadowsocksStreamWrite, InnerStreamTakingNothingIsEarlyEof) {
    asio::io_context io;
    MemoryStreamOptions zero;
    // The inner stream accepts zero bytes on every write. The stream reports that as an unexpected
    // end of stream and does not retry for ever.
    zero.write_zero = true;
    auto pair = memory_stream_pair(io.get_executor(), zero);
    ShadowsocksStream ss(std::move(pair.a), key_for("aes-256-gcm"));
    try {
        const Bytes three{1, 2, 3};
        run_coro(io, ss.write(three));
        FAIL() << "write succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::UnexpectedEof);
        EXPECT_EQ(e.message(), "early eof");
    }
}

TEST(ShadowsocksStreamRoundTrip, EveryCipherThroughSmallInnerSlices) {
    // chacha20-poly1305 is included next to chacha20-ietf-poly1305, so it is accepted as a method
    // name as well.
    for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "chacha20-poly1305"}) {
        SCOPED_TRACE(method);
        asio::io_context io;
        const auto key = key_for(method);
        // The inner stream hands bytes over 7 at a time and takes 1000 at a time.
        MemoryStreamOptions a, b;
        // The writer side gives the inner stream at most 1000 bytes at a time, and the reader side
        // gets 7 bytes per inner read. Salt, length and payload blocks therefore arrive cut across
        // many reads.
        a.write_chunk = 1000;
        b.read_chunk = 7;
        auto pair = memory_stream_pair(io.get_executor(), a, b);
        ShadowsocksStream writer(std::move(pair.a), key);
        ShadowsocksStream reader(std::move(pair.b), key);
        const Bytes data = random_bytes(100000, 7);
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await writer.write_all(data);
            co_await writer.shutdown();
        }());
        // read_to_end asks for 3000 bytes per read, and the data comes back in the same order it
        // was written.
        EXPECT_EQ(run_coro(io, read_to_end(reader, 3000)), data);
    }
}

TEST(ShadowsocksStreamRead, AChunkIsHandedOutOverSeveralReadsWithOneInnerRead) {
    asio::io_context io;
    const auto key = key_for("aes-256-gcm");
    auto pair = memory_stream_pair(io.get_executor());
    const Bytes payload = random_bytes(1000);
    ServerBytes server(key);
    // A single 1000-byte chunk is already in the pipe before the stream exists.
    server.chunk(payload);
    run_coro(io, pair.b->write_all(server.bytes()));
    ShadowsocksStream ss(std::move(pair.a), key);
    Bytes got;
    run_coro(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            Bytes buf(100);
            const std::size_t n = co_await ss.read(buf);
            EXPECT_EQ(n, 100u);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }());
    EXPECT_EQ(got, payload);
    // Ten reads of 100 bytes used only one inner read: the opened chunk is kept and handed out
    // piece by piece.
    EXPECT_EQ(pair.probe_a->reads, 1u);
}

// Over a socket the stream can tell whether a read would wait, so a relay holds no buffer while it is
// idle: not while it holds received bytes (an opened chunk, or more of them), and only once the server
// sends again after it has handed everything out.
TEST(ShadowsocksStreamRead, TellsWhetherAReadWouldWait) {
    asio::io_context io;
    const auto key = key_for("aes-256-gcm");
    auto [near, far] = test::connected_tcp_pair(io);
    auto peer = io::make_tcp_stream(std::move(far));
    ShadowsocksStream ss(io::make_tcp_stream(std::move(near)), key);
    // Before any bytes arrive the stream reports that a read would wait, and holds nothing ready.
    EXPECT_TRUE(ss.waits_readable());
    EXPECT_FALSE(ss.read_ready());
    ServerBytes server(key);
    server.chunk({'a', 'b'}).chunk({'c', 'd'});
    // `first` covers the salt and the first two chunks. The third chunk is sent only after both of
    // those have been read.
    const std::size_t first = server.bytes().size();
    server.chunk({'e', 'f'});
    // Reads at most 2 bytes, so each call takes exactly one of the 2-byte chunks.
    auto read2 = [&]() -> asio::awaitable<std::string> {
        std::uint8_t buf[2];
        const std::size_t n = co_await ss.read(MutableBytes(buf, 2));
        co_return std::string(buf, buf + n);
    };
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await peer->write_all(ConstBytes(server.bytes()).first(first));
        EXPECT_EQ(co_await read2(), "ab");  // one inner read brought both chunks
        EXPECT_TRUE(ss.read_ready()) << "a chunk is held";
        EXPECT_EQ(co_await read2(), "cd");
        EXPECT_FALSE(ss.read_ready()) << "nothing held, nothing sent";
        co_await peer->write_all(ConstBytes(server.bytes()).subspan(first));
        co_await ss.wait_readable();
        EXPECT_TRUE(ss.read_ready());
        EXPECT_EQ(co_await read2(), "ef");
    }());
}

TEST(ShadowsocksStreamRead, LongChunksAreAcceptedEmptyOnesSkippedAndBufferedOnesJoined) {
    asio::io_context io;
    const auto key = key_for("chacha20-ietf-poly1305");
    auto pair = memory_stream_pair(io.get_executor());
    const Bytes long_payload = random_bytes(20000);  // above what a writer may put in one chunk
    ServerBytes server(key);
    // Two empty chunks around a 20000-byte chunk that is longer than a writer's limit, then "ab"
    // and "c". The peer then shuts down, so the stream sees a clean end.
    server.chunk({}).chunk(long_payload).chunk({}).chunk({'a', 'b'}).chunk({'c'});
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await pair.b->write_all(server.bytes());
        co_await pair.b->shutdown();
    }());
    ShadowsocksStream ss(std::move(pair.a), key);
    Bytes buf(30000);
    // The long chunk comes out whole in one read; the empty chunks do not end the stream.
    const std::size_t first = run_coro(io, ss.read(buf));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(first)), long_payload);
    // Chunks already buffered together are handed out together.
    const std::size_t second = run_coro(io, ss.read(buf));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(second)), (Bytes{'a', 'b', 'c'}));
    // After the last chunk, read returns 0, and it keeps returning 0 on later reads.
    EXPECT_EQ(run_coro(io, ss.read(buf)), 0u);
    EXPECT_EQ(run_coro(io, ss.read(buf)), 0u);  // and the end stays the end
}

TEST(ShadowsocksStreamRead, WhereTheServerEndsDecidesBetweenEndAndEarlyEof) {
    const auto key = key_for("aes-128-gcm");
    ServerBytes server(key);
    server.chunk({'x', 'y', 'z'}).chunk(random_bytes(50));
    const Bytes& all = server.bytes();
    const std::size_t salt = server.salt_len();
    // The first chunk ends after the salt, the 34 bytes of overhead and its 3-byte payload.
    const std::size_t chunk1 = salt + kChunkOverhead + 3;
    struct Case {
        const char* what;
        std::size_t cut;
        bool clean;
    };
    // The stream ends cleanly only on a boundary after the salt: right after the salt or after a
    // whole chunk. Zero bytes, or any cut inside the salt or a block, is an early end of stream.
    const Case cases[] = {
        {"nothing sent", 0, false},
        {"inside the salt", salt - 1, false},
        {"right after the salt", salt, true},
        {"inside a length block", salt + 5, false},
        {"inside a payload block", salt + kLengthBlock + 2, false},
        {"after a whole chunk", chunk1, true},
        {"after the last chunk", all.size(), true},
        {"one byte short", all.size() - 1, false},
    };
    // Each case writes the first `cut` bytes, then shuts down, and reads the stream to its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto pair = memory_stream_pair(io.get_executor());
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await pair.b->write_all(ConstBytes(all.data(), c.cut));
            co_await pair.b->shutdown();
        }());
        ShadowsocksStream ss(std::move(pair.a), key);
        try {
            run_coro(io, read_to_end(ss, 4096));
            EXPECT_TRUE(c.clean) << "ended without an error";
        } catch (const IoError& e) {
            EXPECT_FALSE(c.clean) << e.what();
            EXPECT_EQ(e.kind(), IoErrorKind::UnexpectedEof);
            EXPECT_EQ(e.message(), "early eof");
        }
    }
}

TEST(ShadowsocksStreamRead, AFlippedBitAnywhereAfterTheSaltIsACryptoError) {
    const auto key = key_for("aes-256-gcm");
    ServerBytes server(key);
    server.chunk({'x', 'y', 'z'}).chunk(random_bytes(40));
    const Bytes& good = server.bytes();
    // Flips the low bit of every fifth byte, starting right after the salt. Each changed length
    // block or payload block must fail authentication.
    for (std::size_t pos = server.salt_len(); pos < good.size(); pos += 5) {
        SCOPED_TRACE(pos);
        Bytes bad = good;
        bad[pos] ^= 0x01;
        asio::io_context io;
        auto pair = memory_stream_pair(io.get_executor());
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await pair.b->write_all(bad);
            co_await pair.b->shutdown();
        }());
        ShadowsocksStream ss(std::move(pair.a), key);
        try {
            run_coro(io, read_to_end(ss, 4096));
            ADD_FAILURE() << "tampered bytes were accepted";
        } catch (const IoError& e) {
            EXPECT_EQ(e.kind(), IoErrorKind::Other);
            EXPECT_EQ(e.message(), "crypto error");
        }
    }
}

// Chunks that opened are the server's bytes even when a later one in the same read fails: the read
// hands them out, and the failure comes with the next read and stays.
TEST(ShadowsocksStreamRead, GoodChunksInFrontOfABadOneAreHandedOutFirst) {
    const auto key = key_for("chacha20-ietf-poly1305");
    ServerBytes server(key);
    const Bytes first = random_bytes(300, 2), second = random_bytes(20, 3);
    server.chunk(first).chunk(second).chunk({'z'});
    const Bytes& good = server.bytes();
    // The second chunk starts after the salt, the first chunk's overhead and its 300-byte payload.
    const std::size_t chunk2 = server.salt_len() + kChunkOverhead + first.size();
    struct Case {
        const char* what;
        std::size_t flip;  // the byte of the wire that is changed
        Bytes handed_out;  // what the first read gives
    };
    // A flip in the second chunk leaves only the first payload readable; a flip in the third chunk
    // leaves the first two joined, 320 bytes.
    const Case cases[] = {
        {"the second length block", chunk2 + 1, first},
        {"the second payload block", chunk2 + kLengthBlock + 4, first},
        {"the third chunk", chunk2 + kChunkOverhead + second.size() + 3,
         [&] {
             Bytes both = first;
             both.insert(both.end(), second.begin(), second.end());
             return both;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad[c.flip] ^= 0x40;
        asio::io_context io;
        auto pair = memory_stream_pair(io.get_executor());
        // Everything is buffered before the read, so the stream's first inner read sees the good
        // chunks and the bad one together.
        run_coro(io, pair.b->write_all(bad));  // all of it reaches the reader in one inner read
        ShadowsocksStream ss(std::move(pair.a), key);
        Bytes buf(4096);
        const std::size_t n = run_coro(io, ss.read(buf));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.handed_out);
        // Both later reads throw the same crypto error: once a chunk fails, every later read fails
        // too.
        for (int i = 0; i < 2; ++i) {
            try {
                run_coro(io, ss.read(buf));
                ADD_FAILURE() << "a read after the bad chunk did not fail";
            } catch (const IoError& e) {
                EXPECT_EQ(e.kind(), IoErrorKind::Other);
                EXPECT_EQ(e.message(), "crypto error");
            }
        }
    }
}

TEST(ShadowsocksStreamRead, AWrongPasswordIsACryptoError) {
    asio::io_context io;
    ServerBytes server(key_for("aes-128-gcm", "right"));
    server.chunk({'x'});
    auto pair = memory_stream_pair(io.get_executor());
    run_coro(io, pair.b->write_all(server.bytes()));
    ShadowsocksStream ss(std::move(pair.a), key_for("aes-128-gcm", "wrong"));
    Bytes buf(10);
    // A different password gives a different subkey from the same salt, so the first block fails
    // to open and the very first read throws.
    EXPECT_THROW(run_coro(io, ss.read(buf)), IoError);
}

TEST(ShadowsocksKeys, MasterKeyAndSubkey) {
    // The 16-byte master key is the front of the 32-byte one of the same password.
    const auto k16 = derive_key("pw", 16).value();
    // The two master keys come from the same password; for the check below, the 32-byte key must
    // start with the 16-byte one.
    const auto k32 = derive_key("pw", 32).value();
    EXPECT_EQ(Bytes(k32.begin(), k32.begin() + 16), k16);
    // An empty password still gives a key of the requested size.
    EXPECT_EQ(derive_key("", 16).value().size(), 16u);
    // The subkey is HKDF-SHA1 with the info "ss-subkey".
    const Bytes salt(32, 7);
    // The key is built from the same password, so its master key is k32 and its subkey must equal
    // the direct HKDF call.
    const auto key = key_for("aes-256-gcm", "pw");
    std::array<std::uint8_t, 32> sub{};
    ASSERT_TRUE(key.subkey(salt, sub));
    EXPECT_EQ(Bytes(sub.begin(), sub.end()), *hkdf_sha1(k32, salt, "ss-subkey", 32));
    // HKDF can give at most 255 blocks of the hash size; for SHA-1 that is 255 × 20 = 5100 bytes,
    // so asking for 5101 fails.
    EXPECT_EQ(hkdf_sha1(k32, salt, "ss-subkey", 5101).error(), "hkdf expand failed");
    // The error names the method as it was given.
    EXPECT_EQ(CipherKey::make("rc4-md5", "pw").error(), "unsupported cipher: rc4-md5");
}

}  // namespace
}  // namespace tarn::proxy::shadowsocks
