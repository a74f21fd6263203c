// SHAKE-128 read in pieces against OpenSSL's one-shot output; AES-128-CFB round trip.
#include "common/crypto/legacy.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace tarn::crypto {
namespace {

// Reference output: OpenSSL absorbs all of `in` and squeezes `n` bytes in one final XOF call,
// giving one continuous stream to compare the piecewise reads against.
std::vector<std::uint8_t> openssl_shake128(const std::vector<std::uint8_t>& in, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(Shake128, PiecewiseSqueezeMatchesOneShot) {
    // Inputs around the 168-byte rate; reads in pieces that cross block ends.
    for (std::size_t in_len : {0u, 1u, 16u, 167u, 168u, 169u, 400u}) {
        SCOPED_TRACE(in_len);
        std::vector<std::uint8_t> in(in_len);
        // A fixed pattern that changes from byte to byte, so no two inputs of different lengths
        // share their bytes by chance.
        for (std::size_t i = 0; i < in_len; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const auto want = openssl_shake128(in, 2000);
        Shake128 shake(in);
        std::vector<std::uint8_t> got;
        std::size_t piece = 1;
        while (got.size() < want.size()) {
            // The last piece is cut to what is still missing, so `got` ends at exactly 2000 bytes.
            std::vector<std::uint8_t> part(std::min(piece, want.size() - got.size()));
            shake.squeeze(part);
            got.insert(got.end(), part.begin(), part.end());
            // Piece sizes run 1, 4, 13, 40, 121, 167, 108, …, so reads begin and end at changing
            // offsets within the 168-byte blocks.
            piece = piece * 3 % 197 + 1;
        }
        EXPECT_EQ(got, want);
    }
}

TEST(AesCfb, PartialBlockRoundTrip) {
    // Aggregate initialisation leaves bytes 3 to 15 zero, for the key here and for the iv below.
    std::array<std::uint8_t, 16> key{1, 2, 3};
    std::array<std::uint8_t, 16> iv{9, 8, 7};
    // 37 bytes are two full 16-byte blocks and 5 more, so the last block is a partial one.
    std::vector<std::uint8_t> data(37);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    auto copy = data;
    ASSERT_TRUE(aes128_cfb(key, iv, copy, true));
    EXPECT_NE(copy, data);
    ASSERT_TRUE(aes128_cfb(key, iv, copy, false));
    EXPECT_EQ(copy, data);
}

}  // namespace
}  // namespace tarn::crypto
