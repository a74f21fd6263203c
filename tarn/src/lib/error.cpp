/*
 * Builds the text forms used for logging and the status codes of errors. debug_quote escapes a
 * string for debug output. debug_string of StartOptions visits the config source and runtime
 * option variants and prints a multi-line block that shows a configuration text only by its length
 * or shape. Error maps its kind to a status code through a table, and to a debug form that quotes
 * its message.
 */
#include "lib/error.hpp"

#include <fmt/format.h>

#include <array>

#include "config.pb.h"

namespace tarn {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_string(const StartOptions& opts) {
    std::string out = "StartOptions {\n";
    std::visit(
        [&](const auto& src) {
            using T = std::decay_t<decltype(src)>;
            if constexpr (std::is_same_v<T, ConfigSource::File>) {
                // Only the File source prints its text, which is the path, quoted through
                // debug_quote.
                out += "    config: File(\n        " + debug_quote(src.path) + ",\n    ),\n";
            } else if constexpr (std::is_same_v<T, ConfigSource::Str>) {
                out += fmt::format("    config: Str({} bytes),\n", src.text.size());
            } else {
                if (src.config) {
                    // Only counts are printed: a config with two inbounds, one outbound and three
                    // rules shows "inbounds: 2, outbounds: 1, rules: 3".
                    out += fmt::format("    config: Internal(Config {{ inbounds: {}, outbounds: {}, rules: {} }}),\n",
                                       src.config->inbounds_size(), src.config->outbounds_size(),
                                       src.config->router().rules_size());
                } else {
                    out += "    config: Internal(None),\n";
                }
            }
        },
        opts.config.value);
    std::visit(
        [&](const auto& rt) {
            using T = std::decay_t<decltype(rt)>;
            if constexpr (std::is_same_v<T, RuntimeOption::SingleThread>) {
                out += "    runtime_opt: SingleThread,\n";
            } else if constexpr (std::is_same_v<T, RuntimeOption::MultiThreadAuto>) {
                out += fmt::format("    runtime_opt: MultiThreadAuto(\n        {},\n    ),\n", rt.stack_size);
            } else {
                out += fmt::format("    runtime_opt: MultiThread(\n        {},\n        {},\n    ),\n",
                                   rt.worker_threads, rt.stack_size);
            }
        },
        opts.runtime_opt.value);
    out += "}";
    return out;
}

std::int32_t Error::status_code() const {
    // The table is indexed by the kind's value, which runs 0 to 5 in enum order: Config gives 2,
    // NoConfigFile 8, Io 3 and RuntimeManager 7.
    static constexpr std::array<std::int32_t, 6> kCodes{2, 8, 3, 5, 6, 7};
    return kCodes[static_cast<std::size_t>(kind_)];
}

std::string Error::debug_string() const {
    switch (kind_) {
        case Kind::Config: return "Config(" + debug_quote(message_) + ")";
        case Kind::NoConfigFile: return "NoConfigFile";
        case Kind::Io: return "Io(" + debug_quote(message_) + ")";
        // The payload of undelivered answer senders is not printed.
        case Kind::ChannelSend: return "ChannelSend(..)";
        case Kind::ChannelRecv: return "ChannelRecv";
        case Kind::RuntimeManager: return "RuntimeManager";
    }
    // This is reached only for a kind value outside the enumerators.
    return "Unknown";
}

}  // namespace tarn
