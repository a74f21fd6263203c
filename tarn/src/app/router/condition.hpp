#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/router/rule_text.hpp"
#include "session/session.hpp"

namespace re2 {
class RE2;
}

namespace tarn::app {

class MmdbDatabase;

// A test on a session. Conditions are immutable once built and keep no state, so any number of
// sessions evaluate them at once; apply may write a debug line and changes nothing else.
class Condition {
public:
    virtual ~Condition() = default;
    virtual bool apply(const Session& sess) const = 0;
};

using ConditionPtr = std::unique_ptr<Condition>;

// Every member holds (tested in order, stops at the first that fails); an empty list holds.
class AllCondition final : public Condition {
public:
    explicit AllCondition(std::vector<ConditionPtr> members) : members_(std::move(members)) {}
    bool apply(const Session& sess) const override;
    const std::vector<ConditionPtr>& members() const { return members_; }

private:
    std::vector<ConditionPtr> members_;
};

// Some member holds (tested in order, stops at the first that holds); an empty list never holds.
class AnyCondition final : public Condition {
public:
    explicit AnyCondition(std::vector<ConditionPtr> members) : members_(std::move(members)) {}
    bool apply(const Session& sess) const override;
    const std::vector<ConditionPtr>& members() const { return members_; }

private:
    std::vector<ConditionPtr> members_;
};

// A domain destination that contains the keyword.
class DomainKeywordMatcher final : public Condition {
public:
    explicit DomainKeywordMatcher(std::string keyword) : keyword_(std::move(keyword)) {}
    bool apply(const Session& sess) const override;

private:
    std::string keyword_;
};

// A domain destination whose last labels equal the suffix's labels (split at every ".", empty labels
// count, no case folding): the name equals the suffix or ends with "." followed by it.
class DomainSuffixMatcher final : public Condition {
public:
    explicit DomainSuffixMatcher(std::string suffix) : suffix_(std::move(suffix)) {}
    bool apply(const Session& sess) const override;
    const std::string& suffix() const { return suffix_; }

private:
    std::string suffix_;
};

// A domain destination equal to the value.
class DomainFullMatcher final : public Condition {
public:
    explicit DomainFullMatcher(std::string value) : value_(std::move(value)) {}
    bool apply(const Session& sess) const override;
    const std::string& value() const { return value_; }

private:
    std::string value_;
};

// A domain destination in which the expression finds a match (not anchored). The pattern is compiled
// once here; one that does not compile never holds.
class DomainRegexMatcher final : public Condition {
public:
    explicit DomainRegexMatcher(const std::string& pattern);
    ~DomainRegexMatcher() override;
    bool apply(const Session& sess) const override;

private:
    std::unique_ptr<re2::RE2> re_;  // null when the pattern did not compile
};

// An IP destination inside one of the blocks (blocks of the other family are skipped).
class IpCidrMatcher final : public Condition {
public:
    explicit IpCidrMatcher(std::vector<CidrBlock> blocks) : blocks_(std::move(blocks)) {}
    bool apply(const Session& sess) const override;
    const std::vector<CidrBlock>& blocks() const { return blocks_; }

private:
    std::vector<CidrBlock> blocks_;
};

// An IP destination whose country in the GeoIP database is the code (compared in lower case).
class MmdbMatcher final : public Condition {
public:
    MmdbMatcher(std::shared_ptr<const MmdbDatabase> db, std::string country_code);
    bool apply(const Session& sess) const override;

private:
    std::shared_ptr<const MmdbDatabase> db_;
    std::string code_;        // as configured, for the log line
    std::string code_lower_;  // compared
};

// The destination port (of a domain or of an IP address) lies in [start, end].
class PortRangeMatcher final : public Condition {
public:
    explicit PortRangeMatcher(PortRange range) : range_(range) {}
    bool apply(const Session& sess) const override;

private:
    PortRange range_;
};

class NetworkMatcher final : public Condition {
public:
    explicit NetworkMatcher(std::vector<Network> values) : values_(std::move(values)) {}
    bool apply(const Session& sess) const override;
    const std::vector<Network>& values() const { return values_; }

private:
    std::vector<Network> values_;
};

class InboundTagMatcher final : public Condition {
public:
    explicit InboundTagMatcher(std::vector<std::string> tags) : tags_(std::move(tags)) {}
    bool apply(const Session& sess) const override;

private:
    std::vector<std::string> tags_;
};

class ProtocolMatcher final : public Condition {
public:
    explicit ProtocolMatcher(std::vector<SniffedProtocol> values) : values_(std::move(values)) {}
    bool apply(const Session& sess) const override;

private:
    std::vector<SniffedProtocol> values_;
};

// Holds when no attribute of the map contradicts the session's attributes: an attribute the session
// lacks or has empty passes; otherwise the lower-cased value must contain a match of the lower-cased
// pattern. A pattern that does not compile passes.
class AttrMatcher final : public Condition {
public:
    explicit AttrMatcher(const std::map<std::string, std::string>& attrs);
    ~AttrMatcher() override;
    bool apply(const Session& sess) const override;

private:
    struct Entry {
        std::string name;
        std::string pattern;
        std::unique_ptr<re2::RE2> re;  // null when the lower-cased pattern did not compile
    };
    std::vector<Entry> entries_;
};

// One routing rule: the outbound tag it routes to and its condition (an AllCondition of its parts).
struct Rule {
    std::string target;
    ConditionPtr condition;
};

}  // namespace tarn::app
