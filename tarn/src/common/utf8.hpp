#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Where and why a byte string stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;           // bytes before the first bad sequence
    std::optional<std::size_t> error_len;  // length of the bad sequence; none when the input ends mid-sequence
    std::string to_string() const;         // "invalid utf-8 sequence of 1 bytes from index 3"
};

// The UTF-8 sequence at the start of `bytes` (not empty). Valid: `length` bytes form one character.
// Invalid: the first `length` bytes are the longest start that could have begun a valid sequence (at
// least the first byte), which one U+FFFD replaces; `cut` when they run to the end of `bytes`.
struct Utf8Step {
    std::size_t length = 1;
    bool valid = true;
    bool cut = false;
};
Utf8Step utf8_step(std::string_view bytes);

// Checks RFC 3629 UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) {
    return !check_utf8(bytes).has_value();
}

// The bytes as UTF-8 with every bad sequence (and a sequence cut off at the end) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarn
