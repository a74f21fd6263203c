/*
 * Checks the case-mapping helpers. ascii_lower and ascii_iequals change only ASCII letters and
 * leave every other byte as it is. unicode_upper and unicode_lower map characters one to one: a
 * character with no single-character partner is kept, and text that is not valid UTF-8 gets only
 * its ASCII letters changed.
 */
#include "common/text_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(TextCase, AsciiFoldingLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x84"), "content-type: \xC3\x84");
    EXPECT_TRUE(ascii_iequals("LocalHost", "localhost"));
    // A prefix does not match: strings of different length compare unequal even when one starts
    // with the other.
    EXPECT_FALSE(ascii_iequals("localhost", "localhos"));
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ outside ASCII
}

TEST(TextCase, UnicodeOneToOneMappings) {
    struct Case {
        const char* name;
        std::string text;
        std::string upper;
        std::string lower;
    };
    const Case cases[] = {
        {"ASCII", "Tls-1", "TLS-1", "tls-1"},
        {"Latin letters with marks", "\xC3\xA4rger \xC3\x89t\xC3\xA9", "\xC3\x84RGER \xC3\x89T\xC3\x89",
         "\xC3\xA4rger \xC3\xA9t\xC3\xA9"},
        // The long s upper-cases to S; sharp s has no one-character upper case and stays.
        {"letters without a partner of their own", "\xC5\xBF\xC3\x9F", "S\xC3\x9F", "\xC5\xBF\xC3\x9F"},
        {"Cyrillic and Greek", "\xD0\x9C\xD0\xB8\xD1\x80 \xCE\xA9\xCF\x89", "\xD0\x9C\xD0\x98\xD0\xA0 \xCE\xA9\xCE\xA9",
         "\xD0\xBC\xD0\xB8\xD1\x80 \xCF\x89\xCF\x89"},
        {"bytes that are not UTF-8: ASCII letters only", "ab\xFF\xC3\xA4", "AB\xFF\xC3\xA4", "ab\xFF\xC3\xA4"},
    };
    // Each row carries both expected results for the same input, so one table checks upper- and
    // lower-casing together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode_upper(c.text), c.upper);
        EXPECT_EQ(unicode_lower(c.text), c.lower);
    }
}

}  // namespace
}  // namespace tarn
