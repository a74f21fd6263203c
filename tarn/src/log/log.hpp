#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "config.pb.h"

// The core's logging: one spdlog logger per target (the module path, "tarn::app::dispatcher"), one
// process-wide dispatcher that filters by target and level, formats the line and writes it to the
// outputs. Until log_setup runs, every record is dropped.
namespace tarn::log {

// The logger of a target. The reference stays valid for the life of the process; cache it.
spdlog::logger& get(std::string_view target);

// Targets of the packet stack and the TUN device layer: they follow the configured level like "tarn".
inline constexpr std::string_view kStackTarget = "lwip";
inline constexpr std::string_view kTunTarget = "tun";

// Process options that shape the outputs (read by the caller, so this module does not depend on them).
struct LogOptions {
    std::string file_out;      // LOG_FILE_OUT: when not empty, preferred to the configured file path
    bool console_out = false;  // LOG_CONSOLE_OUT: copy console lines to the system log
    bool no_color = true;      // LOG_NO_COLOR
};

// Builds the dispatcher from the configuration's log settings and installs it. Once per process: a
// second call fails with "apply logger config failed: attempted to set a logger after the logging
// system was already initialized".
[[nodiscard]] std::expected<void, std::string> log_setup(const config::Log& cfg, const LogOptions& opts);

// Changes the process-wide level cell (a reload's level). It can only make logging quieter than the
// first set-up made it, or loud again up to that level. Prints "change log level to : LEVEL".
void set_log_level(config::Log_Level level);

spdlog::level::level_enum map_level(config::Log_Level level);

// "[2024-01-31 08:05:09][INFO] message", or the coloured form. No line feed.
std::string format_line(spdlog::level::level_enum level, std::string_view message,
                        std::chrono::system_clock::time_point when, bool no_color);

}  // namespace tarn::log
