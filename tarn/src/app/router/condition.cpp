/*
 * Implements the router's session tests. Each matcher's apply reads one part of the session (the
 * destination's domain, IP address or port, the network, the inbound tag, the sniffed protocol or
 * the attributes) and returns whether it holds. All and Any evaluate their members in order.
 * Regular expressions are compiled once, at construction, through compile, which gives null for a
 * bad pattern; the domain regex then never holds, while an attribute entry then passes. Debug
 * lines are formatted only when the router logger has debug enabled.
 */
#include "app/router/condition.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "app/router/mmdb.hpp"
#include "common/log_text.hpp"
#include "common/text_case.hpp"
#include "log/log.hpp"

namespace tarn::app {
namespace {

// Looked up once and kept in a function-local static, whose initialisation C++ makes thread-safe,
// so concurrent sessions share one reference.
spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::router");
    return lg;
}

// Checked before each debug call so that log_text, to_string and formatting are skipped entirely
// when debug is off.
bool debug_on() {
    return logger().should_log(spdlog::level::debug);
}

// Null for an IP destination, which makes every domain matcher fail on such sessions.
const std::string* dest_domain(const Session& sess) {
    return sess.destination.is_domain() ? &sess.destination.domain().name : nullptr;
}

// Error logging is turned off so a bad pattern writes nothing to RE2's own log; the caller only
// sees the null result.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, opts);
    if (!re->ok()) return nullptr;
    return re;
}

}  // namespace

bool AllCondition::apply(const Session& sess) const {
    for (const auto& m : members_) {
        if (!m->apply(sess)) return false;
    }
    return true;
}

bool AnyCondition::apply(const Session& sess) const {
    for (const auto& m : members_) {
        if (m->apply(sess)) return true;
    }
    return false;
}

bool DomainKeywordMatcher::apply(const Session& sess) const {
    const auto* d = dest_domain(sess);
    if (d == nullptr || d->find(keyword_) == std::string::npos) return false;
    if (debug_on()) logger().debug("[{}] matches domain keyword [{}]", log_text(*d), keyword_);
    return true;
}

bool DomainSuffixMatcher::apply(const Session& sess) const {
    const auto* d = dest_domain(sess);
    if (d == nullptr) return false;
    const std::string_view name(*d);
    bool hit = name == suffix_;
    // The size test guarantees the index before the suffix exists. Example with suffix
    // "example.com": "example.com" hits by equality, "a.example.com" hits because the byte before
    // the suffix is '.', and "badexample.com" misses because that byte is 'd'.
    if (!hit && name.size() > suffix_.size()) {
        hit = name.ends_with(suffix_) && name[name.size() - suffix_.size() - 1] == '.';
    }
    if (!hit) return false;
    if (debug_on()) logger().debug("[{}] matches domain suffix [{}]", log_text(*d), suffix_);
    return true;
}

bool DomainFullMatcher::apply(const Session& sess) const {
    const auto* d = dest_domain(sess);
    if (d == nullptr || *d != value_) return false;
    if (debug_on()) logger().debug("{} matches domain [{}]", log_text(*d), value_);
    return true;
}

DomainRegexMatcher::DomainRegexMatcher(const std::string& pattern) : re_(compile(pattern)) {}
DomainRegexMatcher::~DomainRegexMatcher() = default;

bool DomainRegexMatcher::apply(const Session& sess) const {
    const auto* d = dest_domain(sess);
    if (d == nullptr || !re_) return false;
    // PartialMatch is unanchored, so "oo" matches inside "foo.com".
    return re2::RE2::PartialMatch(*d, *re_);
}

bool IpCidrMatcher::apply(const Session& sess) const {
    if (!sess.destination.is_ip()) return false;
    const IpAddr addr = sess.destination.ip().address();
    const bool v6 = addr.is_v6();
    // Converted once and reused for every block; the v6 flag lets a block of the other family
    // refuse.
    const Uint128 bits = to_uint128(addr);
    for (const auto& b : blocks_) {
        if (b.contains(v6, bits)) {
            if (debug_on()) logger().debug("[{}] matches ip-cidr [{}]", addr.to_string(), b.to_string());
            return true;
        }
    }
    return false;
}

MmdbMatcher::MmdbMatcher(std::shared_ptr<const MmdbDatabase> db, std::string country_code)
    : db_(std::move(db)), code_(std::move(country_code)), code_lower_(unicode_lower(code_)) {}

bool MmdbMatcher::apply(const Session& sess) const {
    if (!sess.destination.is_ip()) return false;
    const IpAddr addr = sess.destination.ip().address();
    auto code = db_->country_code(addr);
    // Both sides are lower-cased, so a database code "US" matches a configured "us"; an address
    // the database does not know gives no code and fails.
    if (!code || unicode_lower(*code) != code_lower_) return false;
    if (debug_on()) logger().debug("[{}] matches geoip code [{}]", addr.to_string(), code_);
    return true;
}

bool PortRangeMatcher::apply(const Session& sess) const {
    const auto p = sess.destination.port();
    // Inclusive at both ends; a range with start above end never holds.
    if (p < range_.start || p > range_.end) return false;
    if (debug_on()) logger().debug("[{}] matches port range [{}-{}]", p, range_.start, range_.end);
    return true;
}

bool NetworkMatcher::apply(const Session& sess) const {
    for (auto v : values_) {
        if (v == sess.network) {
            if (debug_on()) logger().debug("[{}] matches network [{}]", to_string(sess.network), to_string(v));
            return true;
        }
    }
    return false;
}

bool InboundTagMatcher::apply(const Session& sess) const {
    for (const auto& t : tags_) {
        if (t == sess.inbound_tag) {
            if (debug_on()) logger().debug("[{}] matches inbound tag [{}]", sess.inbound_tag, t);
            return true;
        }
    }
    return false;
}

bool ProtocolMatcher::apply(const Session& sess) const {
    for (auto v : values_) {
        if (v == sess.protocol) {
            if (debug_on()) logger().debug("[{}] matches protocol [{}]", to_string(sess.protocol), to_string(v));
            return true;
        }
    }
    return false;
}

AttrMatcher::AttrMatcher(const std::map<std::string, std::string>& attrs) {
    entries_.reserve(attrs.size());
    for (const auto& [name, pattern] : attrs) {
        // The pattern is lower-cased before compiling and the value is lower-cased in apply, so
        // matching ignores case.
        entries_.push_back(Entry{name, pattern, compile(unicode_lower(pattern))});
    }
}
AttrMatcher::~AttrMatcher() = default;

bool AttrMatcher::apply(const Session& sess) const {
    for (const auto& e : entries_) {
        auto it = sess.attrs.find(e.name);
        // A missing or empty attribute is skipped rather than failing, so a session without
        // attributes passes every entry.
        if (it == sess.attrs.end() || it->second.empty()) continue;
        const std::string& value = it->second;
        if (e.re && !re2::RE2::PartialMatch(unicode_lower(value), *e.re)) {
            if (debug_on()) logger().debug("[attr][{}-{}] dismatches attr [{}]", e.name, e.pattern, log_text(value));
            return false;
        }
        if (debug_on()) logger().debug("[attr][{}-{}] matches attr [{}]", e.name, e.pattern, log_text(value));
    }
    return true;
}

}  // namespace tarn::app
