/*
 * Builds encrypted configuration texts for tests by running the openssl command line. The
 * constructor writes a fresh RSA key pair into the object's temporary folder. encrypt_raw then
 * encrypts the text piece by piece with the public key and joins the ciphertext blocks. Any
 * command that exits nonzero throws.
 */
#include "support/conf_encryptor.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "common/base64.hpp"

namespace tarn::test {
namespace {

// std::system returns the shell's status, so a missing openssl or a bad path both surface here as
// a runtime_error naming the whole command.
void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

ConfEncryptor::ConfEncryptor(int bits) : bits_(bits), key_(dir_.file("key.pem")), pub_(dir_.file("pub.pem")) {
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + key_ +
        " 2>/dev/null");
    run("openssl pkey -in " + key_ + " -pubout -out " + pub_);
}

std::string ConfEncryptor::key_pem() const {
    return read_file(key_);
}

std::string ConfEncryptor::encrypt_raw(const std::string& text, std::size_t piece) const {
    std::string out;
    // Every piece goes through the same "in" and "out" files. An empty text runs no command and
    // yields an empty string.
    for (std::size_t off = 0; off < text.size(); off += piece) {
        write_file(dir_.file("in"), text.substr(off, piece));
        run("openssl pkeyutl -encrypt -pubin -inkey " + pub_ + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
            dir_.file("in") + " -out " + dir_.file("out"));
        out += read_file(dir_.file("out"));
    }
    return out;
}

std::string ConfEncryptor::b64(const std::string& raw) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

}  // namespace tarn::test
