#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// A terminal foreground colour: one of the sixteen named colours or a 24-bit colour (four bytes).
class TermColor {
public:
    enum class Named : std::uint8_t {
        Black,
        Red,
        Green,
        Yellow,
        Blue,
        Magenta,
        Cyan,
        White,
        BrightBlack,
        BrightRed,
        BrightGreen,
        BrightYellow,
        BrightBlue,
        BrightMagenta,
        BrightCyan,
        BrightWhite,
    };

    constexpr TermColor(Named n) : named_(n) {}  // NOLINT: a named colour is a colour
    static constexpr TermColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return TermColor(r, g, b); }

    // The select-graphic-rendition parameters: "31", "92", or "38;2;r;g;b".
    std::string sgr() const;

    bool operator==(const TermColor&) const = default;

private:
    constexpr TermColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) : truecolor_(true), r_(r), g_(g), b_(b) {}

    bool truecolor_ = false;
    Named named_ = Named::White;
    std::uint8_t r_ = 0, g_ = 0, b_ = 0;
};

// Whether colour codes go out by the common terminal conventions, given the values of CLICOLOR_FORCE,
// NO_COLOR and CLICOLOR (none: absent) and whether standard output is a terminal: CLICOLOR_FORCE present
// and not "0" forces colour; otherwise NO_COLOR present turns it off; otherwise colour is used when
// CLICOLOR is absent or not "0" and standard output is a terminal.
bool term_colors_wanted(const std::optional<std::string>& clicolor_force, const std::optional<std::string>& no_color,
                        const std::optional<std::string>& clicolor, bool stdout_is_terminal);

// text between ESC "[" sgr "m" and the reset ESC "[0m".
std::string paint(std::string_view text, TermColor color);
void paint_into(std::string& out, std::string_view text, TermColor color);

}  // namespace tarn
