#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Standard base64 (RFC 4648 section 4) with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: only the alphabet, the length a multiple of 4, at most two '=' and only at the end,
// unused bits zero. Anything else (blanks, line feeds, URL-safe letters) gives none.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tarn
