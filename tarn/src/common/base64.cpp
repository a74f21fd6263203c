/*
 * Encodes bytes as padded standard base64 and decodes it back strictly, using a 64-letter alphabet
 * and a reverse lookup table built at compile time. Encoding packs each three bytes into 24 bits
 * and writes four 6-bit letters, then finishes a one- or two-byte tail with '=' padding. Decoding
 * walks four-letter groups and rejects any input that is not in canonical form.
 */
#include "common/base64.hpp"

#include <array>

namespace tarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit digit, or to -1 for bytes outside the alphabet, so decoding
// rejects '=', blanks and URL-safe letters with one lookup.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
    std::string out;
    // Every started group of three bytes gives four letters: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // With one byte left, its 8 bits fill the first letter and two bits of the second, so two '='
    // follow. With two bytes left, three letters are used and one '=' follows.
    if (i + 1 == in.size()) {
        std::uint32_t v = in[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=') {
                // Padding only in the last quantum, only in its last two places, and nothing after it.
                if (!last || k < 2) return std::nullopt;
                ++pad;
                // A '=' still shifts in six zero bits, so the byte extraction below lines up as it
                // does for a full group.
                v <<= 6;
                continue;
            }
            if (pad > 0) return std::nullopt;
            const int d = kTable[c];
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Without padding the 24 bits give three bytes; one '=' leaves 18 data bits, which give
        // two bytes, and two '=' leave 12 bits, which give one byte.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
        // Canonical form: the bits that padding leaves unused must be zero.
        if (pad == 1 && (v & 0xff) != 0) return std::nullopt;
        if (pad == 2 && (v & 0xffff) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace tarn
