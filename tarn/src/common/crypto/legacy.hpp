#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The older primitives some proxy protocols still put on the wire: MD5 (RFC 1321), HMAC-MD5 (RFC 2104)
// and AES-128 in CFB mode with 128-bit feedback, on OpenSSL; and SHAKE-128 (FIPS 202) with output read
// piece by piece, on our own Keccak-f[1600], because OpenSSL 3.0 can only squeeze an XOF once.
namespace tarn::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

// None when the library refused (an OpenSSL limited to its FIPS provider has no MD5): a caller must not
// go on with a key or a tag it did not get.
[[nodiscard]] std::optional<Md5Digest> md5(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] std::optional<Md5Digest> hmac_md5(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data) noexcept;

// Encrypts or decrypts `data` in place with AES-128-CFB-128 (a last partial block is XORed with the
// leading bytes of its key-stream block). False when the library refused.
[[nodiscard]] bool aes128_cfb(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                              std::span<std::uint8_t> data, bool encrypt) noexcept;

// A SHAKE-128 state: absorb once at construction, then read any number of output bytes in any pieces;
// the bytes are those of one long squeeze.
class Shake128 {
public:
    explicit Shake128(std::span<const std::uint8_t> input) noexcept;
    void squeeze(std::span<std::uint8_t> out) noexcept;

private:
    static constexpr std::size_t kRate = 168;
    void permute() noexcept;
    std::uint8_t byte_at(std::size_t i) const noexcept {
        return static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
    }

    std::array<std::uint64_t, 25> state_{};
    std::size_t pos_ = 0;  // output bytes of the current block already read
};

}  // namespace tarn::crypto
