/*
 * Runs MD5, HMAC-MD5 and AES-128-CFB as one-shot OpenSSL calls, and computes SHAKE-128 on a Keccak
 * permutation of its own. The Shake128 constructor absorbs all input and pads. squeeze then hands
 * out bytes from the first 168 bytes of the state, permuting again whenever those run out. The
 * round tables are shared constants, while state and read position belong to each object.
 */
#include "common/crypto/legacy.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace tarn::crypto {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// One constant per round, XORed into lane 0 at the end of each of the 24 rounds.
constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// Rotation offsets and lane order of the combined rho and pi steps, walking the lanes from lane 1.
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPiLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                          15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must lie in 1..63, since a shift by 64 is undefined. The rotation table and theta's rotation
// by 1 stay within that range.
constexpr std::uint64_t rotl(std::uint64_t v, int n) {
    return (v << n) | (v >> (64 - n));
}

}  // namespace

std::optional<Md5Digest> md5(std::span<const std::uint8_t> data) noexcept {
    Md5Digest out{};
    unsigned int len = 0;
    // The length check means a short result is reported as a refusal rather than returned.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<Md5Digest> hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept {
    Md5Digest out{};
    unsigned int len = 0;
    if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
            nullptr ||
        len != out.size()) {
        return std::nullopt;
    }
    return out;
}

// A fresh context per call restarts the key stream at iv, so successive calls do not continue one
// another's stream.
bool aes128_cfb(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                std::span<std::uint8_t> data, bool encrypt) noexcept {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return false;
    }
    int n = 0;
    // In CFB mode the update writes as many bytes as it reads, so the data is transformed in place
    // with no final step. Empty data skips the call.
    if (!data.empty() &&
        EVP_CipherUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1) {
        return false;
    }
    return true;
}

Shake128::Shake128(std::span<const std::uint8_t> input) noexcept {
    std::size_t at = 0;
    // Byte i goes into lane i/8 at bit 8*(i%8), so lanes are little-endian: byte 9 lands in bits
    // 8–15 of lane 1.
    auto xor_byte = [this](std::size_t i, std::uint8_t b) { state_[i / 8] ^= std::uint64_t{b} << (8 * (i % 8)); };
    for (std::uint8_t b : input) {
        xor_byte(at++, b);
        // Input of exactly 168 bytes permutes here, and its padding then goes into a fresh block.
        if (at == kRate) {
            permute();
            at = 0;
        }
    }
    // The SHAKE domain bits 1111 and the first pad bit, then the last pad bit at the end of the rate.
    xor_byte(at, 0x1F);
    // When at is 167 both pad bytes hit the same byte, which becomes 0x9F.
    xor_byte(kRate - 1, 0x80);
    // pos_ is still 0, so the first squeeze reads from byte 0 of this state.
    permute();
}

void Shake128::squeeze(std::span<std::uint8_t> out) noexcept {
    for (auto& b : out) {
        // Permuting before a read, rather than after, means output split across calls matches one
        // long read.
        if (pos_ == kRate) {
            permute();
            pos_ = 0;
        }
        b = byte_at(pos_++);
    }
}

void Shake128::permute() noexcept {
    auto& a = state_;
    for (std::uint64_t rc : kRoundConstants) {
        std::array<std::uint64_t, 5> c{};
        // Theta: the parity of each of the five columns.
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // Rho and pi in one walk: each lane's old value moves on, rotated, to the next lane in the
        // table's order.
        std::uint64_t t = a[1];
        for (int i = 0; i < 24; ++i) {
            const int j = kPiLanes[i];
            const std::uint64_t next = a[j];
            a[j] = rotl(t, kRotations[i]);
            t = next;
        }
        // Chi works on a copy of each row, so every new lane is built from the row's old values.
        for (int y = 0; y < 25; y += 5) {
            std::array<std::uint64_t, 5> row{a[y], a[y + 1], a[y + 2], a[y + 3], a[y + 4]};
            for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= rc;
    }
}

}  // namespace tarn::crypto
