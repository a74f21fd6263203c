/*
 * Checks the Base64 codec: the RFC strings round-trip exactly, and the decoder refuses any input
 * that is not canonical, padded, standard-alphabet text.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Base64, RoundTripsRfcVectors) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(base64_encode(bytes), c.encoded);
        auto d = base64_decode(c.encoded);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(*d, bytes);
    }
}

TEST(Base64, StrictDecodingRefuses) {
    // Refused are missing or surplus padding, whitespace anywhere, padding before more data, the
    // URL-safe alphabet, and "Zh==" and "Zm9=", whose last character leaves unused bits set.
    for (const char* bad : {"Zg=", "Zg", "Zm9v\n", " Zm9v", "Zm 9v", "Zg==Zm9v", "Z===", "Zm=v", "Zh==", "Zm9=",
                            "Zm9v-_==", "====", "Zg==\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad).has_value());
    }
}

}  // namespace
}  // namespace tarn
