/*
 * Drives check_utf8 over a table of byte strings. A valid string yields no error. An invalid one
 * yields an error whose valid_up_to counts the bytes before the first bad sequence: "ab\xff" gives
 * 2 and "x\xe2\x82" gives 1.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool ok;
        // Compared only when check_utf8 returns an error, so the value in the valid rows is never
        // checked.
        std::size_t valid_up_to;
    } cases[] = {
        {"", true, 0},
        {"plain ascii", true, 0},
        {"\xc3\xa9t\xc3\xa9", true, 0},           // é
        {"\xe2\x82\xac", true, 0},                // €
        {"\xf0\x9f\x98\x80", true, 0},            // emoji
        {"ab\xff", false, 2},
        {"\xc0\xaf", false, 0},                   // overlong
        {"\xed\xa0\x80", false, 0},               // surrogate
        {"\xf4\x90\x80\x80", false, 0},           // above U+10FFFF
        {"x\xe2\x82", false, 1},                  // cut short
        {"\xc3\x28", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto e = check_utf8(c.bytes);
        EXPECT_EQ(!e.has_value(), c.ok);
        if (e) {
            EXPECT_EQ(e->valid_up_to, c.valid_up_to);
        }
    }
}

}  // namespace
}  // namespace tarn
