/*
 * Escapes text for a log line one unit at a time. Printable ASCII and well-formed UTF-8 are kept,
 * except sequences that encode a C1 control or U+2028/U+2029. Every other byte becomes \xNN.
 */
#include "common/log_text.hpp"

#include <cstdint>

namespace tarn {
namespace {

// High nibble first: 0x1b becomes "\x1b".
void append_hex(std::string& out, std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
}

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(std::uint8_t b) {
    return (b & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF) at the start of `s`, or 0 when there is none; its code point in `cp`.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
    // The caller guarantees `s` is non-empty. Lead bytes 0xc0 and 0xc1 are left out because they
    // could only start overlong two-byte forms.
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text yields 0, so its first byte is escaped alone.
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (!is_continuation(b)) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // E0 80 80 gives 0, below 0x800, so it is overlong. ED A0 80 gives 0xD800, a surrogate. F4 90
    // 80 80 gives 0x110000. All three are rejected.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// U+0080 to U+009F arrive as C2 80 to C2 9F.
bool breaks_lines(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

void append_log_text(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7f) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        char32_t cp = 0;
        // Bytes below 0x80 that reach here are C0 controls or DEL; len stays 0, so they are
        // escaped.
        const std::size_t len = b >= 0x80 ? utf8_sequence(text.substr(i), cp) : 0;
        if (len == 0 || breaks_lines(cp)) {
            // An invalid sequence escapes only its first byte. The bytes after it are checked
            // again, so valid text that follows a stray lead byte is kept.
            const std::size_t n = len == 0 ? 1 : len;
            // A separator is escaped byte by byte: U+2028 becomes \xe2\x80\xa8.
            for (std::size_t k = 0; k < n; ++k) append_hex(out, static_cast<std::uint8_t>(text[i + k]));
            i += n;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    // The input size is a lower bound, since escaping only ever grows the text.
    out.reserve(text.size());
    append_log_text(out, text);
    return out;
}

}  // namespace tarn
