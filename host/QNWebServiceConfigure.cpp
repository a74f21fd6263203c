/*
 * Turns the argument list into a ServerConfiguration. Each key word is found by an exact match,
 * and the argument after it is its value. port is parsed and range-checked before main_pid, so
 * when both are bad only the port error is returned. Errors are the ready-to-print texts that
 * missing and invalid build.
 */
#include "QNWebServiceConfigure.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

namespace tarn::host {

namespace {

std::string missing(ArgumentKeys key) {
    return "缺少参数: " + std::string(key_word(key));
}
std::string invalid(ArgumentKeys key) {
    return "无效参数: " + std::string(key_word(key));
}

bool all_digits(std::string_view s) {
    // An empty string fails, so an empty value or a bare sign such as "+" is rejected.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign and decimal digits, the whole text; none when it does not fit in 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    // The sign is removed before the digit check, so "-0" parses as 0 and "+-5" is rejected.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Negative values are built by negating the magnitude, so "-9223372036854775808" is rejected
    // although it would fit in int64.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

}  // namespace

std::string_view key_word(ArgumentKeys key) {
    switch (key) {
        case ArgumentKeys::port: return "port";
        case ArgumentKeys::main_pid: return "main_pid";
    }
    // Reached only for a value outside the enumerators, and gives an empty word.
    return {};
}

std::optional<std::string> argument_value(std::span<const std::string> args, ArgumentKeys key) {
    auto word = key_word(key);
    auto it = std::find(args.begin(), args.end(), word);
    // The first match wins when a key word repeats. A value may itself be a key word: "port
    // main_pid" gives port the value "main_pid", which then fails as invalid.
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

[[nodiscard]] std::expected<ServerConfiguration, std::string> server_configuration(std::span<const std::string> args) {
    ServerConfiguration config;
    config.hostname = "localhost";

    auto port_text = argument_value(args, ArgumentKeys::port);
    if (!port_text) return std::unexpected(missing(ArgumentKeys::port));
    auto port = parse_signed(*port_text);
    // For example, "+80" gives 80, while "0", "-1" and "70000" are all invalid.
    if (!port || *port < 1 || *port > 65535) return std::unexpected(invalid(ArgumentKeys::port));
    config.port = static_cast<std::uint16_t>(*port);

    auto pid_text = argument_value(args, ArgumentKeys::main_pid);
    if (!pid_text) return std::unexpected(missing(ArgumentKeys::main_pid));
    // Only plain digits: the value names one exact process, never a pattern or a signed id
    // (kill() with 0 or a negative id would mean a whole process group).
    std::int64_t pid = 0;
    if (!all_digits(*pid_text)) return std::unexpected(invalid(ArgumentKeys::main_pid));
    auto [end, ec] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
    // from_chars reports an error on int64 overflow. The INT_MAX bound keeps the value within int
    // before the cast to pid_t.
    if (ec != std::errc{} || pid < 1 || pid > INT_MAX) return std::unexpected(invalid(ArgumentKeys::main_pid));
    config.main_pid = static_cast<pid_t>(pid);
    return config;
}

}  // namespace tarn::host
