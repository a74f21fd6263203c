// Fuzzes the conf parser: any text, cut into lines, must parse without a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/conf/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarn::config::conf;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Config c = from_lines(split_lines(text));
    for (const auto& p : c.proxies) {
        if (p.tag.empty() || p.protocol.empty()) std::abort();
    }
    for (const auto& g : c.proxy_groups) {
        if (g.actors.empty()) std::abort();
    }
    // [Env] lines set variables; start every input from an empty environment so that they neither
    // pile up nor carry over into the next input.
    ::clearenv();
    return 0;
}
