#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async/abort.hpp"
#include "common/random.hpp"
#include "config.pb.h"
#include "config/proto/settings_codec.hpp"
#include "proxy/handler.hpp"

namespace tarn::app {
class DnsClient;
class OutboundSelector;
}  // namespace tarn::app

// How each protocol word of an outbound becomes a handler: one table, keyed by the word. A word that
// is not in the table gets no handler and no message, as if unknown; each new outbound kind adds its
// row to builtin_builders() (builders.cpp).
namespace tarn::app::outbound {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using HandlerMap = std::unordered_map<std::string, proxy::AnyOutboundHandler, StringHash, std::equal_to<>>;

// When a word's outbounds are built.
enum class BuildStage : std::uint8_t {
    Simple,     // in the first pass over the list; identical outbounds (word and settings) share one record
    Composite,  // in the passes that follow, once every actor named in the settings has a handler
    Selector,   // in the selector passes, likewise; the builder also makes the OutboundSelector
};

// What a builder sees of the outbound and of the build so far.
struct BuildContext {
    const config::Outbound& outbound;
    const std::shared_ptr<const DnsClient>& dns;
    const HandlerMap& handlers;                      // every handler built so far, by tag
    std::vector<async::AbortHandle>& abort_handles;  // add one for each background task a part owns
    // The source of the outbounds' random choices (a static outbound's starting positions and its
    // "random" picks): the build's own (OutboundManager::Builder::random) or a test's scripted one.
    const RandomIndex& random;
};

// The outbound is built. `actors` (composites) are the configured actor tags for the log line.
struct Built {
    proxy::AnyOutboundHandler handler;
    std::vector<std::string> actors{};
    std::shared_ptr<OutboundSelector> selector{};  // Selector stage only
};
// Not now: an actor has no handler yet (the outbound is tried again in the next pass), or the actor list
// is empty (it never will be built). `reason` says which, for the warning about unbuilt outbounds.
struct Deferred {
    std::string reason;
};
// Never in this build: logged once at warn, the build goes on without it.
struct Skipped {
    std::string warning;
};
using BuildOutcome = std::variant<Built, Deferred, Skipped>;

// An error ends the whole build (start or reload) with its text.
using BuildFn = std::expected<BuildOutcome, std::string> (*)(BuildContext& ctx);

struct OutboundBuilder {
    BuildStage stage;
    BuildFn build;
};
using BuilderTable = std::map<std::string, OutboundBuilder, std::less<>>;

// The table of the protocol words this core builds.
const BuilderTable& builtin_builders();

// ---- helpers for builders ------------------------------------------------------------------------

// The outbound's settings decoded as M; error "invalid [TAG] outbound settings: DECODER ERROR".
std::string invalid_settings(const config::Outbound& ob, std::string_view error);
template <class M>
[[nodiscard]] std::expected<M, std::string> decode_settings(const config::Outbound& ob) {
    auto msg = config::parse_from_bytes<M>(std::string_view(ob.settings()));
    if (!msg) return std::unexpected(invalid_settings(ob, msg.error().message()));
    return std::move(*msg);
}

// A settings port in 16 bits; error "invalid [TAG] outbound settings: port out of range" above 65535.
[[nodiscard]] std::expected<std::uint16_t, std::string> settings_port(const config::Outbound& ob, std::uint32_t port);

// The handlers of `tags`, in order and with duplicates; Deferred naming the tags without a handler, or
// "no actors" for an empty list.
[[nodiscard]] std::expected<std::vector<proxy::AnyOutboundHandler>, Deferred> resolve_actors(
    const HandlerMap& handlers, const google::protobuf::RepeatedPtrField<std::string>& tags);

}  // namespace tarn::app::outbound
