/*
 * Builds ANSI colour escape sequences for a TermColor and decides from environment values whether
 * to emit them.
 */
#include "common/term_color.hpp"

namespace tarn {

std::string TermColor::sgr() const {
    if (truecolor_) {
        return "38;2;" + std::to_string(r_) + ";" + std::to_string(g_) + ";" + std::to_string(b_);
    }
    // Named colours 0 to 7 map to 30 to 37, and 8 to 15 map to 90 to 97: Red (1) gives "31" and
    // BrightGreen (10) gives "92".
    const int n = static_cast<int>(named_);
    return std::to_string(n < 8 ? 30 + n : 90 + (n - 8));
}

void paint_into(std::string& out, std::string_view text, TermColor color) {
    out += "\x1b[";
    out += color.sgr();
    out += 'm';
    out += text;
    out += "\x1b[0m";
}

bool term_colors_wanted(const std::optional<std::string>& clicolor_force, const std::optional<std::string>& no_color,
                        const std::optional<std::string>& clicolor, bool stdout_is_terminal) {
    // CLICOLOR_FORCE wins over NO_COLOR, even when both are set.
    if (clicolor_force && *clicolor_force != "0") return true;
    if (no_color) return false;
    return (!clicolor || *clicolor != "0") && stdout_is_terminal;
}

std::string paint(std::string_view text, TermColor color) {
    std::string out;
    paint_into(out, text, color);
    return out;
}

}  // namespace tarn
