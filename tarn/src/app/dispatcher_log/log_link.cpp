/*
 * Builds and writes the single info line logged for each proxied link. log_link fetches the
 * logger, picks a style through link_style and passes everything to format_link_line.
 * format_link_line lays out bracketed fields in plain or coloured order, and inserts colour codes
 * only for LinkStyle::Coloured. ColouredLayoutOnly therefore keeps the coloured field order as
 * bare text.
 */
#include "app/dispatcher_log/log_link.hpp"

#include <unistd.h>

#include "common/log_text.hpp"
#include "log/log.hpp"
#include "option/env.hpp"
#include "option/option.hpp"

namespace tarn::app::dispatcher {

namespace {

using Named = TermColor::Named;

// For example, 153 becomes "153ms", and a missing value (the step never finished) becomes
// "failed".
void append_time(std::string& out, std::optional<std::uint64_t> ms) {
    if (ms) {
        out += std::to_string(*ms);
        out += "ms";
    } else {
        out += "failed";
    }
}

// The first matching word wins, so a result containing both "byte" and "mb" is bright black. A
// result with none of these words, such as most error texts, falls through to cyan.
TermColor result_color(std::string_view result) {
    auto has = [&](std::string_view w) { return result.find(w) != std::string_view::npos; };
    if (has("byte")) return Named::BrightBlack;
    if (has("kb")) return Named::BrightGreen;
    if (has("mb")) return Named::BrightYellow;
    if (has("gb") || has("tb") || has("pb")) return Named::Red;
    return Named::Cyan;
}

}  // namespace

std::string format_link_line(LinkStyle style, std::string_view status, const Session& sess,
                             std::string_view outbound_tag, TermColor color, std::optional<std::uint64_t> connect_ms,
                             std::optional<std::uint64_t> link_ms, std::string_view result) {
    const std::string_view network = to_string(sess.network);
    std::string out;
    // The constant covers the brackets, separators and both times; if it is too small, the string
    // only has to grow.
    out.reserve(96 + sess.inbound_tag.size() + outbound_tag.size() + result.size());
    // ColouredLayoutOnly follows the coloured branches below, but field then appends bare text.
    const bool paint = style == LinkStyle::Coloured;
    const auto field = [&](std::string_view text, TermColor c) {
        if (paint) {
            paint_into(out, text, c);
        } else {
            out += text;
        }
    };
    out += '[';
    if (style == LinkStyle::Plain) {
        out += status;
        out += "] [";
        out += network;
        out += "] [";
        out += sess.inbound_tag;
        out += "] [";
        out += outbound_tag;
    } else {
        field(status, status == "OK" ? Named::Blue : Named::Red);
        out += "] [";
        out += sess.inbound_tag;
        out += "] [";
        field(network, sess.network == Network::Tcp ? Named::Blue : Named::Yellow);
        out += "] [";
        field(outbound_tag, color);
    }
    out += "] [";
    append_time(out, connect_ms);
    out += "] [";
    append_time(out, link_ms);
    out += "] [";
    // An error text may quote what a peer sent.
    if (paint) {
        // The text is escaped before it is painted, so the colour codes added around it are left
        // unescaped.
        paint_into(out, escape_log_text(result), result_color(result));
    } else {
        append_log_text(out, result);
    }
    out += "] ";
    out += sess.destination.to_string();
    return out;
}

LinkStyle link_style() {
    // This is checked on every call, before the cached terminal decision, so the static below is
    // computed only at the first call that gets past it.
    if (option::LOG_NO_COLOR()) return LinkStyle::Plain;
    static const bool paint = term_colors_wanted(option::env_get("CLICOLOR_FORCE"), option::env_get("NO_COLOR"),
                                                 option::env_get("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
    return paint ? LinkStyle::Coloured : LinkStyle::ColouredLayoutOnly;
}

void log_link(std::string_view status, const Session& sess, std::string_view outbound_tag, TermColor color,
              std::optional<std::uint64_t> connect_ms, std::optional<std::uint64_t> link_ms, std::string result) {
    // The logger is looked up once and kept by reference for all later lines.
    static auto& lg = log::get("tarn::app::dispatcher");
    if (!lg.should_log(spdlog::level::info)) return;
    const std::string line =
        format_link_line(link_style(), status, sess, outbound_tag, color, connect_ms, link_ms, result);
    lg.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace tarn::app::dispatcher
