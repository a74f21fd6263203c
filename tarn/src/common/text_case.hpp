#pragma once

#include <string>
#include <string_view>

// Case changes of texts. Protocol texts (header names, DNS names, cipher and scheme names) fold ASCII
// letters only; texts a user wrote into the configuration (rule words, country codes, attribute
// patterns) change case by the one-to-one mappings of Unicode.
namespace tarn {

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    const char l = ascii_lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// `s` with its ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are folded.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// `s` in upper or lower case by the one-to-one (simple) case mappings of Unicode: each character
// becomes one character, so "ß" stays as it is. A text that is not UTF-8 has only its ASCII letters
// changed, and so has every text when the system has no Unicode locale tables.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

}  // namespace tarn
