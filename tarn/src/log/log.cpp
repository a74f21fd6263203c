/*
 * Gives every target its own spdlog logger, and all of them share one Dispatcher. get makes
 * loggers under the registry lock, at level off before set-up and afterwards at the configured
 * level or warn. log_setup opens the outputs once (a file, or stdout plus an optional system-log
 * copy), gives each a LineFormatter, installs them in the Dispatcher and re-levels the existing
 * loggers. set_log_level only moves the atomic cell, which the Dispatcher checks on every record.
 * A record must therefore pass both its logger's level, fixed at set-up, and the cell.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "log/console_writer.hpp"

namespace tarn::log {
namespace {

using spdlog::level::level_enum;

// ---- the level cell: the reload's level, checked for every record ----------------------------------
std::atomic<int> g_cell{static_cast<int>(level_enum::trace)};
// Serialises set_log_level so its compare, print and store happen as one step. The Dispatcher
// reads the cell without taking this lock.
std::mutex g_cell_write;

// ---- formatting -------------------------------------------------------------------------------------
std::string_view level_text(level_enum l) {
    // err and critical both print as ERROR. off, and any value not listed, prints as OFF.
    switch (l) {
        case level_enum::trace: return "TRACE";
        case level_enum::debug: return "DEBUG";
        case level_enum::info: return "INFO";
        case level_enum::warn: return "WARN";
        case level_enum::err:
        case level_enum::critical: return "ERROR";
        default: return "OFF";
    }
}

// Picks an ANSI colour escape for the level. err and critical share one, and info and debug fall
// to the default.
std::string_view level_color(level_enum l) {
    switch (l) {
        case level_enum::err:
        case level_enum::critical: return "\x1b[31m";
        case level_enum::warn: return "\x1b[33m";
        case level_enum::trace: return "\x1b[90m";
        default: return "\x1b[37m";
    }
}

// Uses local time through the reentrant localtime_r, since records come from any thread. The
// 19-character stamp fits in buf, and strftime returns 0 if it ever did not.
void append_time(std::string& out, std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    out.append(buf, n);
}

// The plain form is "[<time>][WARN] text". The coloured form opens with the level's colour, resets
// after the level name, reapplies the colour for "] text" and resets at the end, so the following
// output is not tinted.
void format_into(std::string& out, level_enum level, std::string_view message,
                 std::chrono::system_clock::time_point when, bool no_color) {
    if (no_color) {
        out += '[';
        append_time(out, when);
        out += "][";
        out += level_text(level);
        out += "] ";
        out += message;
        return;
    }
    auto c = level_color(level);
    out += c;
    out += '[';
    append_time(out, when);
    out += "][";
    out += c;
    out += level_text(level);
    out += "\x1b[0m";
    out += c;
    out += "] ";
    out += message;
    out += "\x1b[0m";
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool no_color) : no_color_(no_color) {}
    // Adds the line feed that format_line leaves out. The extra 40 bytes reserved cover the time,
    // level and colour codes.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line;
        line.reserve(msg.payload.size() + 40);
        format_into(line, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), msg.time, no_color_);
        line += '\n';
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(no_color_); }

private:
    bool no_color_;
};

// A log file opened for appending, created 0644: never group- or world-writable.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of fd and closes it when the sink is destroyed.
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { ::close(fd_); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* p = buf.data();
        std::size_t left = buf.size();
        // Loops because write may take only part of the buffer. EINTR is retried, and any other
        // error is thrown as spdlog_ex, which the logger passes to report_error.
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw spdlog::spdlog_ex("write to log file failed", errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Nothing to flush, since every record goes straight to the descriptor with no buffer in
    // between.
    void flush_() override {}

private:
    int fd_;
};

// Copies console lines to the system log.
class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // The formatted record ends in a line feed, so ConsoleWriter sends it as one system-log entry.
    // base_sink's mutex keeps writer_'s buffer to one thread at a time.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        writer_.write(std::span<const char>(buf.data(), buf.size()));
    }
    void flush_() override { writer_.flush(); }

private:
    ConsoleWriter writer_;
};

// The dispatcher every logger shares: empty (records dropped) until log_setup installs the outputs.
class Dispatcher final : public spdlog::sinks::sink {
public:
    // The acquire load pairs with install's release store, so outputs_ is fully visible once
    // installed_ reads true. Records below the cell's level are dropped here, after the logger's
    // own level check.
    void log(const spdlog::details::log_msg& msg) override {
        if (!installed_.load(std::memory_order_acquire)) return;
        if (static_cast<int>(msg.level) < g_cell.load(std::memory_order_relaxed)) return;
        for (auto& s : outputs_) s->log(msg);
    }
    void flush() override {
        if (!installed_.load(std::memory_order_acquire)) return;
        for (auto& s : outputs_) s->flush();
    }
    // Both setters are ignored, so each output keeps the LineFormatter given by log_setup.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Works only once: a second call returns false and leaves the outputs alone. outputs_ is
    // written before the release store, and log_setup calls this with the registry lock held.
    bool install(std::vector<spdlog::sink_ptr> outputs) {
        if (installed_.load(std::memory_order_acquire)) return false;
        outputs_ = std::move(outputs);
        installed_.store(true, std::memory_order_release);
        return true;
    }
    bool installed() const { return installed_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> installed_{false};
    std::vector<spdlog::sink_ptr> outputs_;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Every logger gets this same dispatcher, so loggers made before set-up start writing as soon
    // as install runs.
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
    bool set_up = false;
    // The configured level, off until log_setup sets it.
    level_enum mapped = level_enum::off;
};

Registry& registry() {
    static auto* r = new Registry();  // lives until the process ends; loggers are used from any thread
    return *r;
}

// "tarn" and "tarn::app" match, but "tarnish" does not. "lwip" and "lwip::tcp" match, but "lwipx"
// does not.
bool follows_configured_level(std::string_view target) {
    if (target == "tarn" || target.starts_with("tarn::")) return true;
    auto lib = [&](std::string_view name) {
        return target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    };
    return lib(kStackTarget) || lib(kTunTarget);
}

// Targets outside tarn, lwip and tun are held to warn whatever the configuration says.
level_enum target_level(const Registry& r, std::string_view target) {
    if (!r.set_up) return level_enum::off;
    return follows_configured_level(target) ? r.mapped : level_enum::warn;
}

void report_error(const std::string& text) {
    std::fprintf(stderr, "Error performing logging. %s\n", text.c_str());
}

}  // namespace

spdlog::logger& get(std::string_view target) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return *it->second;
    // A new logger takes its level from the current set-up state. The reference stays valid
    // because the map keeps the shared_ptr and the registry is never destroyed.
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.dispatcher);
    lg->set_level(target_level(r, target));
    lg->set_error_handler(report_error);
    auto& ref = *lg;
    r.loggers.emplace(std::string(target), std::move(lg));
    return ref;
}

// INFO and any value not listed map to info.
spdlog::level::level_enum map_level(config::Log_Level level) {
    switch (level) {
        case config::Log_Level_TRACE: return level_enum::trace;
        case config::Log_Level_DEBUG: return level_enum::debug;
        case config::Log_Level_WARN: return level_enum::warn;
        case config::Log_Level_ERROR: return level_enum::err;
        case config::Log_Level_INFO:
        default: return level_enum::info;
    }
}

std::string format_line(level_enum level, std::string_view message, std::chrono::system_clock::time_point when,
                        bool no_color) {
    std::string out;
    format_into(out, level, message, when, no_color);
    return out;
}

[[nodiscard]] std::expected<void, std::string> log_setup(const config::Log& cfg, const LogOptions& opts) {
    constexpr std::string_view kAlready =
        "apply logger config failed: attempted to set a logger after the logging system was already initialized";
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Checked under the lock, so of two concurrent calls only one gets past.
    if (r.set_up) return std::unexpected(std::string(kAlready));

    std::vector<spdlog::sink_ptr> outputs;
    if (cfg.output() == config::Log_Output_FILE) {
        // LOG_FILE_OUT wins over the configured path. A path with a NUL is refused, since open
        // would read only up to it.
        const std::string& path = opts.file_out.empty() ? cfg.output_file() : opts.file_out;
        if (path.find('\0') != std::string::npos)
            return std::unexpected(std::string("data provided contains a nul byte"));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Error text is the C library message plus the number, for example "No such file or
        // directory (os error 2)".
        if (fd < 0)
            return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
        outputs.push_back(std::make_shared<FileSink>(fd));
    } else {
        outputs.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        // The system-log copy exists only for console output, never for file output.
        if (opts.console_out) outputs.push_back(std::make_shared<SyslogSink>());
    }
    for (auto& s : outputs) s->set_formatter(std::make_unique<LineFormatter>(opts.no_color));

    if (!r.dispatcher->install(std::move(outputs))) return std::unexpected(std::string(kAlready));
    r.set_up = true;
    r.mapped = map_level(cfg.level());
    // Loggers made before set-up were at off, and here they move to their real level.
    for (auto& [name, lg] : r.loggers) lg->set_level(target_level(r, name));
    return {};
}

// Does nothing when the cell already holds the mapped level, so the message prints only on a
// change. The cell starts at trace: a first call with TRACE is silent, while a first call with
// INFO prints "INFO".
void set_log_level(config::Log_Level level) {
    const level_enum f = map_level(level);
    std::lock_guard guard(g_cell_write);
    if (g_cell.load() == static_cast<int>(f)) return;
    std::fprintf(stdout, "change log level to : %.*s\n", static_cast<int>(level_text(f).size()), level_text(f).data());
    std::fflush(stdout);
    g_cell.store(static_cast<int>(f));
}

}  // namespace tarn::log
