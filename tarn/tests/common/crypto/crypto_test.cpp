/*
 * Checks the crypto layer against fixed answers. Cipher names map to an AEAD kind and key length,
 * and the nonce counter counts up as little-endian bytes. AeadCipher seals and opens in place with
 * a separate tag. AeadEncryptor and AeadDecryptor take nonces from their own counters, so the two
 * sides stay in step only while they see the same sequence of blocks. Key derivation is checked
 * for the MD5 password stretch and for HKDF, including its output limit, and random_bytes is
 * checked to fill its buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/aead.hpp"
#include "common/crypto/kdf.hpp"

namespace tarn::crypto {
namespace {

// Reads two hex digits per byte and ignores an odd trailing digit; "" gives an empty vector, which
// the HKDF cases use for no salt or no info.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// A key whose bytes count up from 0, so key_of(4) is 00 01 02 03; past 255 the count wraps because
// of the cast.
std::vector<std::uint8_t> key_of(std::size_t n) {
    std::vector<std::uint8_t> k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

TEST(AeadAlgorithmByName, Table) {
    struct Case {
        std::string name;
        bool ok;
        AeadKind kind;
        std::size_t key_len;
    };
    const Case cases[] = {
        {"aes-128-gcm", true, AeadKind::Aes128Gcm, 16},
        {"aes-256-gcm", true, AeadKind::Aes256Gcm, 32},
        {"chacha20-ietf-poly1305", true, AeadKind::ChaCha20Poly1305, 32},
        {"chacha20-poly1305", true, AeadKind::ChaCha20Poly1305, 32},
        {"AES-128-GCM", false, {}, 0},
        {" aes-128-gcm", false, {}, 0},
        {"aes-128-gcm ", false, {}, 0},
        {"rc4-md5", false, {}, 0},
        {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Names match exactly: case differences and surrounding spaces are not trimmed away, and a
        // refused name appears whole in the error text.
        auto a = aead_algorithm_by_name(c.name);
        ASSERT_EQ(a.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(a->kind, c.kind);
            EXPECT_EQ(a->key_len, c.key_len);
        } else {
            EXPECT_EQ(a.error(), "unsupported cipher: " + c.name);
        }
    }
    // Both chacha names give equal algorithm values, not only the same kind.
    EXPECT_EQ(*aead_algorithm_by_name("chacha20-poly1305"), *aead_algorithm_by_name("chacha20-ietf-poly1305"));
}

TEST(NonceCounter, CountsLittleEndianFromZero) {
    NonceCounter c;
    // The first nonce is all zero bytes, so a fresh counter agrees with a peer that also starts at
    // zero.
    EXPECT_EQ(c.next(), Nonce{});
    Nonce one{};
    one[0] = 1;
    EXPECT_EQ(c.next(), one);
    // The first two calls gave 0 and 1, and these 254 calls give 2 to 255, so the next value is
    // 256: byte 0 goes back to zero and the carry moves into byte 1, which shows that byte 0 is
    // the lowest.
    for (int i = 2; i < 256; ++i) c.next();
    Nonce carry{};
    carry[1] = 1;
    EXPECT_EQ(c.next(), carry);  // the 257th nonce
}

// Known answers computed with an independent implementation (Python's cryptography package).
TEST(AeadCipher, KnownAnswers) {
    struct Case {
        const char* name;
        std::size_t key_len;
        Nonce nonce;
        std::string aad;
        const char* sealed;
    };
    Nonce n1{};
    n1[0] = 1;
    const Case cases[] = {
        {"aes-256-gcm", 32, {}, "", "7addc7b0954de6dc6c88c25b775bffb9b32d25244df3adb34555a4b6d815a428f8adfdab9ab1"},
        {"aes-128-gcm", 16, {}, "", "3db7f53db9fac3ed87a911060ff6debdd8c358595118f072376131d23de8dc48964d8640920d"},
        {"chacha20-ietf-poly1305", 32, n1, "hdr",
         "e05e0980e482f94b137bb89d0248b37b40d683af488b21c65492e04e5e4644471c838d8e3d45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alg = *aead_algorithm_by_name(c.name);
        const auto key = key_of(c.key_len);
        auto data = bytes("tarn aead known answer");
        std::array<std::uint8_t, kAeadTagLen> tag{};
        auto sealer = AeadCipher::make(alg, key, AeadCipher::Mode::Seal);
        ASSERT_TRUE(sealer);
        // seal encrypts `data` in place and writes the tag to its own array; the expected hex is
        // the ciphertext followed by the tag, so the two are joined before comparing.
        ASSERT_TRUE(sealer->seal(c.nonce, bytes(c.aad), data, tag));
        auto sealed = data;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        EXPECT_EQ(sealed, hex(c.sealed));

        auto opener = AeadCipher::make(alg, key, AeadCipher::Mode::Open);
        ASSERT_TRUE(opener);
        // Opening undoes the in-place encryption and checks the tag under the same nonce and
        // associated text.
        ASSERT_TRUE(opener->open(c.nonce, bytes(c.aad), data, tag));
        EXPECT_EQ(data, bytes("tarn aead known answer"));
        // The same context opens again (it is reused, only the nonce is set per call).
        auto again = hex(c.sealed);
        ASSERT_TRUE(opener->open(c.nonce, bytes(c.aad), std::span(again).first(again.size() - kAeadTagLen),
                                 std::span(again).last<kAeadTagLen>()));
        // A wrong associated text fails.
        auto other = hex(c.sealed);
        // Only the associated text differs here, yet authentication fails, so the associated text
        // is bound into the tag.
        EXPECT_EQ(opener
                      ->open(c.nonce, bytes("x"), std::span(other).first(other.size() - kAeadTagLen),
                             std::span(other).last<kAeadTagLen>())
                      .error(),
                  CryptoError::Auth);
    }
}

TEST(AeadEncryptor, FirstNonceIsZeroAndTheCounterKeepsBothSidesInStep) {
    for (const char* name : {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305"}) {
        SCOPED_TRACE(name);
        const auto alg = *aead_algorithm_by_name(name);
        const auto key = key_of(alg.key_len);
        auto enc = AeadEncryptor::make(alg, key);
        ASSERT_TRUE(enc);

        // An empty buffer seals to its tag alone, under nonce 0.
        std::vector<std::uint8_t> empty;
        // The encryptor appends the tag to the buffer it seals, so an empty buffer grows to
        // exactly one tag.
        ASSERT_TRUE(enc->seal(empty));
        ASSERT_EQ(empty.size(), kAeadTagLen);
        auto plain = AeadCipher::make(alg, key, AeadCipher::Mode::Open);
        auto copy = empty;
        // A plain cipher that opens this block with the all-zero nonce shows which nonce the
        // encryptor used first.
        ASSERT_TRUE(plain->open(Nonce{}, {}, std::span(copy).first(0), std::span(copy).first<kAeadTagLen>()));

        auto msg = bytes("second block");
        ASSERT_TRUE(enc->seal(msg));
        // "second block" is 12 bytes, sealed under the encryptor's next nonce, 1, and followed by
        // its tag.
        EXPECT_EQ(msg.size(), 12 + kAeadTagLen);

        auto dec = AeadDecryptor::make(alg, key);
        ASSERT_TRUE(dec);
        // The decryptor must take the blocks in the order they were sealed, the empty one at nonce
        // 0 and then msg at nonce 1; skipping one would put the two counters out of step.
        ASSERT_TRUE(dec->open(empty));
        auto twice = msg;
        ASSERT_TRUE(dec->open(msg));
        // Only the first 12 bytes are compared, the length of the message without its tag.
        EXPECT_EQ(std::vector<std::uint8_t>(msg.begin(), msg.begin() + 12), bytes("second block"));
        // Opening the same bytes again uses the next nonce and fails.
        EXPECT_EQ(dec->open(twice).error(), CryptoError::Auth);
        // A block shorter than a tag never verifies (and still takes a nonce).
        std::vector<std::uint8_t> tiny(5);
        EXPECT_EQ(dec->open(tiny).error(), CryptoError::Auth);
    }
}

TEST(AeadEncryptor, KeyOfTheWrongLengthIsRefused) {
    const auto alg = *aead_algorithm_by_name("aes-256-gcm");
    // A key of the wrong length is refused in both directions, whether too short or one byte too
    // long, and by rekey as well.
    EXPECT_EQ(AeadEncryptor::make(alg, key_of(16)).error(), CryptoError::KeyLength);
    EXPECT_EQ(AeadDecryptor::make(alg, key_of(33)).error(), CryptoError::KeyLength);
    auto enc = AeadEncryptor::make(alg, key_of(32));
    EXPECT_EQ(enc->rekey(key_of(16)).error(), CryptoError::KeyLength);
}

TEST(AeadEncryptor, RekeyRestartsTheCounterUnderTheNewKey) {
    const auto alg = *aead_algorithm_by_name("chacha20-ietf-poly1305");
    auto enc = *AeadEncryptor::make(alg, key_of(32));
    auto first = bytes("a");
    ASSERT_TRUE(enc.seal(first));
    auto other_key = key_of(32);
    other_key[0] = 0xAA;
    // rekey sets the counter back to zero, so the next seal uses nonce 0 again, now under
    // other_key, which differs from the first key only in byte 0.
    ASSERT_TRUE(enc.rekey(other_key));
    auto msg = bytes("b");
    ASSERT_TRUE(enc.seal(msg));
    auto dec = *AeadDecryptor::make(alg, other_key);
    // A fresh decryptor starts at nonce 0, so it opens this block only if the counter really
    // restarted.
    ASSERT_TRUE(dec.open(msg));  // nonce 0 under the new key
    EXPECT_EQ(msg[0], 'b');
}

TEST(BytesToKeyMd5, MatchesTheClassicDerivation) {
    // MD5 of nothing, and D1 D2 of "foobar" from an independent implementation.
    EXPECT_EQ(bytes_to_key_md5({}, 16).value(), hex("d41d8cd98f00b204e9800998ecf8427e"));
    const auto pw = bytes("foobar");
    EXPECT_EQ(bytes_to_key_md5(pw, 32).value(),
              hex("3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf"));
    // A 16-byte key is the front of the 32-byte key of the same password.
    EXPECT_EQ(bytes_to_key_md5(pw, 16).value(), hex("3858f62230ac3c915f300c664312c63f"));
    // MD5 gives 16 bytes per round, so 20 bytes take a second round, which is cut short.
    EXPECT_EQ(bytes_to_key_md5(pw, 20).value().size(), 20u);
}

// The hex of n bytes counting up from `first`.
std::string run_of(std::uint8_t first, std::size_t n) {
    std::string h;
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<std::uint8_t>(first + i);
        // Each byte becomes its high and low nibble looked up in kDigits; run_of(0x0e, 3) yields
        // "0e0f10", and run_of(0xb0, 80) ends exactly at ff.
        h += kDigits[b >> 4];
        h += kDigits[b & 15];
    }
    return h;
}

TEST(Hkdf, Rfc5869Vectors) {
    // RFC 5869 appendix A: short and long inputs (a salt longer than the hash's block is hashed first),
    // no salt and no info, SHA-256 and SHA-1.
    struct Case {
        const char* name;
        Digest digest;
        std::string ikm, salt, info, okm;
    };
    const Case cases[] = {
        {"1: sha-256", Digest::Sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2: sha-256, long inputs", Digest::Sha256, run_of(0x00, 80), run_of(0x60, 80), run_of(0xb0, 80),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
         "9b8"
         "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3: sha-256, no salt, no info", Digest::Sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"4: sha-1", Digest::Sha1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        {"7: sha-1, no salt, no info", Digest::Sha1, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "",
         "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output buffer is sized from the expected text, so each case also fixes how many
        // bytes are asked for.
        const auto want = hex(c.okm);
        std::vector<std::uint8_t> out(want.size());
        ASSERT_TRUE(hkdf(c.digest, hex(c.ikm), hex(c.salt), hex(c.info), out));
        EXPECT_EQ(out, want);
    }
}

TEST(Hkdf, TheExpandLimit) {
    // HKDF expand makes at most 255 blocks of the hash's size; SHA-1 blocks are 20 bytes, so 5100
    // bytes succeed and 5101 fail with the error text below.
    std::vector<std::uint8_t> max(255 * 20);
    EXPECT_TRUE(hkdf(Digest::Sha1, hex("00"), {}, {}, max));
    std::vector<std::uint8_t> over(255 * 20 + 1);
    auto r = hkdf(Digest::Sha1, hex("00"), {}, {}, over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "hkdf expand failed");
}

TEST(RandomBytes, FillsTheBuffer) {
    std::vector<std::uint8_t> a(64), b(64);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two 64-byte draws are equal only by a negligible chance, so a difference shows that both
    // buffers were written.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarn::crypto
