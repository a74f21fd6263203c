#include "config/decrypt/decrypt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "option/env.hpp"
#include "support/conf_encryptor.hpp"

namespace tarn::config::conf {
namespace {

using Encryptor = test::ConfEncryptor;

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
    for (const std::string& key :
         {std::string("not a key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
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
