#pragma once

#include <string_view>

namespace tarn::host {

// The service's own diagnostic line on standard error: local time with milliseconds, the program name,
// process and thread id, then the text (the form of the platform log the front end reads).
void ns_log(std::string_view text);

}  // namespace tarn::host
