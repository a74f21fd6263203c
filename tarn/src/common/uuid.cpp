/*
 * Parses UUID text into 16 bytes. A case-insensitive "urn:uuid:" prefix or surrounding braces is
 * stripped first, and either one then requires the 36-character hyphenated form. Hyphens must sit
 * at 8, 13, 18 and 23, and the hex digits are packed two per byte, high nibble first.
 */
#include "common/uuid.hpp"

#include "common/text_case.hpp"

namespace tarn {

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    const auto fail = [&](std::string_view why) { return std::unexpected("parse uuid failed: " + std::string(why)); };
    std::string_view s = text;
    bool hyphenated = false;
    if (s.size() >= 9 && ascii_iequals(s.substr(0, 9), "urn:uuid:")) {
        s.remove_prefix(9);
        hyphenated = true;
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, s.size() - 2);
        hyphenated = true;
    }
    if (s.size() == 36) {
        for (std::size_t pos : {8u, 13u, 18u, 23u}) {
            if (s[pos] != '-') return fail("invalid group separator");
        }
    } else if (s.size() != 32 || hyphenated) {
        return fail("invalid length " + std::to_string(text.size()));
    }
    Uuid out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
        const int v = hex_digit_value(s[i]);
        if (v < 0) return fail("invalid character");
        // n counts digits only, so hyphens are skipped; digits "a" then "5" give byte 0x0a, then
        // 0xa5.
        out[n / 2] = static_cast<std::uint8_t>((out[n / 2] << 4) | v);
        ++n;
    }
    return out;
}

}  // namespace tarn
