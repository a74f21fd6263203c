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

// The line's layout and colours.
enum class LinkStyle : std::uint8_t {
    Plain,               // LOG_NO_COLOR
    Coloured,            // the coloured layout with its colour codes
    ColouredLayoutOnly,  // the coloured layout without codes: the terminal conventions leave colour out
};

// The line's text. Plain:
//   [status] [network] [inbound tag] [outbound tag] [connect time] [link time] [result] destination
// Coloured, with network and inbound tag swapped:
//   [status] [inbound tag] [network] [outbound tag] [connect time] [link time] [result] destination
// where status is blue for "OK" and red otherwise, the network blue for tcp and yellow for udp, the
// outbound tag in its handler's colour, and the result bright black when it contains "byte", bright
// green for "kb", bright yellow for "mb", red for "gb", "tb" or "pb", cyan otherwise. A time is "153ms",
// or "failed" when absent.
std::string format_link_line(LinkStyle style, std::string_view status, const Session& sess,
                             std::string_view outbound_tag, TermColor color, std::optional<std::uint64_t> connect_ms,
                             std::optional<std::uint64_t> link_ms, std::string_view result);

// The style of this process: Plain under LOG_NO_COLOR; otherwise the coloured layout, with its codes
// when the terminal conventions (term_colors_wanted, read once at the first call) allow them.
LinkStyle link_style();

// Writes the line at info level in the style of link_style(); nothing (and no formatting) when info
// lines are filtered out. status is "OK" or "Err"; result is format_byte_count of the bytes both ways, or
// the error text.
void log_link(std::string_view status, const Session& sess, std::string_view outbound_tag, TermColor color,
              std::optional<std::uint64_t> connect_ms, std::optional<std::uint64_t> link_ms, std::string result);

}  // namespace tarn::app::dispatcher
