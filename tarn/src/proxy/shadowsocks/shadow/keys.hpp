#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/aead.hpp"

// The Shadowsocks AEAD key schedule:
//   master key = EVP_BytesToKey-MD5(password), as long as the cipher's key;
//   salt       = random bytes as long as the key, first on the wire of every direction or packet;
//   subkey     = HKDF-SHA1(salt as HMAC key, master key, info "ss-subkey"), as long as the key.
namespace tarn::proxy::shadowsocks {

inline constexpr std::string_view kSubkeyInfo = "ss-subkey";
inline constexpr std::size_t kMaxKeyLen = 32;

// The master key of a password; "md5 unavailable" when the library refuses MD5.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> derive_key(std::string_view password,
                                                                               std::size_t key_len);

// HKDF-SHA1 of `key` with `salt` and `info` into `length` bytes; "hkdf expand failed" above 5100.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> hkdf_sha1(std::span<const std::uint8_t> key,
                                                                              std::span<const std::uint8_t> salt,
                                                                              std::string_view info,
                                                                              std::size_t length);

// A cipher with the master key of its password: what every stream and packet of one outbound shares.
// Immutable once made; small enough to copy.
class CipherKey {
public:
    // The algorithm of `method` and the master key of `password`; the error is "unsupported cipher: "
    // and the method, or "derive key failed: " and the reason.
    [[nodiscard]] static std::expected<CipherKey, std::string> make(std::string_view method, std::string_view password);
    CipherKey(const crypto::AeadAlgorithm& alg, std::span<const std::uint8_t> master_key);

    const crypto::AeadAlgorithm& algorithm() const noexcept { return alg_; }
    std::size_t key_len() const noexcept { return alg_.key_len; }
    std::span<const std::uint8_t> master_key() const noexcept { return {key_.data(), alg_.key_len}; }

    // The subkey of a salt of key_len() bytes, written into `out` (key_len() bytes).
    bool subkey(std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) const;

private:
    crypto::AeadAlgorithm alg_;
    std::array<std::uint8_t, kMaxKeyLen> key_{};
};

}  // namespace tarn::proxy::shadowsocks
