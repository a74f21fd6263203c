/*
 * Turns the encrypted configuration text back into plain text. decrypt_config reads the PEM
 * private key from the file of CONF_KEY_FILE and hands it to decrypt_config_with_key. That
 * function loads and checks the RSA key, base64-decodes the text, and decrypts it in blocks the
 * size of the key's modulus with PKCS#1 v1.5 padding. It joins the plain blocks and accepts the
 * result only if it is UTF-8. The deleter structs put each OpenSSL object in a unique_ptr, so
 * every early return frees what was made before it.
 */
#include "config/decrypt/decrypt.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "option/option.hpp"

namespace tarn::config::conf {
namespace {

using Err = std::unexpected<std::string>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

[[nodiscard]] std::expected<std::unique_ptr<EVP_PKEY, PkeyFree>, std::string> load_key(std::string_view pem) {
    // A memory BIO reads pem in place, which is fine because pem outlives bio in this function.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Err("failed to parse key");
    // No password callback: an encrypted key file is refused instead of prompting.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    // Only RSA keys pass, because decryption below sets RSA padding.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Err("failed to parse key");
    return key;
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> decrypt_config_with_key(std::string_view encrypted,
                                                                              std::string_view key_pem) {
    // Failures leave entries in the thread's OpenSSL error queue; never let them reach a later TLS call.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clear_errors;
    auto key = load_key(key_pem);
    if (!key) return Err(key.error());
    // For RSA this is the modulus size in bytes. PKCS#1 v1.5 padding takes 11 bytes of each block,
    // so a key this small could carry no plaintext. A 2048-bit key gives 256-byte blocks holding
    // at most 245 plain bytes each.
    const int modulus_bytes = EVP_PKEY_get_size(key->get());
    if (modulus_bytes <= 11) return Err("failed to parse key");

    auto bytes = base64_decode(encrypted);
    if (!bytes) return Err("failed to decode encode_str");

    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return Err("failed to decrypt chunk");
    }

    std::string plain;
    plain.reserve(bytes->size());
    // The modulus size is enough room for any one decrypted block. out_len is reset on each pass
    // because EVP_PKEY_decrypt reads it as the capacity and writes back the real length.
    std::vector<unsigned char> out(static_cast<std::size_t>(modulus_bytes));
    const std::size_t block = static_cast<std::size_t>(modulus_bytes);
    // 512 decoded bytes with a 256-byte modulus give two blocks, at offsets 0 and 256.
    for (std::size_t off = 0; off < bytes->size(); off += block) {
        const std::size_t len = std::min(block, bytes->size() - off);
        std::size_t out_len = out.size();
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, bytes->data() + off, len) <= 0) {
            return Err("failed to decrypt chunk");
        }
        plain.append(reinterpret_cast<const char*>(out.data()), out_len);
    }
    // UTF-8 is checked only after joining, because one character may span two blocks.
    if (!is_utf8(plain)) return Err("failed to decode rs");
    return plain;
}

[[nodiscard]] std::expected<std::string, std::string> decrypt_config(std::string_view encrypted) {
    const std::string& path = option::CONF_KEY_FILE();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return Err("read config key file " + path + " failed: " + std::strerror(errno));
    }
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return decrypt_config_with_key(encrypted, pem);
}

}  // namespace tarn::config::conf
