/*
 * Tests the dispatcher's link log output in four parts. It checks how terminal colours turn into
 * SGR codes, and how environment variables and the terminal flag decide whether colour codes are
 * wanted. It checks the plain and coloured layouts of a link line, and that log_link writes
 * exactly one info line through the configured logger. Two helpers build a Session and wrap text
 * in an ANSI SGR sequence to form expected strings. Table-driven cases use SCOPED_TRACE to name
 * the failing row. The last test depends on the process-wide logger setup and on the environment
 * the binary runs in.
 */
#include "app/dispatcher_log/log_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/stat_manager/stat_manager.hpp"
#include "log/log.hpp"
#include "option/env.hpp"
#include "option/option.hpp"
#include "support/test_support.hpp"

namespace tarn::app::dispatcher {
namespace {

using Named = TermColor::Named;

// Sets only network, inbound tag and destination; every other Session field keeps its default. The
// by-value strings are moved in rather than copied again.
Session session(Network net, std::string inbound, SocksAddr dest) {
    Session s;
    s.network = net;
    s.inbound_tag = std::move(inbound);
    s.destination = std::move(dest);
    return s;
}

// Builds the expected ANSI SGR form: the start sequence with the given code, the text, then the
// reset "\x1b[0m". For example, c("34", "OK") gives "\x1b[34mOK\x1b[0m", the same shape paint
// produces in the Codes test.
std::string c(std::string_view code, std::string_view text) {
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

// Named colours map to fixed SGR foreground numbers, with the bright ones in a separate range
// (BrightBlack 90 against Black 30). rgb yields the 24-bit form "38;2;r;g;b" with the numbers in
// decimal.
TEST(TermColor, Codes) {
    EXPECT_EQ(TermColor(Named::Black).sgr(), "30");
    EXPECT_EQ(TermColor(Named::Magenta).sgr(), "35");
    EXPECT_EQ(TermColor(Named::White).sgr(), "37");
    EXPECT_EQ(TermColor(Named::BrightBlack).sgr(), "90");
    EXPECT_EQ(TermColor(Named::BrightWhite).sgr(), "97");
    EXPECT_EQ(TermColor::rgb(1, 2, 3).sgr(), "38;2;1;2;3");
    EXPECT_EQ(paint("x", Named::Green), "\x1b[32mx\x1b[0m");
}

// Each Env is nullopt when the variable is unset. The table fixes the precedence. Any
// CLICOLOR_FORCE other than "0" turns colour on, even into a file and against NO_COLOR. Otherwise
// NO_COLOR, even when empty, or CLICOLOR=0 turns it off. Failing those, only a terminal gets
// colour, so CLICOLOR=1 cannot force it into a file.
TEST(TermColor, TerminalConventions) {
    using Env = std::optional<std::string>;
    const Env none;
    struct Case {
        const char* name;
        Env force, no_color, clicolor;
        bool terminal;
        bool wanted;
    };
    const Case cases[] = {
        {"a terminal", none, none, none, true, true},
        {"a file or a pipe", none, none, none, false, false},
        {"CLICOLOR_FORCE into a file", "1", none, none, false, true},
        {"CLICOLOR_FORCE wins over NO_COLOR", "yes", "1", "0", false, true},
        {"CLICOLOR_FORCE=0 forces nothing", "0", none, none, false, false},
        {"CLICOLOR_FORCE=0 on a terminal", "0", none, none, true, true},
        {"NO_COLOR on a terminal", none, "1", none, true, false},
        {"an empty NO_COLOR counts as present", none, "", none, true, false},
        {"CLICOLOR=0 on a terminal", none, none, "0", true, false},
        {"CLICOLOR=1 on a terminal", none, none, "1", true, true},
        {"CLICOLOR=1 into a file", none, none, "1", false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(term_colors_wanted(k.force, k.no_color, k.clicolor, k.terminal), k.wanted);
    }
}

// The plain layout brackets status, network, inbound tag, outbound, connect ms, link ms and
// result, then appends the destination unbracketed. A nullopt time prints "failed", an empty tag
// gives "[]", and an IPv6 host is bracketed before its port. The colour argument does not show.
// format_byte_count(1536) gives "1.50kb", since 1536 / 1024 = 1.5.
TEST(LinkLine, PlainLayout) {
    struct Case {
        const char* name;
        std::string status;
        Session sess;
        std::optional<std::uint64_t> connect, link;
        std::string result;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"link that ended normally", "OK", session(Network::Tcp, "tun", SocksAddr::domain("example.com", 443)), 153,
         2000, format_byte_count(1536), "[OK] [tcp] [tun] [proxy] [153ms] [2000ms] [1.50kb] example.com:443"},
        {"connect failed", "Err", session(Network::Tcp, "socks", *SocksAddr::try_from("1.2.3.4", 80)), std::nullopt,
         std::nullopt, "connection refused",
         "[Err] [tcp] [socks] [proxy] [failed] [failed] [connection refused] 1.2.3.4:80"},
        {"empty inbound tag, udp, IPv6", "OK", session(Network::Udp, "", *SocksAddr::try_from("::1", 53)), 0, 5,
         "512.00byte", "[OK] [udp] [] [proxy] [0ms] [5ms] [512.00byte] [::1]:53"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(
            format_link_line(LinkStyle::Plain, k.status, k.sess, "proxy", Named::Magenta, k.connect, k.link, k.result),
            k.line);
    }
}

// The coloured layout puts the inbound tag before the network. Status OK takes code 34 and Err 31;
// tcp takes 34 and udp 33. The outbound takes the colour passed in, and times stay uncoloured.
TEST(LinkLine, ColouredLayout) {
    const auto tcp = session(Network::Tcp, "tun", SocksAddr::domain("a.test", 443));
    EXPECT_EQ(format_link_line(LinkStyle::Coloured, "OK", tcp, "proxy", Named::Magenta, 153, 2000, "1.50kb"),
              "[" + c("34", "OK") + "] [tun] [" + c("34", "tcp") + "] [" + c("35", "proxy") + "] [153ms] [2000ms] [" +
                  c("92", "1.50kb") + "] a.test:443");
    // A udp session with an Err status and an rgb outbound colour exercises the other branch of
    // each coloured field.
    const auto udp = session(Network::Udp, "tun", SocksAddr::domain("a.test", 53));
    EXPECT_EQ(format_link_line(LinkStyle::Coloured, "Err", udp, "direct", TermColor::rgb(1, 2, 3), std::nullopt,
                               std::nullopt, "boom"),
              "[" + c("31", "Err") + "] [tun] [" + c("33", "udp") + "] [" + c("38;2;1;2;3", "direct") +
                  "] [failed] [failed] [" + c("36", "boom") + "] a.test:53");
    // Without colour codes (the terminal conventions leave them out) the layout stays the coloured one.
    EXPECT_EQ(format_link_line(LinkStyle::ColouredLayoutOnly, "Err", udp, "direct", Named::Green, 3, std::nullopt,
                               "bad\nname"),
              "[Err] [tun] [udp] [direct] [3ms] [failed] [bad\\x0aname] a.test:53");
    // The result's colour follows the size unit found in its text: byte 90, kb 92, mb 93, and gb,
    // tb or pb 31. Any other text takes 36. "no kb left" still takes 92, so the unit only has to
    // appear in the text, not form a size.
    struct Case {
        const char* result;
        const char* code;
    };
    const Case results[] = {{"512.00byte", "90"}, {"1.50kb", "92"}, {"3.00mb", "93"},    {"1.00gb", "31"},
                            {"2.00tb", "31"},     {"1.00pb", "31"}, {"timed out", "36"}, {"no kb left", "92"}};
    for (const auto& r : results) {
        SCOPED_TRACE(r.result);
        // Only the bracketed, coloured result fragment is searched for, so the rest of the line
        // does not matter for this table.
        auto line = format_link_line(LinkStyle::Coloured, "OK", tcp, "p", Named::Green, 1, 1, r.result);
        EXPECT_NE(line.find("[" + c(r.code, r.result) + "]"), std::string::npos) << line;
    }
}

// The logger is set up once per process; LOG_NO_COLOR decides the layout and the terminal conventions
// whether colour codes go out (the "colored" ctest entries run this binary with LOG_NO_COLOR=false, into
// a file, with and without CLICOLOR_FORCE).
TEST(LogLink, WritesOneInfoLineOnTheDispatcherTarget) {
    // The temporary directory holds the log file the logger writes to, at INFO level and with file
    // output.
    test::TempDir dir;
    const std::string path = dir.file("links.log");
    config::Log cfg;
    cfg.set_level(config::Log_Level_INFO);
    cfg.set_output(config::Log_Output_FILE);
    cfg.set_output_file(path);
    log::LogOptions opts;
    // LOG_NO_COLOR, read from the environment, picks the layout handed to log_setup.
    opts.no_color = option::LOG_NO_COLOR();
    // log_setup must succeed before any log_link call, because the logger is process-wide.
    ASSERT_TRUE(log::log_setup(cfg, opts).has_value());

    const auto sess = session(Network::Tcp, "tun", SocksAddr::domain("example.com", 443));
    log_link("OK", sess, "proxy", Named::Magenta, 153, 2000, format_byte_count(1536));
    // Raising the level to WARN shows that log_link writes at info level: the second call must
    // leave no trace in the file.
    log::set_log_level(config::Log_Level_WARN);  // info lines are filtered out now
    log_link("OK", sess, "proxy", Named::Magenta, 1, 1, "not written");
    // Flushing the logger of the dispatcher target makes the file complete before it is read back.
    log::get("tarn::app::dispatcher").flush();

    const std::string content = test::read_file(path);
    const bool plain = option::LOG_NO_COLOR();
    // Repeats the colour decision from the same environment variables and from whether stdout is a
    // terminal. Codes go out only when the layout is not plain and the conventions agree.
    const bool codes = !plain && term_colors_wanted(option::env_get("CLICOLOR_FORCE"), option::env_get("NO_COLOR"),
                                                    option::env_get("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
    // link_style has to land in exactly one of the three outcomes computed above.
    EXPECT_EQ(link_style(), plain ? LinkStyle::Plain : codes ? LinkStyle::Coloured : LinkStyle::ColouredLayoutOnly);
    const std::string expect = format_link_line(link_style(), "OK", sess, "proxy", Named::Magenta, 153, 2000, "1.50kb");
    // (The line's level has its own colour under LOG_NO_COLOR=false, whatever the terminal.)
    EXPECT_EQ(content.find("[\x1b[34mOK\x1b[0m]") != std::string::npos, codes) << content;
    // The plain layout starts with status, network and tag, while the coloured one puts the tag
    // right after the status.
    EXPECT_NE(content.find(plain ? "[OK] [tcp] [tun]" : "] [tun] ["), std::string::npos) << content;
    // A single newline proves one line was written and the filtered call added none.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    EXPECT_NE(content.find("INFO"), std::string::npos) << content;
    EXPECT_NE(content.find(expect), std::string::npos) << content;
    EXPECT_EQ(content.find("not written"), std::string::npos);
}

}  // namespace
}  // namespace tarn::app::dispatcher
