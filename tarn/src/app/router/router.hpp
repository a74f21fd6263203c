#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/router/condition.hpp"
#include "app/router/domain_resolver.hpp"
#include "session/session.hpp"

namespace tarn::config {
class Router;
}

namespace tarn::app {

class RuleIndex;

// The routing table of a core runtime: ordered rules, each an outbound tag and a condition on the
// session, the resolver used for the second matching pass, and the domain_resolve flag.
//
// A Router is an immutable snapshot shared as std::shared_ptr<const Router>: a reload builds a new one
// and the runtime swaps it in; a session keeps the snapshot it took for the whole route choice, so no
// lock is held while it waits for the resolver.
class Router {
public:
    // Builds from the configuration's router section; with none (nullptr) there are no rules and
    // domain_resolve is false.
    Router(const config::Router* section, std::shared_ptr<const DomainResolver> resolver);
    // Builds from ready rules (tests, tools).
    Router(std::vector<Rule> rules, bool domain_resolve, std::shared_ptr<const DomainResolver> resolver);
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // The rules of a router section, in order. Never fails: a text that does not parse, a GeoIP file
    // that does not open and a rule without any condition are logged and left out. One GeoIP file named
    // by several entries is opened once per call.
    static std::vector<Rule> make_rules(const config::Router& section);

    // The router after a reload: the new section's rules and domain_resolve; with no section (nullptr)
    // no rules and the current domain_resolve. `resolver` is the resolver the new router uses (pass
    // current.resolver() to keep it).
    static std::shared_ptr<const Router> reload(const Router& current, const config::Router* section,
                                                std::shared_ptr<const DomainResolver> resolver);

    // The outbound tag for a session: the target of the first rule whose condition holds. When none
    // holds, the destination is a domain and domain_resolve is on, the name is resolved and the rules
    // are tried once more with the first address (and the same port) in place of the name; the session
    // itself keeps its domain. Errors: "no matching rules"; "lookup <host> failed: <reason>".
    // The caller keeps this router (its shared_ptr) and `sess` alive until the call completes.
    // Cancellation during the lookup propagates as the resolver's exception.
    boost::asio::awaitable<std::expected<std::string, std::string>> pick_route(const Session& sess) const;

    // The first rule whose condition holds for the session as it is (no resolution), or null. Uses the
    // rule index; the answer is always that of match_linear.
    const Rule* match(const Session& sess) const;
    // The same answer by testing every rule in order.
    const Rule* match_linear(const Session& sess) const;

    const std::vector<Rule>& rules() const { return rules_; }
    bool domain_resolve() const { return domain_resolve_; }
    const std::shared_ptr<const DomainResolver>& resolver() const { return resolver_; }

private:
    std::vector<Rule> rules_;
    std::unique_ptr<RuleIndex> index_;
    std::shared_ptr<const DomainResolver> resolver_;
    bool domain_resolve_ = false;
};

}  // namespace tarn::app
