/*
 * Turns a password into the master key of an AEAD cipher and turns a salt into a subkey of that
 * master key. CipherKey::make looks up the algorithm by name and derives the master key to that
 * algorithm's key length. The packet code then calls subkey with each packet's salt to get the key
 * it seals or opens with.
 */
#include "proxy/shadowsocks/shadow/keys.hpp"

#include <algorithm>

#include "common/crypto/kdf.hpp"

namespace tarn::proxy::shadowsocks {

namespace {
// Views the characters as bytes without copying, so the span is valid only while the string's
// storage is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> derive_key(std::string_view password, std::size_t key_len) {
    return crypto::bytes_to_key_md5(as_bytes(password), key_len);
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> hkdf_sha1(std::span<const std::uint8_t> key,
                                                                              std::span<const std::uint8_t> salt,
                                                                              std::string_view info,
                                                                              std::size_t length) {
    // HKDF expands to at most 255 digest blocks. With SHA-1's 20-byte digest that is 5100 bytes,
    // so asking for 5101 fails here before the library is called.
    if (length > 255 * crypto::digest_len(crypto::Digest::Sha1)) {
        return std::unexpected(std::string("hkdf expand failed"));
    }
    std::vector<std::uint8_t> out(length);
    auto r = crypto::hkdf(crypto::Digest::Sha1, key, salt, as_bytes(info), out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<CipherKey, std::string> CipherKey::make(std::string_view method, std::string_view password) {
    auto alg = crypto::aead_algorithm_by_name(method);
    if (!alg) return std::unexpected(std::move(alg.error()));
    auto key = derive_key(password, alg->key_len);
    if (!key) return std::unexpected("derive key failed: " + key.error());
    return CipherKey(*alg, *key);
}

CipherKey::CipherKey(const crypto::AeadAlgorithm& alg, std::span<const std::uint8_t> master_key) : alg_(alg) {
    // Copies no more than the input, the algorithm's key length or 32 bytes. A 16-byte input for a
    // 32-byte algorithm leaves the last 16 bytes of key_ zero.
    std::copy_n(master_key.begin(), std::min({master_key.size(), alg.key_len, kMaxKeyLen}), key_.begin());
}

bool CipherKey::subkey(std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) const {
    // Both spans must be exactly key_len bytes; any other size returns false and leaves out
    // untouched.
    if (salt.size() != alg_.key_len || out.size() != alg_.key_len) return false;
    return crypto::hkdf(crypto::Digest::Sha1, master_key(), salt, as_bytes(kSubkeyInfo), out).has_value();
}

}  // namespace tarn::proxy::shadowsocks
