/*
 * Builds one stamped diagnostic line per call (local date and time, milliseconds, process and
 * kernel thread id, then the text) and writes it to standard error.
 */
#include "QNLog.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace tarn::host {

void ns_log(std::string_view text) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    // The milliseconds come from the same clock reading as secs, so the stamp and its fraction
    // name one instant; 12,345 ms after the epoch gives 345, printed as ".345".
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%s.%03d tarn-host[%d:%ld] ", stamp, static_cast<int>(millis),
                  static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    std::string line(prefix);
    line.append(text);
    line.push_back('\n');
    // One write per line, so lines of concurrent threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarn::host
