/*
 * Turns a configuration router section into ordered rules and picks the outbound tag for a
 * session. make_rules builds each rule as an AllCondition over the parts made by rule_parts,
 * opening each GeoIP file at most once per build. A Router holds the rules and a RuleIndex built
 * over them: match asks the index, while match_linear scans every rule. pick_route calls match
 * and, when nothing holds for a domain destination with domain_resolve on, resolves the name and
 * matches once more. reload always builds a new router and never changes the current one.
 */
#include "app/router/router.hpp"

#include <map>

#include "app/router/mmdb.hpp"
#include "app/router/rule_index.hpp"
#include "common/io_error.hpp"
#include "common/log_text.hpp"
#include "common/text_case.hpp"
#include "config.pb.h"
#include "log/log.hpp"

namespace tarn::app {
namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::router");
    return lg;
}

// PLAIN entries match by keyword, DOMAIN by label suffix, FULL by the whole name and REGEXP by
// regex; the caller drops the null results.
ConditionPtr domain_condition(const config::Router_Rule_Domain& d) {
    switch (d.field_type()) {
        case config::Router_Rule_Domain_Type_PLAIN: return std::make_unique<DomainKeywordMatcher>(d.value());
        case config::Router_Rule_Domain_Type_DOMAIN: return std::make_unique<DomainSuffixMatcher>(d.value());
        case config::Router_Rule_Domain_Type_FULL: return std::make_unique<DomainFullMatcher>(d.value());
        case config::Router_Rule_Domain_Type_REGEXP: return std::make_unique<DomainRegexMatcher>(d.value());
        default: return nullptr;  // a type this build does not know matches nothing
    }
}

using MmdbCache = std::map<std::string, std::shared_ptr<const MmdbDatabase>, std::less<>>;

// The parts of one rule, in the order they are tested: domains, CIDRs, GeoIP entries, port ranges,
// networks, inbound tags, protocols, attributes.
std::vector<ConditionPtr> rule_parts(const config::Router_Rule& r, MmdbCache& dbs) {
    std::vector<ConditionPtr> parts;
    if (r.domains_size() > 0) {
        std::vector<ConditionPtr> items;
        for (const auto& d : r.domains()) {
            if (auto c = domain_condition(d)) items.push_back(std::move(c));
        }
        // When every entry has an unknown type, items is empty; the index classifies an
        // AnyCondition with no members as never holding.
        parts.push_back(std::make_unique<AnyCondition>(std::move(items)));
    }
    if (r.ip_cidrs_size() > 0) {
        std::vector<CidrBlock> blocks;
        for (const auto& text : r.ip_cidrs()) {
            // A failing text is only logged at debug level; if every text fails, the matcher gets
            // no blocks, which the index treats as never holding.
            auto b = parse_cidr(text);
            if (!b) {
                logger().debug("parsing cidr {} failed: {}", text, b.error());
                continue;
            }
            blocks.push_back(*b);
        }
        parts.push_back(std::make_unique<IpCidrMatcher>(std::move(blocks)));
    }
    // Each GeoIP entry is its own part, so inside the rule's AllCondition every entry must hold,
    // not just one of them.
    for (const auto& m : r.mmdbs()) {
        auto it = dbs.find(m.file());
        if (it == dbs.end()) {
            auto db = MmdbDatabase::open(m.file());
            // A file that fails to open is not cached, so a later entry naming the same file tries
            // to open it again and logs again.
            if (!db) {
                logger().warn("open mmdb file {} failed: {}", m.file(), db.error());
                continue;
            }
            // The database is shared by every matcher that names this file, so it is mapped once
            // per build.
            it = dbs.emplace(m.file(), std::move(*db)).first;
        }
        parts.push_back(std::make_unique<MmdbMatcher>(it->second, m.country_code()));
    }
    if (r.port_ranges_size() > 0) {
        std::vector<ConditionPtr> ranges;
        for (const auto& text : r.port_ranges()) {
            auto range = parse_port_range(text);
            if (!range) {
                logger().warn("failed to add port range matcher: {}", range.error());
                continue;
            }
            ranges.push_back(std::make_unique<PortRangeMatcher>(*range));
        }
        parts.push_back(std::make_unique<AnyCondition>(std::move(ranges)));
    }
    if (r.networks_size() > 0) {
        std::vector<Network> values;
        for (const auto& text : r.networks()) {
            // Names are compared after uppercasing, so "tcp" and "Tcp" both count; other names are
            // ignored, and if none is recognised the empty list makes the index treat the rule as
            // never holding.
            const auto up = unicode_upper(text);
            if (up == "TCP") {
                values.push_back(Network::Tcp);
            } else if (up == "UDP") {
                values.push_back(Network::Udp);
            }
        }
        parts.push_back(std::make_unique<NetworkMatcher>(std::move(values)));
    }
    if (r.inbound_tags_size() > 0) {
        parts.push_back(std::make_unique<InboundTagMatcher>(
            std::vector<std::string>(r.inbound_tags().begin(), r.inbound_tags().end())));
    }
    if (r.protocols_size() > 0) {
        std::vector<SniffedProtocol> values;
        for (const auto& text : r.protocols()) {
            // Unknown names are kept as Other rather than dropped, so the list is never empty
            // here.
            const auto up = unicode_upper(text);
            values.push_back(up == "HTTP"  ? SniffedProtocol::Http
                             : up == "TLS" ? SniffedProtocol::Tls
                                           : SniffedProtocol::Other);
        }
        parts.push_back(std::make_unique<ProtocolMatcher>(std::move(values)));
    }
    if (r.attrs_size() > 0) {
        // Sorted by name so the entries are always tested (and logged) in the same order.
        parts.push_back(
            std::make_unique<AttrMatcher>(std::map<std::string, std::string>(r.attrs().begin(), r.attrs().end())));
    }
    return parts;
}

}  // namespace

std::vector<Rule> Router::make_rules(const config::Router& section) {
    // The cache lives only for this call, so every reload opens each file again.
    MmdbCache dbs;  // one opening per file for this build
    std::vector<Rule> rules;
    rules.reserve(static_cast<std::size_t>(section.rules_size()));
    for (const auto& r : section.rules()) {
        auto parts = rule_parts(r, dbs);
        // Only a rule whose every list is empty gets no parts; a rule whose parts all failed to
        // parse still has empty parts and is kept.
        if (parts.empty()) {
            logger().warn("empty rule at target {}", r.target_tag());
            continue;
        }
        rules.push_back(Rule{r.target_tag(), std::make_unique<AllCondition>(std::move(parts))});
    }
    return rules;
}

// rules_ is declared before index_, so it is already filled when the index is built from it;
// reordering the fields would hand the index a vector that is not yet constructed.
Router::Router(std::vector<Rule> rules, bool domain_resolve, std::shared_ptr<const DomainResolver> resolver)
    : rules_(std::move(rules)),
      index_(std::make_unique<RuleIndex>(rules_)),
      resolver_(std::move(resolver)),
      domain_resolve_(domain_resolve) {}

Router::Router(const config::Router* section, std::shared_ptr<const DomainResolver> resolver)
    : Router(section != nullptr ? make_rules(*section) : std::vector<Rule>{},
             section != nullptr && section->domain_resolve(), std::move(resolver)) {}

Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::shared_ptr<const Router> Router::reload(const Router& current, const config::Router* section,
                                             std::shared_ptr<const DomainResolver> resolver) {
    // Without a section, only domain_resolve is taken from current; its rules are not carried
    // over.
    if (section == nullptr) {
        return std::make_shared<const Router>(std::vector<Rule>{}, current.domain_resolve_, std::move(resolver));
    }
    return std::make_shared<const Router>(section, std::move(resolver));
}

const Rule* Router::match(const Session& sess) const {
    const auto i = index_->first_match(rules_, sess);
    return i == RuleIndex::npos ? nullptr : &rules_[i];
}

const Rule* Router::match_linear(const Session& sess) const {
    const auto i = first_match_linear(rules_, sess);
    return i == RuleIndex::npos ? nullptr : &rules_[i];
}

boost::asio::awaitable<std::expected<std::string, std::string>> Router::pick_route(const Session& sess) const {
    if (const Rule* r = match(sess)) co_return r->target;
    const std::string no_match = "no matching rules";
    // The second pass happens only for domain destinations with domain_resolve on.
    if (!sess.destination.is_domain() || !domain_resolve_) co_return std::unexpected(no_match);

    const auto& dest = sess.destination.domain();
    // The copy holds the resolver across the suspension at the lookup.
    auto resolver = resolver_;  // this snapshot's resolver, kept for the wait
    if (!resolver) co_return std::unexpected("lookup " + dest.name + " failed: no resolver");

    std::vector<IpAddr> ips;
    std::optional<std::string> failure;
    try {
        ips = co_await resolver->lookup(dest.name);
    } catch (const IoError& e) {
        // Cancellation is rethrown to the caller; every other IoError becomes a lookup failure
        // text.
        if (e.kind() == IoErrorKind::Cancelled) throw;
        failure = e.message();
    }
    if (failure) co_return std::unexpected("lookup " + dest.name + " failed: " + *failure);
    if (ips.empty()) co_return std::unexpected(no_match);

    // A copy is matched, so the caller's session keeps its domain; only the first address is
    // tried, with the original port.
    Session probe = sess;
    probe.destination = SocksAddr(SocketAddr(ips.front(), dest.port));
    logger().trace("re-matching with resolved ip [{}] for [{}]", ips.front().to_string(), log_text(dest.name));
    if (const Rule* r = match(probe)) co_return r->target;
    co_return std::unexpected(no_match);
}

}  // namespace tarn::app
