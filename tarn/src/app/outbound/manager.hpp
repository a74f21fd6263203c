#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/outbound/builders.hpp"
#include "app/outbound/selector.hpp"

// Every outbound handler of a runtime, found by tag; the default outbound; the selectors of the
// "select" outbounds.
//
// A manager is an immutable snapshot shared as std::shared_ptr<const OutboundManager> (the runtime holds
// it in a tarn::Snapshot): lookups take no lock, and handles they return stay valid after a reload.
// Only a selector's choice changes in place (OutboundSelector). A reload builds a whole new snapshot
// from the new outbound list; on error nothing changes.
//
// Building. Outbounds name each other by tag (composites and selectors name their actors), in any
// order. The list is gone through in passes: first the simple outbounds (each word's stage is in the
// builder table), then composite passes until one builds nothing new, then selector passes likewise;
// the two kinds of passes alternate until a round builds nothing new, so any depth of nesting is built.
// Whatever composite or selector stays unbuilt (an actor that does not exist, a cycle, no actors) is
// logged once at warn. The first outbound of a tag wins; the first outbound of the list is the default
// outbound, whether or not it is built.
namespace tarn::app {

class OutboundManager {
public:
    using Outbounds = google::protobuf::RepeatedPtrField<config::Outbound>;
    using HandlerMap = outbound::HandlerMap;
    using SelectorMap =
        std::unordered_map<std::string, std::shared_ptr<OutboundSelector>, outbound::StringHash, std::equal_to<>>;

    // The state of one build, filled by load_handlers and load_selectors.
    struct Builder {
        HandlerMap handlers;
        std::optional<std::string> default_handler;
        std::vector<async::AbortHandle> abort_handles;
        SelectorMap selectors;
        RandomIndex random = system_random_index();  // the outbounds' random choices

        // Bookkeeping of the build.
        std::unordered_map<std::string, std::string> deferred;      // tag -> why it is not built yet
        std::unordered_set<std::string> warned;                     // tags whose skip warning was logged
        std::vector<std::shared_ptr<OutboundSelector>> to_persist;  // choices to store once the build is whole
        std::optional<std::expected<std::map<std::string, std::string>, std::string>> cache;  // read once
    };

    struct Private {};
    OutboundManager(Private, Builder&& b);

    // Builds every outbound of the list. The error of a builder (undecodable settings, a port out of
    // range, ...) ends the build.
    [[nodiscard]] static std::expected<std::shared_ptr<const OutboundManager>, std::string> create(
        const Outbounds& outbounds, std::shared_ptr<const DnsClient> dns,
        const outbound::BuilderTable& table = outbound::builtin_builders());

    // The first pass (simple outbounds, the default outbound) and the composite passes.
    [[nodiscard]] static std::expected<void, std::string> load_handlers(const Outbounds& outbounds,
                                                                        const std::shared_ptr<const DnsClient>& dns,
                                                                        Builder& b,
                                                                        const outbound::BuilderTable& table);
    // The selector passes; each new selector's choice is restored from the cache file (else its first
    // actor), and stored back once the build is whole.
    [[nodiscard]] static std::expected<void, std::string> load_selectors(const Outbounds& outbounds,
                                                                         const std::shared_ptr<const DnsClient>& dns,
                                                                         Builder& b,
                                                                         const outbound::BuilderTable& table);

    // The handler stored under exactly `tag`, or null.
    proxy::AnyOutboundHandler get(std::string_view tag) const;
    // The default outbound's tag; none only for an empty list.
    const std::optional<std::string>& default_handler() const noexcept { return default_handler_; }
    // The selector of the "select" outbound `tag`, or null (also for an outbound of another kind).
    std::shared_ptr<OutboundSelector> get_selector(std::string_view tag) const;
    const SelectorMap& selectors() const noexcept { return selectors_; }
    const HandlerMap& handlers() const noexcept { return handlers_; }

    // A new snapshot built from `outbounds`. Each selector that keeps its tag keeps its choice when the
    // new actor list still has that actor (else it shows the cached or first actor). Only once the new
    // set is whole are this snapshot's background tasks aborted; on error this snapshot, its tasks and
    // the cache file stay as they are.
    [[nodiscard]] std::expected<std::shared_ptr<const OutboundManager>, std::string> reload(
        const Outbounds& outbounds, std::shared_ptr<const DnsClient> dns,
        const outbound::BuilderTable& table = outbound::builtin_builders()) const;

private:
    [[nodiscard]] static std::expected<Builder, std::string> build(const Outbounds& outbounds,
                                                                   const std::shared_ptr<const DnsClient>& dns,
                                                                   const outbound::BuilderTable& table);

    HandlerMap handlers_;
    SelectorMap selectors_;
    std::optional<std::string> default_handler_;
    std::vector<async::AbortHandle> abort_handles_;
};

}  // namespace tarn::app
