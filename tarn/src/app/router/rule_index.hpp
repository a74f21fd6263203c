#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/router/condition.hpp"

namespace tarn::app {

// Narrows which rules a session can match, so a lookup does not test thousands of rules one by one.
// From every rule's condition tree it derives a necessary condition: "only domain destinations whose
// name is one of these full names or ends in one of these suffixes", "only IP destinations inside these
// blocks", "only domains", "only IP addresses", "never", or "anything". A lookup collects the rules whose
// necessary condition the session meets (a hash of names and suffixes, a sorted table of address
// ranges) and tests their whole conditions in rule order; the first that holds is the answer. Rules
// left out cannot hold, so the answer equals that of testing every rule in order.
class RuleIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    explicit RuleIndex(const std::vector<Rule>& rules);
    ~RuleIndex();
    RuleIndex(const RuleIndex&) = delete;
    RuleIndex& operator=(const RuleIndex&) = delete;

    // Position of the first rule whose condition holds, or npos.
    std::size_t first_match(const std::vector<Rule>& rules, const Session& sess) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Position of the first rule whose condition holds, testing every rule in order.
std::size_t first_match_linear(const std::vector<Rule>& rules, const Session& sess);

}  // namespace tarn::app
