#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// AEAD sealing and opening for the proxy protocols, on OpenSSL's EVP interface.
//
// An AeadCipher binds one algorithm and key to an EVP context that is made once and reused for every
// seal or open: a call only sets the nonce, so no key schedule is repeated and nothing is allocated
// per call. A cipher seals or opens, not both (it is made for one direction).
//
// The cipher names of the protocols map to algorithms through aead_algorithm_by_name. AeadEncryptor
// and AeadDecryptor pair a cipher with a NonceCounter for protocols whose nonce counts the blocks of a
// direction from zero.
namespace tarn::crypto {

using ConstBytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

enum class AeadKind : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

struct AeadAlgorithm {
    AeadKind kind = AeadKind::Aes128Gcm;
    std::size_t key_len = 16;
    std::uint64_t max_input = 0;  // the largest plaintext one seal may take

    bool operator==(const AeadAlgorithm&) const = default;
};

// "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305" and its synonym "chacha20-poly1305" (RFC 8439),
// compared byte for byte. Any other name: "unsupported cipher: " and the name.
[[nodiscard]] std::expected<AeadAlgorithm, std::string> aead_algorithm_by_name(std::string_view name);

// Why a seal or an open failed. Callers of the protocols show none of it to a peer.
enum class CryptoError : std::uint8_t {
    KeyLength,  // key bytes of the wrong length for the algorithm
    TooLong,    // input above the algorithm's limit
    Failed,     // the library refused the operation
    Auth,       // the tag did not verify
};
std::string_view to_string(CryptoError e);

using Nonce = std::array<std::uint8_t, kAeadNonceLen>;

// One key of one algorithm, for one direction.
class AeadCipher {
public:
    enum class Mode : std::uint8_t { Seal, Open };

    [[nodiscard]] static std::expected<AeadCipher, CryptoError> make(const AeadAlgorithm& alg, ConstBytes key,
                                                                     Mode mode);

    AeadCipher(AeadCipher&&) noexcept = default;
    AeadCipher& operator=(AeadCipher&&) noexcept = default;
    ~AeadCipher();

    const AeadAlgorithm& algorithm() const noexcept { return alg_; }

    // Replaces the key and keeps the context (protocols that rekey per packet).
    [[nodiscard]] std::expected<void, CryptoError> rekey(ConstBytes key);

    // Encrypts `data` in place under `nonce` with the associated data `aad` and writes the tag.
    [[nodiscard]] std::expected<void, CryptoError> seal(const Nonce& nonce, ConstBytes aad, MutableBytes data,
                                                        std::span<std::uint8_t, kAeadTagLen> tag);
    // Verifies `tag` over `data` and decrypts `data` in place. On failure the content of `data` is
    // undefined.
    [[nodiscard]] std::expected<void, CryptoError> open(const Nonce& nonce, ConstBytes aad, MutableBytes data,
                                                        std::span<const std::uint8_t, kAeadTagLen> tag);

private:
    struct CtxFree {
        void operator()(void* ctx) const noexcept;
    };
    AeadCipher(const AeadAlgorithm& alg, Mode mode, void* ctx) : alg_(alg), mode_(mode), ctx_(ctx) {}

    AeadAlgorithm alg_;
    Mode mode_;
    std::unique_ptr<void, CtxFree> ctx_;  // EVP_CIPHER_CTX
};

// A 12-byte little-endian counter (byte 0 least significant), made as all 0xFF so that its first step
// gives all zero; each step adds one with the carry running towards byte 11, wrapping to zero.
class NonceCounter {
public:
    NonceCounter() { v_.fill(0xFF); }
    const Nonce& next() noexcept {
        for (auto& b : v_) {
            if (++b != 0) break;
        }
        return v_;
    }
    const Nonce& current() const noexcept { return v_; }

private:
    Nonce v_;
};

// A cipher with its counter: every call takes the next nonce, also a call that then fails, so both
// sides stay in step as long as each performs one operation per sealed block, in the same order.
// No associated data.
class AeadEncryptor {
public:
    [[nodiscard]] static std::expected<AeadEncryptor, CryptoError> make(const AeadAlgorithm& alg, ConstBytes key);

    // `block` holds the plaintext followed by kAeadTagLen bytes of room: the plaintext is encrypted in
    // place and the tag written after it.
    [[nodiscard]] std::expected<void, CryptoError> seal(MutableBytes block);
    // Appends the tag to `buf` after encrypting it in place (the buffer grows by kAeadTagLen).
    [[nodiscard]] std::expected<void, CryptoError> seal(std::vector<std::uint8_t>& buf);

    // Sets a new key and restarts the counter (one context for many short-lived keys).
    [[nodiscard]] std::expected<void, CryptoError> rekey(ConstBytes key);

private:
    explicit AeadEncryptor(AeadCipher c) : cipher_(std::move(c)) {}
    AeadCipher cipher_;
    NonceCounter nonce_;
};

class AeadDecryptor {
public:
    [[nodiscard]] static std::expected<AeadDecryptor, CryptoError> make(const AeadAlgorithm& alg, ConstBytes key);

    // `block` holds the ciphertext followed by its tag; on success its first size() - kAeadTagLen
    // bytes are the plaintext. A block shorter than a tag never verifies.
    [[nodiscard]] std::expected<void, CryptoError> open(MutableBytes block);

    [[nodiscard]] std::expected<void, CryptoError> rekey(ConstBytes key);

private:
    explicit AeadDecryptor(AeadCipher c) : cipher_(std::move(c)) {}
    AeadCipher cipher_;
    NonceCounter nonce_;
};

// Fills `out` from OpenSSL's cryptographically secure generator; false when it failed.
[[nodiscard]] bool random_bytes(MutableBytes out) noexcept;

}  // namespace tarn::crypto
