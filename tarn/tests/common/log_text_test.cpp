#include "common/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

using namespace std::string_literals;

TEST(LogText, EscapesWhatCouldBreakOrRewriteALine) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain.test:443", "plain.test:443"},
        {"", ""},
        {"a\nb", "a\\x0ab"},
        {"a\r\n[INFO] x", "a\\x0d\\x0a[INFO] x"},
        {"nul\0cut"s, "nul\\x00cut"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"tab\tdel\x7f", "tab\\x09del\\x7f"},
        {"bücher.test", "bücher.test"},               // printable UTF-8 stays
        {"\xe4\xb8\xad.test", "\xe4\xb8\xad.test"},   // so does a CJK character
        {"next\xc2\x85line", "next\\xc2\\x85line"},   // C1 control NEL
        {"sep\xe2\x80\xa8x", "sep\\xe2\\x80\\xa8x"},  // U+2028 line separator
        {"bad\xff\xfe", "bad\\xff\\xfe"},             // not UTF-8
        {"cut\xe4\xb8", "cut\\xe4\\xb8"},             // a sequence cut short
        {"over\xc0\xaf", "over\\xc0\\xaf"},           // overlong
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"already \\x0a escaped", "already \\x0a escaped"},  // escaping twice changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(escape_log_text(c.in), c.out);
        EXPECT_EQ(escape_log_text(escape_log_text(c.in)), c.out);
        EXPECT_EQ(fmt::format("[{}]", log_text(c.in)), "[" + c.out + "]");
    }
}

}  // namespace
}  // namespace tarn
