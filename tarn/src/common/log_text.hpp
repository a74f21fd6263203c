#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

// Text that came from the network (a destination name, a sniffed host, an HTTP attribute, a peer's
// error text) on its way into a log line. Such text may hold a line feed that would start a forged
// line, a carriage return or an escape sequence that rewrites the terminal, a NUL that cuts the line
// short: each control character (C0, DEL, C1), line or paragraph separator and byte that is not part of
// valid UTF-8 is written as \xNN (one per byte). Everything else, printable UTF-8 included, is kept.
namespace tarn {

// Appends the escaped form of `text` to `out`.
void append_log_text(std::string& out, std::string_view text);

// The escaped form of `text`.
std::string escape_log_text(std::string_view text);

// A format argument that is escaped when the line is formatted, and only then:
//   lg.debug("sniffed http domain {}", log_text(host));
struct LogText {
    std::string_view text;
};
inline LogText log_text(std::string_view text) {
    return LogText{text};
}

}  // namespace tarn

template <>
struct fmt::formatter<tarn::LogText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tarn::LogText& t, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(tarn::escape_log_text(t.text), ctx);
    }
};
