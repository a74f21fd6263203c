#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tarn::log {

// A byte sink that sends every complete line to the system log at notice level, one entry per line.
// Bytes after the last line feed wait for the next write; a line holding a NUL byte is dropped.
class ConsoleWriter {
public:
    using LineSink = std::function<void(std::string_view)>;
    // The default sink is syslog(LOG_NOTICE); tests pass their own.
    ConsoleWriter();
    explicit ConsoleWriter(LineSink sink);

    std::size_t write(std::span<const char> bytes);
    void flush() {}

private:
    LineSink sink_;
    std::string buffer_;
};

}  // namespace tarn::log
