// The core's C entry points.
#include "tarn.h"

#include <cstring>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "config/conf/config.hpp"
#include "lib/runtime.hpp"
#include "option/env.hpp"

namespace {

// A caller's text as an owned UTF-8 string; none for a null pointer or bytes that are not UTF-8.
std::optional<std::string> text_arg(const char* p) {
    if (p == nullptr) return std::nullopt;
    std::string s(p);
    if (!tarn::is_utf8(s)) return std::nullopt;
    return s;
}

// The start's result as a status code. The error's text stays inside: the host gets the code alone.
std::int32_t run(std::uint16_t rt_id, tarn::StartOptions opts) {
    try {
        auto r = tarn::start(rt_id, std::move(opts));
        return r ? tarn::kStatusOk : r.error().status_code();
    } catch (const std::exception&) {
        // Nothing may unwind through the C boundary.
        return tarn::Error::io(tarn::IoError::other("start failed")).status_code();
    }
}

}  // namespace

extern "C" {

int32_t tarn_run_with_options(uint16_t rt_id, const char* config_path, uint8_t, bool multi_thread, bool auto_threads,
                              int32_t threads, int32_t stack_size) {
    auto path = text_arg(config_path);
    if (!path) return tarn::kStatusInvalidUtf8;
    tarn::RuntimeOption rt;
    // Only the lowest byte of a flag counts.
    const bool multi = (*reinterpret_cast<const unsigned char*>(&multi_thread) & 1) != 0;
    const bool autot = (*reinterpret_cast<const unsigned char*>(&auto_threads) & 1) != 0;
    const auto words = [](int32_t v) { return static_cast<std::size_t>(static_cast<std::int64_t>(v)); };
    if (!multi) {
        rt.value = tarn::RuntimeOption::SingleThread{};
    } else if (autot) {
        rt.value = tarn::RuntimeOption::MultiThreadAuto{words(stack_size)};
    } else {
        rt.value = tarn::RuntimeOption::MultiThread{words(threads), words(stack_size)};
    }
    return run(rt_id, tarn::StartOptions{tarn::ConfigSource{tarn::ConfigSource::File{std::move(*path)}}, rt});
}

int32_t tarn_run(uint16_t rt_id, const char* config_path) {
    auto path = text_arg(config_path);
    if (!path) return tarn::kStatusInvalidUtf8;
    return run(rt_id, tarn::StartOptions{tarn::ConfigSource{tarn::ConfigSource::File{std::move(*path)}},
                                         tarn::RuntimeOption{tarn::RuntimeOption::SingleThread{}}});
}

int32_t tarn_run_with_config_string(uint16_t rt_id, const char* config_text) {
    auto text = text_arg(config_text);
    if (!text) return tarn::kStatusInvalidUtf8;
    return run(rt_id, tarn::StartOptions{tarn::ConfigSource{tarn::ConfigSource::Str{std::move(*text)}},
                                         tarn::RuntimeOption{tarn::RuntimeOption::SingleThread{}}});
}

int32_t tarn_reload(uint16_t rt_id) {
    return tarn::request_reload(rt_id);
}

int32_t tarn_reload_with_config_string(uint16_t rt_id, const char* config_text) {
    auto text = text_arg(config_text);
    if (!text) return tarn::kStatusInvalidUtf8;
    return tarn::request_reload_with_text(rt_id, std::move(*text));
}

bool tarn_shutdown(uint16_t rt_id) {
    return tarn::request_shutdown(rt_id);
}

int32_t tarn_test_config(const char* config_path) {
    auto path = text_arg(config_path);
    if (!path) return tarn::kStatusInvalidUtf8;
    try {
        return tarn::config::conf::from_file(*path) ? tarn::kStatusOk : tarn::Error::config("").status_code();
    } catch (const std::exception&) {
        return tarn::Error::config("").status_code();
    }
}

int32_t tarn_set_env(const char* name, const char* value) {
    auto n = text_arg(name);
    auto v = text_arg(value);
    if (!n || !v) return tarn::Error::io(tarn::IoError::other("")).status_code();
    // A name the system cannot hold (empty, or with '=') is refused the same way.
    return tarn::option::env_set(*n, *v) ? tarn::kStatusOk : tarn::Error::io(tarn::IoError::other("")).status_code();
}

}  // extern "C"
