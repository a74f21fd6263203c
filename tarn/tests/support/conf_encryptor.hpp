#pragma once

#include <cstddef>
#include <string>

#include "support/test_support.hpp"

namespace tarn::test {

// Makes encrypted configuration texts the way the encrypting side does: a key from
// `openssl genpkey`, each piece of the text encrypted with `openssl pkeyutl` (PKCS#1 v1.5 padding),
// the blocks joined and base64-encoded. Throws when a command fails.
class ConfEncryptor {
public:
    explicit ConfEncryptor(int bits);

    std::string key_pem() const;
    const std::string& key_path() const { return key_; }
    // The largest piece one block carries: the modulus size less the 11 bytes of the padding.
    std::size_t max_piece() const { return static_cast<std::size_t>(bits_ / 8 - 11); }

    // The raw ciphertext blocks of the text, cut into pieces of at most `piece` bytes.
    std::string encrypt_raw(const std::string& text, std::size_t piece) const;
    std::string encrypt(const std::string& text, std::size_t piece) const { return b64(encrypt_raw(text, piece)); }
    std::string encrypt(const std::string& text) const { return encrypt(text, max_piece()); }

    static std::string b64(const std::string& raw);

private:
    int bits_;
    TempDir dir_;
    std::string key_, pub_;
};

}  // namespace tarn::test
