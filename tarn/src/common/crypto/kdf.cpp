#include "common/crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace tarn::crypto {

namespace {

struct FetchedDigests {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
};

const FetchedDigests& fetched() {
    static const FetchedDigests f;
    return f;
}

const char* digest_name(Digest d) {
    switch (d) {
        case Digest::Md5: return "MD5";
        case Digest::Sha1: return "SHA1";
        case Digest::Sha256: return "SHA256";
    }
    return "SHA256";
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

}  // namespace

std::size_t digest_len(Digest d) noexcept {
    switch (d) {
        case Digest::Md5: return 16;
        case Digest::Sha1: return 20;
        case Digest::Sha256: return 32;
    }
    return 0;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_to_key_md5(std::span<const std::uint8_t> password,
                                                                       std::size_t key_len) {
    std::vector<std::uint8_t> key;
    key.reserve(key_len + 16);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::uint8_t prev[16];
    bool first = true;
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

[[nodiscard]] std::expected<void, std::string> hkdf(Digest digest, std::span<const std::uint8_t> ikm,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.size() > 255 * digest_len(digest)) return std::unexpected(std::string("hkdf expand failed"));
    if (out.empty()) return {};
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(fetched().hkdf));
    if (!ctx) return std::unexpected(std::string("hkdf unavailable"));
    // The parameter list points at the caller's bytes; OpenSSL copies them when the context takes them.
    // An empty salt or info is left out (HKDF then uses a salt of zeros and no info, as RFC 5869 says).
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name(digest)), 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return std::unexpected(std::string("hkdf derive failed"));
    }
    return {};
}

}  // namespace tarn::crypto
