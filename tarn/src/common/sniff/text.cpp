#include "common/sniff/text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace tarn::sniff {

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of `len` bytes at p (valid UTF-8 assumed; anything else is not white space).
char32_t decode(const unsigned char* p, std::size_t len) {
    switch (len) {
        case 1: return p[0];
        case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        case 4: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        default: return 0xFFFD;
    }
}

std::size_t lead_len(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    auto bytes = [&]() { return reinterpret_cast<const unsigned char*>(s.data()); };
    while (!s.empty()) {
        std::size_t len = lead_len(bytes()[0]);
        if (len == 0 || len > s.size() || !is_space(decode(bytes(), len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Step back over continuation bytes to the last code point's first byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (bytes()[start] & 0xC0) == 0x80) --start;
        std::size_t len = s.size() - start;
        if (lead_len(bytes()[start]) != len || !is_space(decode(bytes() + start, len))) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace tarn::sniff
