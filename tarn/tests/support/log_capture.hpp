#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config.pb.h"
#include "log/log.hpp"
#include "support/test_support.hpp"

// The core's log of one test process, written at trace level into a file of the test and read back.
// Logging is set up once per process: the first call does it, later calls reuse it. Link tarn_log.
namespace tarn::test {

class LogCapture {
public:
    // The process's capture; set up at trace level (plain lines, no colour) on first use. Its folder is
    // removed when the process exits.
    static LogCapture& get() {
        static LogCapture c;
        return c;
    }

    // Whether the set-up took (false when something else set logging up first).
    bool active() const { return active_; }

    const std::string& path() const { return path_; }

    // Everything logged so far.
    std::string text() const { return read_file(path_); }
    // Where the log ends now; text_since(mark()) later gives only what came after.
    std::size_t mark() const { return text().size(); }
    std::string text_since(std::size_t mark) const {
        auto t = text();
        return mark <= t.size() ? t.substr(mark) : std::string();
    }

private:
    LogCapture() : path_(dir_.file("test.log")) {
        config::Log cfg;
        cfg.set_level(config::Log_Level_TRACE);
        cfg.set_output(config::Log_Output_FILE);
        cfg.set_output_file(path_);
        log::LogOptions opts;
        opts.no_color = true;
        active_ = log::log_setup(cfg, opts).has_value();
    }

    TempDir dir_;
    std::string path_;
    bool active_ = false;
};

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// How many times `needle` (not empty) occurs in `haystack`, without overlaps.
inline std::size_t occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace tarn::test
