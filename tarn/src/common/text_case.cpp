/*
 * Changes the case of text either by ASCII rules or by the C.UTF-8 locale's wide-character tables.
 * unicode_case walks UTF-8 text and keeps ASCII bytes on the ASCII path. It decodes every other
 * character, maps it through the shared ctype facet and re-encodes it. The facet is looked up once
 * per process. Without it, or for text that fails the UTF-8 check, only ASCII letters change.
 */
#include "common/text_case.hpp"

#include <exception>
#include <locale>
#include <utility>

#include "common/utf8.hpp"

namespace tarn {

namespace {

constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// One UTF-8 sequence starting at s[i] (the caller has checked that the text is UTF-8): its code point
// and length.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    if (c < 0xe0) return {static_cast<char32_t>(((c & 0x1f) << 6) | (b(1) & 0x3f)), 2};
    if (c < 0xf0) return {static_cast<char32_t>(((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f)), 3};
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f)),
            4};
}

void encode_utf8(std::string& out, char32_t cp) {
    // U+00E9 takes the second branch: 0xC0|0x03 and 0x80|0x29 give the bytes C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The Unicode character tables of the C.UTF-8 locale, independent of the process's own locale;
// none when the system lacks that locale.
const std::ctype<wchar_t>* unicode_ctype() {
    // The function-local static is initialised once, and thread-safely. So the locale lookup and
    // its possible exception happen only on the first call.
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            // The locale must outlive the facet pointer handed out, so it is a static too. A
            // missing locale throws std::runtime_error, which is caught below.
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return facet;
}

template <bool Upper>
std::string unicode_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The UTF-8 check covers the whole text once, so a single bad byte sends every character down
    // the ASCII path.
    const auto* ctype = is_utf8(text) ? unicode_ctype() : nullptr;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // ASCII bytes never consult the facet, so their mapping does not depend on the locale's
        // tables.
        if (static_cast<unsigned char>(c) < 0x80 || ctype == nullptr) {
            out += Upper ? ascii_upper(c) : ascii_lower(c);
            ++i;
            continue;
        }
        auto [cp, len] = decode_utf8(text, i);
        i += len;
        const wchar_t wc = static_cast<wchar_t>(cp);
        const wchar_t mapped = Upper ? ctype->toupper(wc) : ctype->tolower(wc);
        // A mapping into ASCII (the Kelvin sign to "k") is kept: it is one character for one.
        if (mapped > 0 && static_cast<char32_t>(mapped) <= 0x10ffff &&
            !(static_cast<char32_t>(mapped) >= 0xd800 && static_cast<char32_t>(mapped) <= 0xdfff)) {
            cp = static_cast<char32_t>(mapped);
        }
        encode_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Calls the constexpr char overload from the header byte by byte, so non-ASCII bytes pass
    // through unchanged.
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    // Texts of different byte lengths can never match, since folding maps each byte to one byte.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string unicode_upper(std::string_view s) {
    return unicode_case<true>(s);
}

std::string unicode_lower(std::string_view s) {
    return unicode_case<false>(s);
}

}  // namespace tarn
