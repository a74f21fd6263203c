#pragma once

#include <expected>
#include <string>
#include <string_view>

// Encrypted configuration texts.
//
// The encrypted form is one standard base64 text (no line breaks) whose bytes are consecutive RSA
// ciphertext blocks, each as long as the key's modulus (128 bytes for a 1024-bit key), each one
// RSAES-PKCS1-v1_5 (RFC 8017) encryption of a piece of the conf text:
//
//   base64( RSA(piece 1) | RSA(piece 2) | ... )      piece i <= modulus bytes - 11
//
// The joined pieces must be UTF-8. The configuration key is an RSA private key in a PKCS#8 PEM file
// named by CONF_KEY_FILE; it is never built into the program.
namespace tarn::config::conf {

// Decrypts with the key file of CONF_KEY_FILE (read on every call; nothing is cached).
[[nodiscard]] std::expected<std::string, std::string> decrypt_config(std::string_view encrypted);

// Decrypts with the given PKCS#8 PEM key text.
[[nodiscard]] std::expected<std::string, std::string> decrypt_config_with_key(std::string_view encrypted,
                                                                              std::string_view key_pem);

}  // namespace tarn::config::conf
