#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

// Text helpers of the sniffers: bytes from a client become text the way a lenient decoder reads them.
namespace tarn::sniff {

// The bytes as UTF-8, each invalid sequence (and an incomplete one at the end) replaced by U+FFFD.
using ::tarn::utf8_lossy;

// s without Unicode white space (the White_Space property) at either end; s must be UTF-8.
std::string_view trim_space(std::string_view s);

}  // namespace tarn::sniff
