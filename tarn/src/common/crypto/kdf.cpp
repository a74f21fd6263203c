/*
 * Derives keys on OpenSSL digests, from a password by chained MD5 blocks or from a shared secret
 * by HKDF. The digests are fetched once into a process-wide static that both derivations read.
 * HKDF runs its extract and expand steps on a local HMAC that reuses one thread-local digest
 * context across calls. A digest the library refuses is null in that static, and each derivation
 * checks for that before use.
 */
#include "common/crypto/kdf.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace tarn::crypto {

namespace {

// Each member is null when the library's providers refuse that algorithm, so every user checks the
// pointer before hashing.
struct FetchedDigests {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

// A function-local static is built once, even under concurrent first calls, so every caller shares
// one set of fetched digests.
const FetchedDigests& fetched() {
    static const FetchedDigests f;
    return f;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

// hkdf takes this as the block length for its 255-block limit and for the length of its default
// zero salt.
std::size_t digest_len(Digest d) noexcept {
    switch (d) {
        case Digest::Md5: return 16;
        case Digest::Sha1: return 20;
        case Digest::Sha256: return 32;
    }
    // Reached only by a value cast into Digest outside its enumerators.
    return 0;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_to_key_md5(std::span<const std::uint8_t> password,
                                                                       std::size_t key_len) {
    std::vector<std::uint8_t> key;
    // The loop appends whole 16-byte digests and trims afterwards: key_len 24 takes two rounds, 32
    // bytes, cut to 24.
    key.reserve(key_len + 16);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Carries D(i-1) into the next round and receives Di from it.
    std::uint8_t prev[16];
    bool first = true;
    // With key_len 0 the loop never runs and an empty key comes back without hashing.
    while (key.size() < key_len) {
        unsigned int n = 0;
        // A library without MD5 (one limited to its FIPS provider) refuses here; going on would give a
        // key of zeros, the same for every password.
        if (!ctx || fetched().md5 == nullptr || EVP_DigestInit_ex2(ctx.get(), fetched().md5, nullptr) != 1 ||
            (!first && EVP_DigestUpdate(ctx.get(), prev, sizeof prev) != 1) ||
            EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), prev, &n) != 1 || n != sizeof prev) {
            return std::unexpected(std::string("md5 unavailable"));
        }
        key.insert(key.end(), prev, prev + sizeof prev);
        first = false;
    }
    if (key.size() > key_len) key.resize(key_len);
    return key;
}

namespace {

// MD5, SHA-1 and SHA-256 all hash 64-byte blocks; their digests are at most 32 bytes.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kMaxDigest = 32;

// A value outside the enumerators falls back to SHA-256.
const EVP_MD* md_of(Digest d) {
    switch (d) {
        case Digest::Md5: return fetched().md5;
        case Digest::Sha1: return fetched().sha1;
        case Digest::Sha256: return fetched().sha256;
    }
    return fetched().sha256;
}

// HMAC (RFC 2104) under `key` of the concatenation of `parts`, on a reused digest context: a new
// connection of a protocol that derives a key per connection pays a few digest rounds, not the
// library's parameter-driven KDF set-up.
bool hmac(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const std::uint8_t> key,
          std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    // A key no longer than a block is zero-padded to 64 bytes; an empty key leaves all zeros.
    std::uint8_t k[kBlock] = {};
    // A key longer than a block is replaced by its digest, as RFC 2104 requires.
    if (key.size() > kBlock) {
        if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, k, nullptr) != 1) {
            return false;
        }
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t pad[kBlock];
    std::uint8_t inner[kMaxDigest];
    unsigned int inner_len = 0;
    // Inner pad: the key block XOR 0x36, hashed ahead of the message parts.
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
    bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1;
    // Each step runs only while ok holds, so a failed call stops the rest. An empty part is
    // skipped, as the first expand round's empty T is.
    for (const auto& p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(ctx, p.data(), p.size()) == 1);
    ok = ok && EVP_DigestFinal_ex(ctx, inner, &inner_len) == 1;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
    // The outer hash covers the key block XOR 0x5c and the inner digest. out must hold a full
    // digest, and hkdf passes 32-byte buffers.
    ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1 &&
         EVP_DigestUpdate(ctx, inner, inner_len) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    // Key material is wiped from the stack before returning.
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(pad, sizeof(pad));
    OPENSSL_cleanse(inner, sizeof(inner));
    return ok;
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> hkdf(Digest digest, std::span<const std::uint8_t> ikm,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    const std::size_t dlen = digest_len(digest);
    // This check comes first because the expand counter is one byte. SHA-256 allows at most 255 ×
    // 32 = 8160 bytes.
    if (out.size() > 255 * dlen) return std::unexpected(std::string("hkdf expand failed"));
    // An empty output succeeds without a context or digest.
    if (out.empty()) return {};
    // One context per thread, reused across calls without locking; hmac re-initialises it for
    // every hash.
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = md_of(digest);
    if (!ctx || !md) return std::unexpected(std::string("hkdf unavailable"));

    // Extract: PRK = HMAC(salt, IKM), a salt of zeros when none is given.
    const std::uint8_t zeros[kMaxDigest] = {};
    // With no salt, dlen zero bytes are used as RFC 5869 prescribes.
    if (salt.empty()) salt = std::span<const std::uint8_t>(zeros, dlen);
    std::uint8_t prk[kMaxDigest];
    if (!hmac(ctx.get(), md, salt, {ikm}, prk)) return std::unexpected(std::string("hkdf derive failed"));

    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), the output their concatenation.
    std::uint8_t t[kMaxDigest];
    std::size_t t_len = 0;
    std::size_t done = 0;
    bool ok = true;
    // The length check keeps i at 255 or below. For 42 bytes of SHA-256 output, round 1 copies 32
    // bytes and round 2 copies 10.
    for (std::uint8_t i = 1; ok && done < out.size(); ++i) {
        const std::uint8_t counter[1] = {i};
        ok = hmac(ctx.get(), md, std::span<const std::uint8_t>(prk, dlen),
                  {std::span<const std::uint8_t>(t, t_len), info, std::span<const std::uint8_t>(counter, 1)}, t);
        // From round 2 on, the previous block is a full digest.
        t_len = dlen;
        const std::size_t take = std::min(dlen, out.size() - done);
        std::memcpy(out.data() + done, t, take);
        done += take;
    }
    // PRK and the last block are wiped whether or not a round failed.
    OPENSSL_cleanse(prk, sizeof(prk));
    OPENSSL_cleanse(t, sizeof(t));
    if (!ok) return std::unexpected(std::string("hkdf derive failed"));
    return {};
}

}  // namespace tarn::crypto
