#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/io_error.hpp"

namespace tarn {

namespace config {
class Config;
}

// Names one core runtime in the process-wide registry.
using RuntimeId = std::uint16_t;

// Where a runtime's configuration comes from.
struct ConfigSource {
    struct File {
        std::string path;
    };
    struct Str {
        std::string text;
    };
    struct Internal {
        std::shared_ptr<const config::Config> config;
    };
    std::variant<File, Str, Internal> value;
};

// Which asynchronous runtime to build.
struct RuntimeOption {
    struct SingleThread {};
    struct MultiThreadAuto {
        std::size_t stack_size = 0;
    };
    struct MultiThread {
        std::size_t worker_threads = 0;
        std::size_t stack_size = 0;
    };
    std::variant<SingleThread, MultiThreadAuto, MultiThread> value;
};

struct StartOptions {
    ConfigSource config;
    RuntimeOption runtime_opt;
};

// The multi-line debug form printed at start. A configuration text is never printed: a Str source shows
// its length, an Internal one its shape, since both carry passwords.
std::string debug_string(const StartOptions& opts);

// Debug text of a string: quoted, with \" \\ \t \r \n and \u{hex} escapes.
std::string debug_quote(std::string_view text);

// The error of starting, reloading and controlling a runtime. The kinds are in their table order.
class Error {
public:
    enum class Kind : std::uint8_t {
        Config = 0,
        NoConfigFile = 1,
        Io = 2,
        ChannelSend = 3,
        ChannelRecv = 4,
        RuntimeManager = 5
    };

    static Error config(std::string message) { return Error(Kind::Config, std::move(message)); }
    static Error no_config_file() { return Error(Kind::NoConfigFile, {}); }
    static Error io(const IoError& e) { return Error(Kind::Io, e.message()); }
    // Carries the answer sender of the request the channel did not take (kept alive with the error).
    static Error channel_send(std::shared_ptr<void> undelivered = {}) {
        Error e(Kind::ChannelSend, {});
        e.payload_ = std::move(undelivered);
        return e;
    }
    static Error channel_recv() { return Error(Kind::ChannelRecv, {}); }
    static Error runtime_manager() { return Error(Kind::RuntimeManager, {}); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The entry points' status code of this error: 2, 8, 3, 5, 6, 7 by kind.
    std::int32_t status_code() const;
    // "Config(...)", "NoConfigFile", ...
    std::string debug_string() const;

private:
    Error(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
    std::shared_ptr<void> payload_;
};

inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusInvalidUtf8 = 1;

}  // namespace tarn
