#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarn {

using Uuid = std::array<std::uint8_t, 16>;

// RFC 4122 text: 32 hex digits, plain or hyphenated 8-4-4-4-12, the hyphenated form also in braces or
// after "urn:uuid:". Error: "parse uuid failed: " and the reason.
[[nodiscard]] std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace tarn
