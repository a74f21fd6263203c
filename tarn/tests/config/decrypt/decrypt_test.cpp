#include "config/decrypt/decrypt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.hpp"
#include "option/env.hpp"
#include "support/test_support.hpp"

namespace tarn::config::conf {
namespace {

// Fixtures are made the way the encrypting side makes them: a key from `openssl genpkey` and each
// piece encrypted with `openssl pkeyutl` (PKCS#1 v1.5 padding), the blocks joined and base64-encoded.
class Encryptor {
public:
    explicit Encryptor(int bits) : bits_(bits) {
        key_ = dir_.file("key.pem");
        pub_ = dir_.file("pub.pem");
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + key_ +
            " 2>/dev/null");
        run("openssl pkey -in " + key_ + " -pubout -out " + pub_);
    }

    std::string key_pem() const { return test::read_file(key_); }
    const std::string& key_path() const { return key_; }
    std::size_t max_piece() const { return static_cast<std::size_t>(bits_ / 8 - 11); }

    // The raw ciphertext blocks of the text, cut into pieces of at most `piece` bytes.
    std::string encrypt_raw(const std::string& text, std::size_t piece) const {
        std::string out;
        for (std::size_t off = 0; off < text.size(); off += piece) {
            test::write_file(dir_.file("in"), text.substr(off, piece));
            run("openssl pkeyutl -encrypt -pubin -inkey " + pub_ + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                dir_.file("in") + " -out " + dir_.file("out"));
            out += test::read_file(dir_.file("out"));
        }
        return out;
    }
    std::string encrypt(const std::string& text, std::size_t piece) const { return b64(encrypt_raw(text, piece)); }
    std::string encrypt(const std::string& text) const { return encrypt(text, max_piece()); }

    static std::string b64(const std::string& raw) {
        return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    }

private:
    static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
    int bits_;
    test::TempDir dir_;
    std::string key_, pub_;
};

const std::string kConf =
    "[General]\nloglevel = info\ndns-server = 127.0.0.1\n"
    "[Proxy]\nDirect = direct\n"
    "# ünïcödé 中文 comment that makes the text longer than one block of plain text\n"
    "[Rule]\nFINAL, Direct\n";

class DecryptTest : public ::testing::TestWithParam<int> {
protected:
    static std::map<int, std::unique_ptr<Encryptor>>& keys() {
        static std::map<int, std::unique_ptr<Encryptor>> k;
        return k;
    }
    const Encryptor& enc() {
        auto& slot = keys()[GetParam()];
        if (!slot) slot = std::make_unique<Encryptor>(GetParam());
        return *slot;
    }
};

TEST_P(DecryptTest, RoundTrip) {
    auto r = decrypt_config_with_key(enc().encrypt(kConf), enc().key_pem());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, kConf);
}

TEST_P(DecryptTest, PiecesSplitInsideACharacter) {
    // Pieces of 7 bytes cut the two- and three-byte characters apart; only the joined text is UTF-8.
    auto r = decrypt_config_with_key(enc().encrypt(kConf, 7), enc().key_pem());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, kConf);
}

TEST_P(DecryptTest, EmptyTextGivesEmptyText) {
    auto r = decrypt_config_with_key("", enc().key_pem());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "");
}

TEST_P(DecryptTest, Failures) {
    const std::string raw = enc().encrypt_raw(kConf, enc().max_piece());
    std::string bad_block = raw;
    bad_block[bad_block.size() / 2 + 3] ^= 0x5a;  // inside the second block
    const std::string short_tail = raw + "abc";
    struct Case {
        const char* name;
        std::string input;
        const char* error;
    } cases[] = {
        {"trailing line feed", Encryptor::b64(raw) + "\n", "failed to decode encode_str"},
        {"split over lines", Encryptor::b64(raw).insert(64, "\n"), "failed to decode encode_str"},
        {"plain conf text", kConf, "failed to decode encode_str"},
        {"corrupted block", Encryptor::b64(bad_block), "failed to decrypt chunk"},
        {"short last block", Encryptor::b64(short_tail), "failed to decrypt chunk"},
        {"not utf-8", enc().encrypt("ok \xff\xfe"), "failed to decode rs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decrypt_config_with_key(c.input, enc().key_pem());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_P(DecryptTest, BadKeys) {
    const std::string input = enc().encrypt("x");
    for (const std::string& key : {std::string("not a key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
                                   std::string()}) {
        auto r = decrypt_config_with_key(input, key);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "failed to parse key");
    }
    // Another key of the same size cannot read the text.
    Encryptor other(GetParam());
    auto r = decrypt_config_with_key(input, other.key_pem());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "failed to decrypt chunk");
}

INSTANTIATE_TEST_SUITE_P(KeySizes, DecryptTest, ::testing::Values(1024, 2048));

// Runs under its own ctest entry with CONF_KEY_FILE naming a missing file.
TEST(DecryptKeyFile, MissingKeyFileIsAConfigurationError) {
    auto path = option::env_get("CONF_KEY_FILE");
    if (!path || path->find("nonexistent") == std::string::npos) GTEST_SKIP() << "runs under its own ctest entry";
    Encryptor enc(1024);
    auto r = decrypt_config(enc.encrypt(kConf));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "read config key file /nonexistent/tarn-conf-key.pem failed: No such file or directory");
}

}  // namespace
}  // namespace tarn::config::conf
