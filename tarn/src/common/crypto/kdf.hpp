#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// Key derivation for the proxy protocols: OpenSSL's classic password-to-key derivation and HKDF.
namespace tarn::crypto {

enum class Digest : std::uint8_t { Md5, Sha1, Sha256 };

// The output length of the digest in bytes.
std::size_t digest_len(Digest d) noexcept;

// The password-to-key derivation of EVP_BytesToKey with MD5, no salt and one iteration:
// D1 = MD5(password), Di = MD5(D(i-1) || password); the key is the first key_len bytes of D1 D2 ...
// An empty password is allowed. Fails with "md5 unavailable" when the library refuses MD5.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> bytes_to_key_md5(
    std::span<const std::uint8_t> password, std::size_t key_len);

// HKDF (RFC 5869): extract with `salt` as the HMAC key over `ikm`, then expand with `info` into all of
// `out`. Fails with "hkdf expand failed" when `out` is longer than 255 digests, and with the library's
// refusal otherwise.
[[nodiscard]] std::expected<void, std::string> hkdf(Digest digest, std::span<const std::uint8_t> ikm,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace tarn::crypto
