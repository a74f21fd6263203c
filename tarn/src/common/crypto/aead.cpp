/*
 * Implements AEAD sealing and opening on OpenSSL's EVP interface for three algorithms, which are
 * looked up by the protocols' cipher names. The EVP ciphers are fetched once per process. Each
 * AeadCipher keeps one context that is set up with the key once; every seal or open sets only the
 * nonce, feeds any associated data, transforms the data in place in int-sized steps, and then
 * writes or checks the 16-byte tag. AeadEncryptor and AeadDecryptor wrap a cipher for one
 * direction and take each nonce from a NonceCounter, which rekey restarts.
 */
#include "common/crypto/aead.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace tarn::crypto {

namespace {

struct NamedAlgorithm {
    std::string_view name;
    AeadAlgorithm alg;
};

// Largest inputs: GCM takes 2^36 - 32 bytes per nonce (NIST SP 800-38D), ChaCha20-Poly1305 2^38 - 64
// (RFC 8439).
constexpr std::uint64_t kGcmMax = (std::uint64_t{1} << 36) - 32;
constexpr std::uint64_t kChachaMax = (std::uint64_t{1} << 38) - 64;

// Both ChaCha20-Poly1305 names map to the same algorithm; the lookup is linear and exact.
constexpr NamedAlgorithm kAlgorithms[] = {
    {"aes-128-gcm", {AeadKind::Aes128Gcm, 16, kGcmMax}},
    {"aes-256-gcm", {AeadKind::Aes256Gcm, 32, kGcmMax}},
    {"chacha20-ietf-poly1305", {AeadKind::ChaCha20Poly1305, 32, kChachaMax}},
    {"chacha20-poly1305", {AeadKind::ChaCha20Poly1305, 32, kChachaMax}},
};

// The EVP ciphers, fetched once per process (an explicit fetch spares the per-call lookup of the
// implicit one) and kept for its life.
struct Fetched {
    // A failed fetch leaves nullptr, which AeadCipher::make reports as Failed.
    EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
};

const EVP_CIPHER* evp_cipher(AeadKind kind) {
    // A function-local static is fetched on first use, initialised once even across threads, and
    // never freed.
    static const Fetched fetched;
    switch (kind) {
        case AeadKind::Aes128Gcm: return fetched.aes128;
        case AeadKind::Aes256Gcm: return fetched.aes256;
        case AeadKind::ChaCha20Poly1305: return fetched.chacha;
    }
    // This is reached only for a value outside the enum.
    return nullptr;
}

// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t kMaxStep = static_cast<std::size_t>(INT_MAX) & ~std::size_t{15};

// Encrypts or decrypts `data` in place (EVP allows the exact overlap), in int-sized steps.
bool update_in_place(EVP_CIPHER_CTX* ctx, bool encrypt, MutableBytes data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Every step but the last is a multiple of 16 bytes, because kMaxStep is INT_MAX rounded
        // down to 16.
        const std::size_t step = std::min(kMaxStep, data.size() - done);
        int out = 0;
        std::uint8_t* p = data.data() + done;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, p, &out, p, static_cast<int>(step))
                               : EVP_DecryptUpdate(ctx, p, &out, p, static_cast<int>(step));
        // Each step must come back whole, because the output overwrites the same bytes in place.
        if (ok != 1 || static_cast<std::size_t>(out) != step) return false;
        done += step;
    }
    return true;
}

}  // namespace

[[nodiscard]] std::expected<AeadAlgorithm, std::string> aead_algorithm_by_name(std::string_view name) {
    for (const auto& a : kAlgorithms) {
        if (a.name == name) return a.alg;
    }
    // The message holds the name as given, with no quoting.
    return std::unexpected("unsupported cipher: " + std::string(name));
}

std::string_view to_string(CryptoError e) {
    switch (e) {
        case CryptoError::KeyLength: return "invalid key length";
        case CryptoError::TooLong: return "input too long";
        case CryptoError::Failed: return "cipher operation failed";
        case CryptoError::Auth: return "authentication failed";
    }
    return "crypto error";
}

void AeadCipher::CtxFree::operator()(void* ctx) const noexcept {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));
}

AeadCipher::~AeadCipher() = default;

std::expected<AeadCipher, CryptoError> AeadCipher::make(const AeadAlgorithm& alg, ConstBytes key, Mode mode) {
    // The key length is checked against the table before EVP reads key.data().
    if (key.size() != alg.key_len) return std::unexpected(CryptoError::KeyLength);
    const EVP_CIPHER* cipher = evp_cipher(alg.kind);
    if (cipher == nullptr) return std::unexpected(CryptoError::Failed);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::unexpected(CryptoError::Failed);
    // c owns the context from here on, so the early return below frees it.
    AeadCipher c(alg, mode, ctx);
    // The key is set once with no nonce; seal and open later pass only the nonce and reuse the key
    // schedule.
    const int ok = mode == Mode::Seal ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr)
                                      : EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    if (ok != 1) return std::unexpected(CryptoError::Failed);
    return c;
}

std::expected<void, CryptoError> AeadCipher::rekey(ConstBytes key) {
    if (key.size() != alg_.key_len) return std::unexpected(CryptoError::KeyLength);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
    // A null cipher keeps the algorithm and the context, so only the key changes; mode_ picks the
    // encrypt or decrypt init.
    const int ok = mode_ == Mode::Seal ? EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr)
                                       : EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr);
    if (ok != 1) return std::unexpected(CryptoError::Failed);
    return {};
}

std::expected<void, CryptoError> AeadCipher::seal(const Nonce& nonce, ConstBytes aad, MutableBytes data,
                                                  std::span<std::uint8_t, kAeadTagLen> tag) {
    if (mode_ != Mode::Seal) return std::unexpected(CryptoError::Failed);
    // max_input is the algorithm's limit per nonce. The aad goes through one EVP call, so it must
    // fit in an int.
    if (data.size() > alg_.max_input || aad.size() > kMaxStep) return std::unexpected(CryptoError::TooLong);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
        return std::unexpected(CryptoError::Failed);
    }
    int out = 0;
    // The aad goes in with a null output pointer and before any data; empty aad skips the call.
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &out, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::unexpected(CryptoError::Failed);
    }
    if (!update_in_place(ctx, true, data)) return std::unexpected(CryptoError::Failed);
    // AEAD modes write nothing here; the pointer only has to be valid.
    std::uint8_t tail[16];
    if (EVP_EncryptFinal_ex(ctx, tail, &out) != 1 || out != 0) return std::unexpected(CryptoError::Failed);
    // The tag is read only after Final has completed the computation.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag.data()) != 1) {
        return std::unexpected(CryptoError::Failed);
    }
    return {};
}

std::expected<void, CryptoError> AeadCipher::open(const Nonce& nonce, ConstBytes aad, MutableBytes data,
                                                  std::span<const std::uint8_t, kAeadTagLen> tag) {
    if (mode_ != Mode::Open) return std::unexpected(CryptoError::Failed);
    if (data.size() > alg_.max_input || aad.size() > kMaxStep) return std::unexpected(CryptoError::TooLong);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
        return std::unexpected(CryptoError::Failed);
    }
    // On opening, the expected tag must be set before Final, which is where it is checked.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        return std::unexpected(CryptoError::Failed);
    }
    int out = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &out, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::unexpected(CryptoError::Failed);
    }
    if (!update_in_place(ctx, false, data)) return std::unexpected(CryptoError::Failed);
    std::uint8_t tail[16];
    // A failing Final is reported as Auth. By then data has already been decrypted in place, and
    // the caller must not use it.
    if (EVP_DecryptFinal_ex(ctx, tail, &out) != 1) return std::unexpected(CryptoError::Auth);
    return {};
}

std::expected<AeadEncryptor, CryptoError> AeadEncryptor::make(const AeadAlgorithm& alg, ConstBytes key) {
    auto c = AeadCipher::make(alg, key, AeadCipher::Mode::Seal);
    if (!c) return std::unexpected(c.error());
    return AeadEncryptor(std::move(*c));
}

std::expected<void, CryptoError> AeadEncryptor::seal(MutableBytes block) {
    const Nonce& nonce = nonce_.next();
    // The nonce is taken before the size check, so a block too short for a tag still uses one up.
    if (block.size() < kAeadTagLen) return std::unexpected(CryptoError::Failed);
    const std::size_t n = block.size() - kAeadTagLen;
    // There is no associated data: the first n bytes are the plaintext, and the last 16 receive
    // the tag.
    return cipher_.seal(nonce, {}, block.first(n), block.subspan(n).first<kAeadTagLen>());
}

std::expected<void, CryptoError> AeadEncryptor::seal(std::vector<std::uint8_t>& buf) {
    // The size is checked before the buffer grows. The block overload is not reached, so the nonce
    // it would have taken is drawn here.
    if (buf.size() > cipher_.algorithm().max_input) {
        nonce_.next();
        return std::unexpected(CryptoError::TooLong);
    }
    buf.resize(buf.size() + kAeadTagLen);
    auto r = seal(MutableBytes(buf));
    // On failure the buffer shrinks back to its original length, but its bytes may already be
    // partly encrypted.
    if (!r) buf.resize(buf.size() - kAeadTagLen);
    return r;
}

std::expected<void, CryptoError> AeadEncryptor::rekey(ConstBytes key) {
    auto r = cipher_.rekey(key);
    // The counter restarts only after the new key is in place; a failed rekey leaves the counter
    // where it was.
    if (r) nonce_ = NonceCounter();
    return r;
}

std::expected<AeadDecryptor, CryptoError> AeadDecryptor::make(const AeadAlgorithm& alg, ConstBytes key) {
    auto c = AeadCipher::make(alg, key, AeadCipher::Mode::Open);
    if (!c) return std::unexpected(c.error());
    return AeadDecryptor(std::move(*c));
}

std::expected<void, CryptoError> AeadDecryptor::open(MutableBytes block) {
    const Nonce& nonce = nonce_.next();
    // A short block is reported as Auth after its nonce was taken, which keeps both sides in step.
    if (block.size() < kAeadTagLen) return std::unexpected(CryptoError::Auth);
    const std::size_t n = block.size() - kAeadTagLen;
    return cipher_.open(nonce, {}, block.first(n), block.subspan(n).first<kAeadTagLen>());
}

std::expected<void, CryptoError> AeadDecryptor::rekey(ConstBytes key) {
    auto r = cipher_.rekey(key);
    if (r) nonce_ = NonceCounter();
    return r;
}

// RAND_bytes takes an int length, so requests go in pieces of 2^30 bytes; an empty span returns
// true without calling it.
bool random_bytes(MutableBytes out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t step = std::min(out.size() - done, std::size_t{1} << 30);
        if (RAND_bytes(out.data() + done, static_cast<int>(step)) != 1) return false;
        done += step;
    }
    return true;
}

}  // namespace tarn::crypto
