#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/term_color.hpp"
#include "session/session.hpp"

// The one info line the core writes for every proxied link (its traffic log), on the target
// "tarn::app::dispatcher".
namespace tarn::app::dispatcher {

// The line's text. Plain (no_color):
//   [status] [network] [inbound tag] [outbound tag] [connect time] [link time] [result] destination
// Coloured, with network and inbound tag swapped:
//   [status] [inbound tag] [network] [outbound tag] [connect time] [link time] [result] destination
// where status is blue for "OK" and red otherwise, the network blue for tcp and yellow for udp, the
// outbound tag in its handler's colour, and the result bright black when it contains "byte", bright
// green for "kb", bright yellow for "mb", red for "gb", "tb" or "pb", cyan otherwise. A time is "153ms",
// or "failed" when absent.
std::string format_link_line(bool no_color, std::string_view status, const Session& sess, std::string_view outbound_tag,
                             TermColor color, std::optional<std::uint64_t> connect_ms,
                             std::optional<std::uint64_t> link_ms, std::string_view result);

// Writes the line at info level in the layout LOG_NO_COLOR chooses; nothing (and no formatting) when
// info lines are filtered out. status is "OK" or "Err"; result is format_byte_count of the bytes both
// ways, or the error text.
void log_link(std::string_view status, const Session& sess, std::string_view outbound_tag, TermColor color,
              std::optional<std::uint64_t> connect_ms, std::optional<std::uint64_t> link_ms, std::string result);

}  // namespace tarn::app::dispatcher
