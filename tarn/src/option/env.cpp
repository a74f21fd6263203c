/*
 * Wraps getenv, setenv and unsetenv behind one shared_mutex. Reads share the lock and writes hold
 * it alone, and names that are empty or hold '=' or NUL are refused before locking.
 */
#include "option/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace tarn::option {
namespace {

std::shared_mutex& env_lock() {
    static std::shared_mutex lock;
    return lock;
}

// An empty name, or one with '=' or NUL, cannot name a variable through these C calls.
bool valid_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
    if (!valid_name(name)) return std::nullopt;
    std::string key(name);
    std::shared_lock guard(env_lock());
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied while the shared lock is held, because a later set may invalidate the pointer getenv
    // returned.
    return std::string(v);
}

bool env_set(std::string_view name, std::string_view value) {
    if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
    std::string key(name), val(value);
    std::unique_lock guard(env_lock());
    // The 1 makes setenv overwrite an existing value.
    return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

bool env_unset(std::string_view name) {
    if (!valid_name(name)) return false;
    std::string key(name);
    std::unique_lock guard(env_lock());
    return ::unsetenv(key.c_str()) == 0;
}

}  // namespace tarn::option
