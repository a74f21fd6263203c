// A stand-in for the core library, for the host's tests: the C entry points of tarn.h with a runtime
// that does nothing but wait for its shutdown, and a journal of every call (see tarn_fake.hpp).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/utf8.hpp"
#include "fake_core/tarn_fake.hpp"
#include "tarn.h"

namespace tarn::fake {

namespace {

// Per runtime id: set by tarn_shutdown, and waited for by the run that registered the id.
struct Runtime {
    bool shutdown = false;
};

// The mutex guards the runtimes, the journal and the hold flag. Every journal line and every
// change of hold notifies cv, which wakes blocked runs and wait_for_lines.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint16_t, Runtime> runtimes;
    std::vector<std::string> journal;
    bool hold = false;
};

// A function-local static, built on first use from whichever thread calls first.
State& state() {
    static State s;
    return s;
}

// Appends under the state lock.
void record(State& s, std::string line) {
    // The file is opened and closed for each line, so every line is on disk as soon as it is
    // recorded.
    if (const char* path = std::getenv("TARN_FAKE_LOG"); path && *path) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    s.journal.push_back(std::move(line));
    s.cv.notify_all();
}

// Puts "<unset>" in the env line for a variable that is absent, as opposed to one that is set but
// empty.
std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// Shared by the three run entry points. `is_text` is true only for configuration strings, so the
// "fail:" and "slowstop:" prefixes act only on those and never on paths.
int32_t run(std::uint16_t id, const char* text, bool is_text) {
    // Null or non-UTF-8 input returns 1 before anything is recorded.
    if (text == nullptr || !is_utf8(text)) return 1;
    auto& s = state();
    std::unique_lock lk(s.mu);
    record(s, "run " + std::to_string(id) + " " + nlohmann::json(std::string(text)).dump());
    // Records the environment as each run sees it, so tests can check what was set before the run.
    record(s, "env TUN_AUTO=" + env_value("TUN_AUTO") + " DEFAULT_TUN_NAME=" + env_value("DEFAULT_TUN_NAME") +
                  " SSL_CERT_DIR=" + env_value("SSL_CERT_DIR") + " SSL_CERT_FILE=" + env_value("SSL_CERT_FILE"));
    // A failing text ends the run before the hold and before registration, so it never occupies
    // its id.
    if (is_text && std::string_view(text).starts_with("fail:")) {
        record(s, "fail " + std::to_string(id) + " 2");
        return 2;
    }
    if (s.hold) {
        record(s, "holding " + std::to_string(id));
        // A held run keeps no lock while it waits. Once released, it still goes through the
        // duplicate check, so a second held run for the same id is refused with 7.
        s.cv.wait(lk, [&] { return !s.hold; });
    }
    if (s.runtimes.contains(id)) {
        record(s, "refused " + std::to_string(id) + " 7");
        return 7;
    }
    // The id stays registered from here until the tear-down below ends, including any slowstop
    // delay.
    s.runtimes[id] = Runtime{};
    record(s, "registered " + std::to_string(id));
    // Blocks until tarn_shutdown marks this id; cv.wait drops the lock meanwhile.
    s.cv.wait(lk, [&] { return s.runtimes[id].shutdown; });
    if (is_text && std::string_view(text).starts_with("slowstop:")) {
        // A tear-down that takes its time (a core's tasks ending, its routes being restored).
        const auto ms = std::strtol(text + 9, nullptr, 10);
        // The lock is released during the sleep so other calls are not held up. The id is still
        // registered, so a run for it meanwhile is refused with 7.
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        lk.lock();
    }
    s.runtimes.erase(id);
    record(s, "ended " + std::to_string(id) + " 0");
    return 0;
}

}  // namespace

// Returns a copy taken under the lock, so the caller may read it while runs go on recording.
std::vector<std::string> journal() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    return s.journal;
}

void clear_journal() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.journal.clear();
}

// Clearing the hold wakes every run waiting in "holding".
void hold_starts(bool on) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.hold = on;
    s.cv.notify_all();
}

std::size_t count_lines(std::string_view prefix) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    std::size_t n = 0;
    for (const auto& l : s.journal) n += l.starts_with(prefix) ? 1 : 0;
    return n;
}

// The predicate is re-checked on each notify from record, and false comes back only when `limit`
// passes with fewer than `count` matching lines.
bool wait_for_lines(std::string_view prefix, std::size_t count, std::chrono::milliseconds limit) {
    auto& s = state();
    std::unique_lock lk(s.mu);
    return s.cv.wait_for(lk, limit, [&] {
        std::size_t n = 0;
        for (const auto& l : s.journal) n += l.starts_with(prefix) ? 1 : 0;
        return n >= count;
    });
}

}  // namespace tarn::fake

using namespace tarn::fake;

extern "C" {

// Paths and option arguments are ignored; only the id and the text are used, and never as a
// configuration string.
int32_t tarn_run_with_options(uint16_t rt_id, const char* config_path, uint8_t, bool, bool, int32_t, int32_t) {
    return run(rt_id, config_path, false);
}

int32_t tarn_run(uint16_t rt_id, const char* config_path) {
    return run(rt_id, config_path, false);
}

int32_t tarn_run_with_config_string(uint16_t rt_id, const char* config_text) {
    return run(rt_id, config_text, true);
}

int32_t tarn_reload(uint16_t rt_id) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    record(s, "reload " + std::to_string(rt_id));
    // Returns 8 for a registered id and 7 otherwise; the runtime is not touched.
    return s.runtimes.contains(rt_id) ? 8 : 7;
}

// Returns 0 for a registered id and 7 otherwise; the text is checked but not recorded.
int32_t tarn_reload_with_config_string(uint16_t rt_id, const char* config_text) {
    if (config_text == nullptr || !tarn::is_utf8(config_text)) return 1;
    auto& s = state();
    std::lock_guard lk(s.mu);
    record(s, "reload_text " + std::to_string(rt_id));
    return s.runtimes.contains(rt_id) ? 0 : 7;
}

bool tarn_shutdown(uint16_t rt_id) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.runtimes.find(rt_id);
    // Only the first shutdown of a registered id is delivered. A repeat, or one for an unknown or
    // already-ended id, records and returns false.
    bool delivered = it != s.runtimes.end() && !it->second.shutdown;
    if (delivered) it->second.shutdown = true;
    record(s, "shutdown " + std::to_string(rt_id) + (delivered ? " true" : " false"));
    return delivered;
}

// Returns 2 for any readable path, so a configuration test never passes.
int32_t tarn_test_config(const char* config_path) {
    if (config_path == nullptr || !tarn::is_utf8(config_path)) return 1;
    return 2;
}

// Returns 3 for null or non-UTF-8 input or when setenv fails; otherwise the variable is set in
// this process, overwriting any earlier value.
int32_t tarn_set_env(const char* name, const char* value) {
    if (name == nullptr || value == nullptr || !tarn::is_utf8(name) || !tarn::is_utf8(value)) return 3;
    return ::setenv(name, value, 1) == 0 ? 0 : 3;
}

}  // extern "C"
