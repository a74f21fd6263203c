#include "app/router/rule_index.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace tarn::app {
namespace {

using RuleId = std::uint32_t;
using IdList = std::vector<RuleId>;

// ---- what a condition requires of a session ---------------------------------------------------------

// A necessary condition of a condition tree. Domain and Ip say which kind of destination it needs; when
// `keyed`, the names or blocks listed are the only ways it can hold.
struct Need {
    enum class Kind { Any, Never, Domain, Ip };
    Kind kind = Kind::Any;
    bool keyed = false;
    std::vector<std::string_view> full;    // whole names
    std::vector<std::string_view> suffix;  // label suffixes
    std::vector<CidrBlock> blocks;

    static Need any() { return {}; }
    static Need never() { return of(Kind::Never); }
    static Need of(Kind k) {
        Need n;
        n.kind = k;
        return n;
    }
};

Need classify(const Condition& c);

// Some member holds: the union of the members' needs.
Need classify_any(const std::vector<ConditionPtr>& members) {
    std::vector<Need> needs;
    for (const auto& m : members) {
        Need n = classify(*m);
        if (n.kind != Need::Kind::Never) needs.push_back(std::move(n));
    }
    if (needs.empty()) return Need::never();
    const Need::Kind kind = needs.front().kind;
    if (kind == Need::Kind::Any) return Need::any();
    for (const auto& n : needs) {
        if (n.kind != kind) return Need::any();
    }
    Need out = Need::of(kind);
    out.keyed = std::all_of(needs.begin(), needs.end(), [](const Need& n) { return n.keyed; });
    if (out.keyed) {
        for (auto& n : needs) {
            out.full.insert(out.full.end(), n.full.begin(), n.full.end());
            out.suffix.insert(out.suffix.end(), n.suffix.begin(), n.suffix.end());
            out.blocks.insert(out.blocks.end(), n.blocks.begin(), n.blocks.end());
        }
    }
    return out;
}

// Every member holds: any one member's need is necessary; the most selective one is kept.
Need classify_all(const std::vector<ConditionPtr>& members) {
    std::vector<Need> needs;
    bool domain = false;
    bool ip = false;
    for (const auto& m : members) {
        Need n = classify(*m);
        if (n.kind == Need::Kind::Never) return Need::never();
        domain = domain || n.kind == Need::Kind::Domain;
        ip = ip || n.kind == Need::Kind::Ip;
        needs.push_back(std::move(n));
    }
    if (domain && ip) return Need::never();  // a destination is never both
    for (auto& n : needs) {
        if (n.keyed) return std::move(n);
    }
    if (domain) return Need::of(Need::Kind::Domain);
    if (ip) return Need::of(Need::Kind::Ip);
    return Need::any();
}

Need classify(const Condition& c) {
    if (const auto* m = dynamic_cast<const DomainFullMatcher*>(&c)) {
        Need n = Need::of(Need::Kind::Domain);
        n.keyed = true;
        n.full.push_back(m->value());
        return n;
    }
    if (const auto* m = dynamic_cast<const DomainSuffixMatcher*>(&c)) {
        Need n = Need::of(Need::Kind::Domain);
        n.keyed = true;
        n.suffix.push_back(m->suffix());
        return n;
    }
    if (dynamic_cast<const DomainKeywordMatcher*>(&c) != nullptr ||
        dynamic_cast<const DomainRegexMatcher*>(&c) != nullptr) {
        return Need::of(Need::Kind::Domain);
    }
    if (const auto* m = dynamic_cast<const IpCidrMatcher*>(&c)) {
        if (m->blocks().empty()) return Need::never();
        Need n = Need::of(Need::Kind::Ip);
        n.keyed = true;
        n.blocks = m->blocks();
        return n;
    }
    if (dynamic_cast<const MmdbMatcher*>(&c) != nullptr) return Need::of(Need::Kind::Ip);
    if (const auto* m = dynamic_cast<const NetworkMatcher*>(&c)) {
        return m->values().empty() ? Need::never() : Need::any();
    }
    if (const auto* m = dynamic_cast<const AnyCondition*>(&c)) return classify_any(m->members());
    if (const auto* m = dynamic_cast<const AllCondition*>(&c)) return classify_all(m->members());
    return Need::any();
}

// ---- sorted range table of address blocks -------------------------------------------------------------

// The address space of one family cut into segments at every block boundary; each segment lists the
// distinct blocks that cover it. Blocks nest or are disjoint, so a segment has at most one block per
// prefix length and the table stays linear in the number of blocks.
template <typename U>
class RangeTable {
public:
    struct Block {
        U first;
        U last;
        RuleId id;  // distinct-block number
    };

    void build(std::vector<Block> blocks) {
        starts_.clear();
        offsets_.clear();
        cover_.clear();
        std::vector<U> points{0};
        for (const auto& b : blocks) {
            points.push_back(b.first);
            if (b.last != std::numeric_limits<U>::max()) points.push_back(static_cast<U>(b.last + 1));
        }
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.first < b.first; });

        std::vector<Block> active;
        std::size_t next = 0;
        for (U p : points) {
            std::erase_if(active, [&](const Block& b) { return b.last < p; });
            while (next < blocks.size() && blocks[next].first <= p) active.push_back(blocks[next++]);
            starts_.push_back(p);
            offsets_.push_back(static_cast<std::uint32_t>(cover_.size()));
            for (const auto& b : active) cover_.push_back(b.id);
        }
        offsets_.push_back(static_cast<std::uint32_t>(cover_.size()));
    }

    // The distinct blocks that contain the address.
    std::span<const RuleId> cover(U addr) const {
        if (starts_.empty()) return {};
        auto it = std::upper_bound(starts_.begin(), starts_.end(), addr);
        const auto i = static_cast<std::size_t>(it - starts_.begin()) - 1;  // starts_[0] == 0
        return std::span<const RuleId>(cover_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
    }

private:
    std::vector<U> starts_;
    std::vector<std::uint32_t> offsets_;
    std::vector<RuleId> cover_;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct NameEntry {
    IdList full;    // rules that hold for exactly this name
    IdList suffix;  // rules that hold for this name and names ending in "." + this name
};

void add_id(IdList& list, RuleId id) {
    if (list.empty() || list.back() != id) list.push_back(id);
}

// Up to this many candidate lists are merged on the stack; a session needing more (a name of hundreds of
// labels) is answered by the plain scan.
constexpr std::size_t kMaxLists = 300;

struct Lists {
    // Left uninitialised: only the first n entries are ever read.
    std::array<const RuleId*, kMaxLists> cur;
    std::array<const RuleId*, kMaxLists> end;
    std::size_t n = 0;
    bool overflow = false;

    void add(const IdList& l) {
        if (l.empty()) return;
        if (n == kMaxLists) {
            overflow = true;
            return;
        }
        cur[n] = l.data();
        end[n] = l.data() + l.size();
        ++n;
    }
};

}  // namespace

struct RuleIndex::Impl {
    IdList any;         // rules the index cannot narrow
    IdList domain_any;  // rules that need a domain destination, by no particular name
    IdList ip_any;      // rules that need an IP destination, in no particular block
    std::unordered_map<std::string, NameEntry, StringHash, std::equal_to<>> names;
    std::vector<IdList> block_rules;  // distinct block -> rules
    RangeTable<std::uint32_t> v4;
    RangeTable<Uint128> v6;
};

RuleIndex::RuleIndex(const std::vector<Rule>& rules) {
    // Rule positions are 32-bit here, with the largest value kept as "none"; a longer list (never built
    // from a real configuration) is simply scanned.
    if (rules.size() >= std::numeric_limits<RuleId>::max()) return;
    impl_ = std::make_unique<Impl>();
    auto& m = *impl_;
    std::map<std::tuple<bool, Uint128, std::uint8_t>, RuleId> block_ids;
    std::vector<RangeTable<std::uint32_t>::Block> v4_blocks;
    std::vector<RangeTable<Uint128>::Block> v6_blocks;

    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto id = static_cast<RuleId>(i);
        Need need = classify(*rules[i].condition);
        switch (need.kind) {
            case Need::Kind::Never: break;
            case Need::Kind::Any: m.any.push_back(id); break;
            case Need::Kind::Domain:
                if (!need.keyed) {
                    m.domain_any.push_back(id);
                    break;
                }
                for (auto name : need.full) add_id(m.names[std::string(name)].full, id);
                for (auto name : need.suffix) add_id(m.names[std::string(name)].suffix, id);
                break;
            case Need::Kind::Ip:
                if (!need.keyed) {
                    m.ip_any.push_back(id);
                    break;
                }
                for (const auto& b : need.blocks) {
                    auto [it, fresh] =
                        block_ids.try_emplace({b.v6, b.network, b.prefix}, static_cast<RuleId>(m.block_rules.size()));
                    if (fresh) {
                        m.block_rules.emplace_back();
                        if (b.v6) {
                            v6_blocks.push_back({b.network, b.last(), it->second});
                        } else {
                            v4_blocks.push_back({static_cast<std::uint32_t>(b.network),
                                                 static_cast<std::uint32_t>(b.last()), it->second});
                        }
                    }
                    add_id(m.block_rules[it->second], id);
                }
                break;
        }
    }
    m.v4.build(std::move(v4_blocks));
    m.v6.build(std::move(v6_blocks));
}

RuleIndex::~RuleIndex() = default;

std::size_t RuleIndex::first_match(const std::vector<Rule>& rules, const Session& sess) const {
    if (!impl_) return first_match_linear(rules, sess);
    const auto& m = *impl_;
    Lists lists;
    lists.add(m.any);
    if (sess.destination.is_domain()) {
        lists.add(m.domain_any);
        const std::string_view name(sess.destination.domain().name);
        if (!m.names.empty()) {
            if (auto it = m.names.find(name); it != m.names.end()) {
                lists.add(it->second.full);
                lists.add(it->second.suffix);
            }
            for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
                if (auto it = m.names.find(name.substr(dot + 1)); it != m.names.end()) lists.add(it->second.suffix);
            }
        }
    } else {
        lists.add(m.ip_any);
        const IpAddr addr = sess.destination.ip().address();
        const auto cover = addr.is_v4() ? m.v4.cover(addr.to_v4().to_uint()) : m.v6.cover(to_uint128(addr));
        for (RuleId b : cover) lists.add(m.block_rules[b]);
    }
    if (lists.overflow) return first_match_linear(rules, sess);

    // Test the candidates in rule order: repeatedly take the smallest head of the sorted lists (a rule
    // can sit in several lists; every list whose head it is moves past it).
    constexpr RuleId kNone = std::numeric_limits<RuleId>::max();
    for (;;) {
        RuleId best = kNone;
        for (std::size_t i = 0; i < lists.n; ++i) {
            if (lists.cur[i] != lists.end[i]) best = std::min(best, *lists.cur[i]);
        }
        if (best == kNone) return npos;
        if (rules[best].condition->apply(sess)) return best;
        for (std::size_t i = 0; i < lists.n; ++i) {
            if (lists.cur[i] != lists.end[i] && *lists.cur[i] == best) ++lists.cur[i];
        }
    }
}

std::size_t first_match_linear(const std::vector<Rule>& rules, const Session& sess) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].condition->apply(sess)) return i;
    }
    return RuleIndex::npos;
}

}  // namespace tarn::app
