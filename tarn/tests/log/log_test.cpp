/*
 * Checks the log line format, the console writer that splits written text into lines, and the
 * process-wide logger set-up. The format tests compare format_line output for a fixed local time,
 * plain and coloured. The writer test feeds a chunk with a partial line and then one with an
 * embedded NUL. The set-up test installs file output once, then drives level changes and a second
 * set-up against that one installed dispatcher, and finally parses the log file to see which
 * messages got through.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <vector>

#include "log/console_writer.hpp"
#include "support/test_support.hpp"

namespace tarn::log {
namespace {

using spdlog::level::level_enum;

// Builds 2024-01-31 08:05:09 as local time through mktime, with tm_isdst = -1 so the library
// decides daylight saving; the tests expect format_line to print back the same wall-clock text.
std::chrono::system_clock::time_point fixed_time() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogFormat, PlainAndColoured) {
    EXPECT_EQ(format_line(level_enum::info, "message text", fixed_time(), true),
              "[2024-01-31 08:05:09][INFO] message text");
    EXPECT_EQ(format_line(level_enum::err, "x", fixed_time(), true), "[2024-01-31 08:05:09][ERROR] x");
    // In coloured form the level's code wraps the whole line, and the level word gets its own
    // reset followed by the line colour again; e.g. err with code 31 yields the code, the time in
    // brackets, the code again, ERROR, a reset, the code once more, then "] m" and a final reset.
    struct Case {
        level_enum level;
        const char* code;
        const char* text;
    } cases[] = {{level_enum::err, "31", "ERROR"},   {level_enum::warn, "33", "WARN"},
                 {level_enum::info, "37", "INFO"},   {level_enum::debug, "37", "DEBUG"},
                 {level_enum::trace, "90", "TRACE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string col = std::string("\x1b[") + c.code + "m";
        EXPECT_EQ(format_line(c.level, "m", fixed_time(), false),
                  col + "[2024-01-31 08:05:09][" + col + c.text + "\x1b[0m" + col + "] m\x1b[0m");
    }
}

TEST(LogConsoleWriter, SplitsLinesAndDropsNul) {
    std::vector<std::string> got;
    ConsoleWriter w([&](std::string_view l) { got.emplace_back(l); });
    // A trailing fragment without a newline ("thr") is held back rather than emitted, yet write
    // still reports every byte as consumed.
    std::string a = "one\ntwo\nthr";
    EXPECT_EQ(w.write(a), a.size());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    // The explicit length 18 keeps the embedded NUL. The held "thr" joins "ee" to make "three",
    // and the whole line holding the NUL is dropped, not just the NUL itself.
    std::string b = std::string("ee\nbad\0line\nlast\n", 18);
    w.write(b);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "last"}));
}

// The dispatcher is installed once per process, so the whole life of the logger is one test.
TEST(LogSetup, FileOutputLevelsAndReload) {
    test::TempDir dir;
    const std::string path = dir.file("core.log");
    // Writing and then unlinking leaves no file at the path, so the set-up must create it and the
    // mode check below sees that creation.
    test::write_file(path, "existing line\n");
    ::unlink(path.c_str());  // created by the set-up, under a permissive mask

    // Loggers taken before set-up stay usable, but what they log before it is lost: the next
    // message is absent from the file.
    auto& core = get("tarn::app::dispatcher");
    auto& other = get("hyper::client");
    core.info("dropped before set-up");

    config::Log cfg;
    cfg.set_level(config::Log_Level_INFO);
    cfg.set_output(config::Log_Output_FILE);
    cfg.set_output_file(path);
    // With umask 0 the 0644 checked below comes from the set-up's own file mode, not from the
    // process mask.
    mode_t old = ::umask(0);
    auto r = log_setup(cfg, LogOptions{});
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error();

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644);

    // Per the expected messages, the core target passes info but not debug, hyper::client passes
    // only warn, and loggers made after set-up and the lwip target pass info.
    core.info("hello {}", 1);
    core.debug("not at info");
    other.info("other target at info");
    other.warn("other target at warn");
    get("tarn::later").info("logger made after set-up");
    get("lwip").info("stack target");

    testing::internal::CaptureStdout();
    set_log_level(config::Log_Level_TRACE);  // the cell starts at trace: nothing printed
    // At error the warn below is dropped and only the error passes; each real change prints one
    // line to stdout.
    set_log_level(config::Log_Level_ERROR);
    core.warn("quiet after reload");
    core.error("errors pass");
    set_log_level(config::Log_Level_ERROR);  // unchanged: nothing printed
    // Asking for debug does not go past the set-up's info: the debug line below is not written,
    // while the info line is.
    set_log_level(config::Log_Level_DEBUG);
    core.debug("still not more verbose than the set-up");
    core.info("info back");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "change log level to : ERROR\nchange log level to : DEBUG\n");
    core.flush();

    // A second set-up in the same process fails with this exact text, since a dispatcher is
    // already installed.
    auto second = log_setup(cfg, LogOptions{});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(),
              "apply logger config failed: attempted to set a logger after the logging system was already initialized");

    std::string content = test::read_file(path);
    std::vector<std::string> lines;
    // Splits the content on newlines; a final piece without a newline would not be collected.
    for (std::size_t s = 0, e; (e = content.find('\n', s)) != std::string::npos; s = e + 1) {
        lines.push_back(content.substr(s, e - s));
    }
    // Every line must carry an INFO, WARN or ERROR tag; group 2 captures the message text.
    const std::regex line_re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|WARN|ERROR)\] (.*))");
    std::vector<std::string> messages;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
        messages.push_back(m[2]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"hello 1", "other target at warn", "logger made after set-up",
                                                  "stack target", "errors pass", "info back"}));
}

TEST(LogSetup, NulInPathFails) {
    config::Log cfg;
    cfg.set_output(config::Log_Output_FILE);
    // The explicit length 3 keeps the NUL inside the path.
    cfg.set_output_file(std::string("a\0b", 3));
    // Whether or not a logger is installed already, a NUL path is refused first.
    auto r = log_setup(cfg, LogOptions{});
    ASSERT_FALSE(r.has_value());
}

}  // namespace
}  // namespace tarn::log
