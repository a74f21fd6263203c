// Fuzzes the conf parser and the conversion into the internal model: any text, cut into lines, must
// parse and convert without a crash or a hang, and the model must keep the conversion's invariants.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/conf/config.hpp"
#include "option/option.hpp"

namespace {

// Relative rule files resolve below a directory that does not exist, so the conversion reads no file
// of the build tree; the lines about rule files go nowhere.
const bool kSetUp = [] {
    ::setenv("ASSET_LOCATION", "/nonexistent/tarn-fuzz-assets", 1);
    (void)tarn::option::ASSET_LOCATION();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarn::config::conf;
    (void)kSetUp;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Config c = from_lines(split_lines(text));
    for (const auto& p : c.proxies) {
        if (p.tag.empty() || p.protocol.empty()) std::abort();
    }
    for (const auto& g : c.proxy_groups) {
        if (g.actors.empty()) std::abort();
    }
    auto model = to_internal(c);
    if (model) {
        // Log, router and DNS are always set, with at least one DNS server.
        if (!model->has_log() || !model->has_router() || !model->has_dns() || model->dns().servers_size() == 0 ||
            model->has_api()) {
            std::abort();
        }
        if (model->inbounds_size() > 3) std::abort();
        for (const auto& o : model->outbounds()) {
            if (o.tag().empty() || o.protocol().empty()) std::abort();
        }
    } else {
        // The conversion's only refusals: a vless line without its server or user, and a server or host
        // name that holds a NUL byte.
        const std::string_view m = model.error().message;
        const bool nul = (m.starts_with("invalid address of proxy ") || m == "invalid [Host] name: NUL byte in name") &&
                         m.ends_with(": NUL byte in name");
        if (m != "invalid vless outbound settings" && !nul) std::abort();
    }
    // [Env] lines set variables; start every input from an empty environment so that they neither
    // pile up nor carry over into the next input.
    ::clearenv();
    return 0;
}
