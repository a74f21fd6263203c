#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::host {

// The key words of the command line; each is followed by its value, anywhere in the argument list.
enum class ArgumentKeys { port, main_pid };

// "port" or "main_pid".
std::string_view key_word(ArgumentKeys key);

// The argument right after the first one equal to the key word (whole argument, case-sensitive);
// none when the key word is absent or is the last argument.
std::optional<std::string> argument_value(std::span<const std::string> args, ArgumentKeys key);

// Where the control interface listens and whose process it lives for.
struct ServerConfiguration {
    std::string hostname;    // always "localhost"
    std::uint16_t port = 0;  // 1..65535
    pid_t main_pid = 0;      // the front end's process id, > 0
};

// Reads the command line (args[0] is the executable path). `port` is read first: an optional '+' or '-'
// and decimal digits, in 1..65535; `main_pid` is a positive decimal integer. The error is the text to
// print before ending: "缺少参数: <key>" when a key or its value is absent, "无效参数: <key>" when the
// value does not fit.
[[nodiscard]] std::expected<ServerConfiguration, std::string> server_configuration(std::span<const std::string> args);

}  // namespace tarn::host
