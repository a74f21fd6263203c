/*
 * Splits a byte stream into lines and hands each complete line to a line sink, which is the system
 * log unless a sink is given. Bytes after the last line feed stay in buffer_ until a later write
 * completes their line.
 */
#include "log/console_writer.hpp"

#include <syslog.h>

#include <string>

namespace tarn::log {

ConsoleWriter::ConsoleWriter()
    : sink_([](std::string_view line) {
          // The text is passed as an argument, never as the format.
          std::string copy(line);
          ::syslog(LOG_NOTICE, "%s", copy.c_str());
      }) {}

ConsoleWriter::ConsoleWriter(LineSink sink) : sink_(std::move(sink)) {}

std::size_t ConsoleWriter::write(std::span<const char> bytes) {
    buffer_.append(bytes.data(), bytes.size());
    std::size_t start = 0;
    for (;;) {
        auto nl = buffer_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(buffer_.data() + start, nl - start);
        // A line holding a NUL is skipped, but start still moves past it, so its bytes are
        // consumed like any other line.
        if (line.find('\0') == std::string_view::npos) sink_(line);
        start = nl + 1;
    }
    // Only the consumed lines go. After writing "a\nbc", "bc" stays buffered and the next "d\n"
    // sends "bcd".
    buffer_.erase(0, start);
    return bytes.size();
}

}  // namespace tarn::log
