#pragma once

#include <optional>
#include <string>
#include <string_view>

// The process environment, reached only through these functions: every read and write of the core
// takes one process-wide read-write lock (reads share it, a set takes it alone), since the C library's
// environment functions are not safe against a concurrent set.
namespace tarn::option {

// The variable's value, or none when it is absent or its name holds '=' or NUL.
std::optional<std::string> env_get(std::string_view name);
// Sets (overwrites) a variable; false when the name is empty or holds '=' or NUL, or the value holds NUL.
bool env_set(std::string_view name, std::string_view value);
bool env_unset(std::string_view name);

}  // namespace tarn::option
