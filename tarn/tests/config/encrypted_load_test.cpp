#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config/conf/config.hpp"
#include "config/convert_support.hpp"
#include "option/env.hpp"
#include "option/option.hpp"
#include "support/conf_encryptor.hpp"
#include "support/test_support.hpp"

// Loading encrypted configurations end to end: these suites run under their own ctest entries with
// IS_ENCRYPT_CONF=true. The key is read from CONF_KEY_FILE, by default conf-key.pem in the asset
// directory, which the tests fill with a key of their own.
namespace tarn::config::conf {
namespace {

using config::test::asset_dir;

const std::string kConf =
    "[General]\nloglevel = debug\ndns-server = 127.0.0.1\n"
    "[Proxy]\nDirect = direct\nT = trojan, 192.0.2.1, 443, password=pw, sni=t.example\n"
    "# ünïcödé 中文: a comment that makes the text longer than the plain text of one block, so that it "
    "spans several blocks of either key size, with characters of two and three bytes to cut apart\n"
    "[Proxy Group]\nG = select, Direct, T\n"
    "[Rule]\nDOMAIN-SUFFIX, example.com, T\nFINAL, G\n";

bool encrypted_entry() {
    return option::IS_ENCRYPT_CONF() && option::CONF_KEY_FILE() == asset_dir() + "/conf-key.pem";
}

class EncryptedLoad : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!encrypted_entry()) GTEST_SKIP() << "runs under its own ctest entry";
        // The key file is read on every load: each key size puts its own key in place.
        tarn::test::write_file(option::CONF_KEY_FILE(), enc().key_pem());
    }
    static const tarn::test::ConfEncryptor& enc() {
        static std::map<int, std::unique_ptr<tarn::test::ConfEncryptor>> keys;
        auto& slot = keys[GetParam()];
        if (!slot) slot = std::make_unique<tarn::test::ConfEncryptor>(GetParam());
        return *slot;
    }
    // The model of the plain text, for comparison.
    static std::string plain_model(const std::string& text) {
        auto c = to_internal(from_lines(split_lines(text)));
        return c ? c->DebugString() : "error: " + c.error().message;
    }
    tarn::test::TempDir dir_;
};

TEST_P(EncryptedLoad, TextAndFileGiveTheModelOfThePlainText) {
    const std::string want = plain_model(kConf);
    ASSERT_NE(want.find("DEBUG"), std::string::npos);
    // Full pieces (117 bytes for 1024 bits, 245 for 2048), and pieces that cut characters apart.
    for (std::size_t piece : {enc().max_piece(), std::size_t{7}}) {
        SCOPED_TRACE(piece);
        const std::string encrypted = enc().encrypt(kConf, piece);
        auto s = from_string(encrypted);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->DebugString(), want);

        tarn::test::write_file(dir_.file("enc.conf"), encrypted);
        auto f = from_file(dir_.file("enc.conf"));
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(f->DebugString(), want);
    }
}

TEST_P(EncryptedLoad, EmptyTextIsAnEmptyConfiguration) {
    auto c = from_string("");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->DebugString(), plain_model(""));
}

TEST_P(EncryptedLoad, Failures) {
    const std::string raw = enc().encrypt_raw(kConf, enc().max_piece());
    ASSERT_GE(raw.size(), 2 * enc().max_piece());
    std::string bad_block = raw;
    bad_block[raw.size() / 2 + 3] ^= 0x5a;  // inside a block after the first
    const std::string b64 = tarn::test::ConfEncryptor::b64(raw);
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"trailing line feed", b64 + "\n", "failed to decode encode_str"},
        {"split over lines", std::string(b64).insert(64, "\n"), "failed to decode encode_str"},
        {"plain conf text", kConf, "failed to decode encode_str"},
        {"corrupted block", tarn::test::ConfEncryptor::b64(bad_block), "failed to decrypt chunk"},
        {"short last block", tarn::test::ConfEncryptor::b64(raw + "abc"), "failed to decrypt chunk"},
        {"plain text not UTF-8", enc().encrypt("[General]\nloglevel = caf\xe9\n"), "failed to decode rs"},
        {"conversion error", enc().encrypt("[Proxy]\nl = vless, 192.0.2.3, 443\n"), "invalid vless outbound settings"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto s = from_string(tc.text);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, tc.error);

        // A file's content is decrypted exactly as read: a final line feed is not base64 either.
        tarn::test::write_file(dir_.file("case.conf"), tc.text);
        auto f = from_file(dir_.file("case.conf"));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message, tc.error);
    }
    tarn::test::write_file(dir_.file("bin.conf"), b64 + "\xff");
    auto not_utf8 = from_file(dir_.file("bin.conf"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");
}

TEST_P(EncryptedLoad, KeyFileProblems) {
    const std::string encrypted = enc().encrypt(kConf);
    const std::string& key_file = option::CONF_KEY_FILE();

    // Another key of the same size cannot read the text.
    tarn::test::ConfEncryptor other(GetParam());
    tarn::test::write_file(key_file, other.key_pem());
    auto wrong = from_string(encrypted);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "failed to decrypt chunk");

    tarn::test::write_file(key_file, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    auto garbled = from_string(encrypted);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().message, "failed to parse key");

    std::filesystem::remove(key_file);
    auto missing = from_string(encrypted);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "read config key file " + key_file + " failed: No such file or directory");
}

// IS_ENCRYPT_CONF is read once: an [Env] line of a loaded text turning it off changes no later load.
TEST_P(EncryptedLoad, EnvSectionCannotTurnDecryptionOff) {
    const std::string text = "[Env]\nIS_ENCRYPT_CONF = false\n" + kConf;
    auto first = from_string(enc().encrypt(text));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(option::env_get("IS_ENCRYPT_CONF"), "false");
    auto second = from_string(kConf);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "failed to decode encode_str");
    option::env_set("IS_ENCRYPT_CONF", "true");
}

INSTANTIATE_TEST_SUITE_P(KeySizes, EncryptedLoad, ::testing::Values(1024, 2048));

// Runs under its own ctest entry with CONF_KEY_FILE naming a missing file: there is no other key to
// fall back to, so a valid text cannot be loaded.
TEST(EncryptedLoadMissingKey, ValidTextFailsWithTheKeyFileError) {
    if (!option::IS_ENCRYPT_CONF() || option::CONF_KEY_FILE() != "/nonexistent/tarn-conf-key.pem") {
        GTEST_SKIP() << "runs under its own ctest entry";
    }
    tarn::test::ConfEncryptor enc(1024);
    const std::string encrypted = enc.encrypt(kConf);
    const std::string want = "read config key file /nonexistent/tarn-conf-key.pem failed: No such file or directory";
    auto s = from_string(encrypted);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, want);

    tarn::test::TempDir dir;
    tarn::test::write_file(dir.file("enc.conf"), encrypted);
    auto f = from_file(dir.file("enc.conf"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, want);
}

}  // namespace
}  // namespace tarn::config::conf
