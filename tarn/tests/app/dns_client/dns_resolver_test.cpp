// The router resolves through the runtime's DNS client cell: a reload of the DNS client reaches the
// router's second matching pass without a new router.
#include "app/dns_client/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/router/router.hpp"
#include "config.pb.h"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using Picked = std::expected<std::string, std::string>;

// Builds a client whose hosts table maps one name to one address, so looking up that name needs no
// server.
std::shared_ptr<const DnsClient> client_with(const std::string& name, const char* ip) {
    DnsClient::Settings s;
    s.hosts[name] = {asio::ip::make_address(ip)};
    s.cache_size = 8;
    return DnsClient::make(std::move(s));
}

TEST(SnapshotDomainResolver, FollowsTheDnsClientCell) {
    auto cell = std::make_shared<Snapshot<DnsClient>>(client_with("name.test", "198.51.100.1"));
    config::Router section;
    section.set_domain_resolve(true);
    auto* rule = section.add_rules();
    rule->set_target_tag("lab");
    rule->add_ip_cidrs("192.0.2.0/24");
    // The router holds the resolver, and the resolver holds the cell rather than a client, so a
    // later store into the cell changes what this same router resolves.
    auto router = std::make_shared<const Router>(&section, std::make_shared<const SnapshotDomainResolver>(cell));

    Session sess;
    sess.destination = SocksAddr::domain("name.test", 443);
    asio::io_context io;
    auto pick = [&] {
        return test::run_coro(io, [](std::shared_ptr<const Router> r, Session s) -> asio::awaitable<Picked> {
            co_return co_await r->pick_route(s);
        }(router, sess));
    };
    EXPECT_EQ(pick(), Picked(std::unexpected("no matching rules")));

    // Only the cell changes; the new address falls inside the rule's CIDR, so the second pick
    // yields "lab".
    cell->store(client_with("name.test", "192.0.2.7"));
    EXPECT_EQ(pick(), Picked("lab"));
}

TEST(SnapshotDomainResolver, LookupFailuresReachTheRouter) {
    // With no hosts and no servers, the lookup has nowhere to go and must fail.
    auto cell = std::make_shared<Snapshot<DnsClient>>(DnsClient::make({.cache_size = 8}));
    SnapshotDomainResolver resolver(cell);
    asio::io_context io;
    std::string error;
    test::run_coro(io, [](const SnapshotDomainResolver& r, std::string& err) -> asio::awaitable<void> {
        try {
            co_await r.lookup("nothing.test");
        } catch (const IoError& e) {
            err = e.message();
        }
    }(resolver, error));
    // error stays empty unless an IoError was caught, so this check also fails if the lookup
    // succeeds.
    EXPECT_EQ(error, "no dns servers");
}

}  // namespace
}  // namespace tarn::app
