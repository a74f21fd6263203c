#include "app/outbound/manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.hpp"

namespace tarn::app {

namespace {

using outbound::BuildContext;
using outbound::BuildStage;
using outbound::Built;
using outbound::Deferred;
using outbound::Skipped;

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::outbound::manager");
    return lg;
}

const outbound::OutboundBuilder* builder_for(const outbound::BuilderTable& table, const config::Outbound& ob,
                                             BuildStage stage) {
    auto it = table.find(ob.protocol());
    if (it == table.end() || it->second.stage != stage) return nullptr;
    return &it->second;
}

// Runs one builder. Built: the handler is stored under the outbound's tag and true is returned.
// Deferred: the reason is kept for the final warning. Skipped: warned once per build.
[[nodiscard]] std::expected<bool, std::string> run_builder(const outbound::OutboundBuilder& builder,
                                                           const config::Outbound& ob,
                                                           const std::shared_ptr<const DnsClient>& dns,
                                                           OutboundManager::Builder& b, Built* built) {
    BuildContext ctx{ob, dns, b.handlers, b.abort_handles, b.random};
    auto outcome = builder.build(ctx);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto* d = std::get_if<Deferred>(&*outcome)) {
        b.deferred[ob.tag()] = std::move(d->reason);
        return false;
    }
    if (auto* s = std::get_if<Skipped>(&*outcome)) {
        if (b.warned.insert(ob.tag()).second) logger().warn("{}", s->warning);
        return false;
    }
    *built = std::move(std::get<Built>(*outcome));
    b.deferred.erase(ob.tag());
    b.handlers.emplace(ob.tag(), built->handler);
    return true;
}

// The key under which identical outbounds (same word, same settings bytes) share one record.
std::string reuse_key(const config::Outbound& ob) {
    std::string key = fmt::format("{}:", ob.protocol().size());
    key += ob.protocol();
    key += ob.settings();
    return key;
}

// Restores a new selector's choice: the cached actor when it is one of its actors; without a usable
// cache entry the first actor tag as configured, which is stored once the build is whole. A configured
// tag that its selector lists under another name (it shares an earlier outbound's record) selects
// nothing: the first actor stays selected and nothing is stored.
void restore_choice(const std::shared_ptr<OutboundSelector>& sel, const std::vector<std::string>& configured,
                    OutboundManager::Builder& b) {
    if (!b.cache) b.cache = selector::read_cache();
    if (*b.cache) {
        auto it = (*b.cache)->find(sel->tag());
        if (it != (*b.cache)->end()) {
            sel->select(it->second);  // an actor that is gone leaves the first one selected
            return;
        }
    }
    if (!configured.empty() && sel->select(configured.front())) b.to_persist.push_back(sel);
}

}  // namespace

OutboundManager::OutboundManager(Private, Builder&& b)
    : handlers_(std::move(b.handlers)),
      selectors_(std::move(b.selectors)),
      default_handler_(std::move(b.default_handler)),
      abort_handles_(std::move(b.abort_handles)) {}

std::expected<void, std::string> OutboundManager::load_handlers(const Outbounds& outbounds,
                                                                const std::shared_ptr<const DnsClient>& dns, Builder& b,
                                                                const outbound::BuilderTable& table) {
    // First pass: the default outbound and the simple outbounds.
    std::unordered_map<std::string, proxy::AnyOutboundHandler> reuse;
    for (const auto& ob : outbounds) {
        if (b.handlers.contains(ob.tag())) continue;
        if (!b.default_handler) {
            b.default_handler = ob.tag();
            logger().debug("default handler [{}]", ob.tag());
        }
        std::string key = reuse_key(ob);
        if (auto it = reuse.find(key); it != reuse.end()) {
            logger().trace("add handler [{}] cloned from [{}]", ob.tag(), it->second->tag());
            b.handlers.emplace(ob.tag(), it->second);
            continue;
        }
        const auto* builder = builder_for(table, ob, BuildStage::Simple);
        if (!builder) continue;
        Built built;
        auto r = run_builder(*builder, ob, dns, b, &built);
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) continue;
        reuse.emplace(std::move(key), built.handler);
        logger().trace("add handler [{}]", ob.tag());
    }

    // Composite passes, until one builds nothing new.
    for (bool progress = true; progress;) {
        progress = false;
        for (const auto& ob : outbounds) {
            if (b.handlers.contains(ob.tag())) continue;
            const auto* builder = builder_for(table, ob, BuildStage::Composite);
            if (!builder) continue;
            Built built;
            auto r = run_builder(*builder, ob, dns, b, &built);
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) continue;
            progress = true;
            logger().trace("added handler [{}] with actors: {}", ob.tag(), fmt::join(built.actors, ","));
        }
    }
    return {};
}

std::expected<void, std::string> OutboundManager::load_selectors(const Outbounds& outbounds,
                                                                 const std::shared_ptr<const DnsClient>& dns,
                                                                 Builder& b, const outbound::BuilderTable& table) {
    for (bool progress = true; progress;) {
        progress = false;
        for (const auto& ob : outbounds) {
            if (b.handlers.contains(ob.tag()) || b.selectors.contains(ob.tag())) continue;
            const auto* builder = builder_for(table, ob, BuildStage::Selector);
            if (!builder) continue;
            Built built;
            auto r = run_builder(*builder, ob, dns, b, &built);
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) continue;
            progress = true;
            if (built.selector) {
                restore_choice(built.selector, built.actors, b);
                b.selectors.emplace(ob.tag(), std::move(built.selector));
            }
            logger().trace("added handler [{}] with actors: {}", ob.tag(), fmt::join(built.actors, ","));
        }
    }
    return {};
}

std::expected<OutboundManager::Builder, std::string> OutboundManager::build(const Outbounds& outbounds,
                                                                            const std::shared_ptr<const DnsClient>& dns,
                                                                            const outbound::BuilderTable& table) {
    Builder b;
    // A failed build leaves no task of its own behind (normally none has started yet).
    auto fail = [&b](std::string error) -> std::expected<Builder, std::string> {
        for (const auto& h : b.abort_handles) h.abort();
        return std::unexpected(std::move(error));
    };
    // Composites may name selectors and selectors composites: alternate until a round adds nothing.
    for (;;) {
        const std::size_t before = b.handlers.size();
        if (auto r = load_handlers(outbounds, dns, b, table); !r) return fail(std::move(r.error()));
        if (auto r = load_selectors(outbounds, dns, b, table); !r) return fail(std::move(r.error()));
        if (b.handlers.size() == before) break;
    }
    std::unordered_set<std::string_view> reported;
    for (const auto& ob : outbounds) {
        if (b.handlers.contains(ob.tag())) continue;
        auto it = b.deferred.find(ob.tag());
        if (it == b.deferred.end() || !reported.insert(ob.tag()).second) continue;
        logger().warn("outbound [{}] has no handler: {}", ob.tag(), it->second);
    }
    // Only a whole build may touch the cache file.
    for (const auto& sel : b.to_persist) sel->persist();
    b.to_persist.clear();
    return b;
}

std::expected<std::shared_ptr<const OutboundManager>, std::string> OutboundManager::create(
    const Outbounds& outbounds, std::shared_ptr<const DnsClient> dns, const outbound::BuilderTable& table) {
    auto b = build(outbounds, dns, table);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::make_shared<const OutboundManager>(Private{}, std::move(*b));
}

proxy::AnyOutboundHandler OutboundManager::get(std::string_view tag) const {
    auto it = handlers_.find(tag);
    return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<OutboundSelector> OutboundManager::get_selector(std::string_view tag) const {
    auto it = selectors_.find(tag);
    return it == selectors_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<const OutboundManager>, std::string> OutboundManager::reload(
    const Outbounds& outbounds, std::shared_ptr<const DnsClient> dns, const outbound::BuilderTable& table) const {
    std::vector<std::pair<std::string, std::string>> saved;
    saved.reserve(selectors_.size());
    for (const auto& [tag, sel] : selectors_) saved.emplace_back(tag, sel->selected());

    auto b = build(outbounds, dns, table);
    if (!b) return std::unexpected(std::move(b.error()));

    for (const auto& [tag, name] : saved) {
        if (auto it = b->selectors.find(tag); it != b->selectors.end()) {
            (void)it->second->set_selected(name);  // an actor that is gone keeps the built choice
        }
    }
    for (const auto& h : abort_handles_) h.abort();
    return std::make_shared<const OutboundManager>(Private{}, std::move(*b));
}

}  // namespace tarn::app
