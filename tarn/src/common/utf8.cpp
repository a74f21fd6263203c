/*
 * Validates UTF-8 by the well-formed byte ranges of the Unicode standard. utf8_step measures one
 * sequence from its lead byte, and check_utf8 walks a text with it to the first error. utf8_lossy
 * repeats that check to replace each error with U+FFFD.
 */
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace tarn {

std::string Utf8Error::to_string() const {
    if (error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

Utf8Step utf8_step(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // This reads bytes[0], so the text must not be empty.
    const unsigned char c = p[0];
    if (c < 0x80) return {1, true, false};
    std::size_t need;
    // The second byte's range shuts out overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        // C0, C1, F5 and above, and a stray continuation byte each count as one invalid byte.
        return {1, false, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside the sequence: it is cut, with the whole rest as its length, as with
        // a lone "\xE2\x82".
        if (k >= n) return {n, false, true};
        const unsigned char b = p[k];
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // A bad byte at position k makes the k bytes before it the invalid sequence. So "\xE2\x28"
        // is one bad byte, and '(' is read afresh.
        if (b < l || b > h) return {k, false, false};
    }
    return {need + 1, true, false};
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(s.substr(i));
        if (!step.valid) {
            // A cut sequence has no error length, which utf8_lossy reads as an incomplete end.
            if (step.cut) return Utf8Error{i, std::nullopt};
            return Utf8Error{i, step.length};
        }
        i += step.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto bad = check_utf8(bytes);
        if (!bad) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, bad->valid_up_to));
        out.append("\xEF\xBF\xBD");  // U+FFFD
        // "a\xFFb" gives "a", U+FFFD, then "b". A cut sequence consumes the rest of the text under
        // one U+FFFD.
        bytes.remove_prefix(bad->error_len ? bad->valid_up_to + *bad->error_len : bytes.size());
    }
    return out;
}

}  // namespace tarn
