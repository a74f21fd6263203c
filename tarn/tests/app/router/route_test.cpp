// The route choice: first pass, the second pass with a resolved address, and its failures.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/router/router.hpp"
#include "common/io_error.hpp"
#include "router_test_util.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using test_util::dom;
using test_util::ip;
using test_util::LogCapture;
using test_util::R;
using test_util::section;
using Result = std::expected<std::string, std::string>;

// A resolver that answers from memory after a real suspension, or fails with a given text.
class FakeResolver final : public DomainResolver {
public:
    // Addresses that every lookup without a failure returns, in this order; the second-pass cases
    // depend on the order because they expect only the first entry to be matched.
    std::vector<IpAddr> answer;
    // When set, each lookup throws IoError::other with this text after suspending; the table
    // expects pick_route to report it as "lookup <host> failed: <text>".
    std::optional<std::string> failure;
    // Not owned, so the timer must outlive every lookup that waits on it.
    asio::steady_timer* gate = nullptr;  // when set, the lookup waits until the timer is cancelled
    // Every host passed to lookup, in call order, recorded before any suspension; mutable because
    // lookup is const, and an empty list shows the router never asked.
    mutable std::vector<std::string> asked;

    asio::awaitable<std::vector<IpAddr>> lookup(std::string host) const override {
        asked.push_back(host);
        // Posting to its own executor makes the caller really suspend even though the answer is
        // already in memory.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // as_tuple turns the operation_aborted error from a cancelled gate into a value instead of
        // an exception, so cancelling the timer lets the lookup go on normally.
        if (gate != nullptr) co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
        if (failure) throw IoError::other(*failure);
        co_return answer;
    }
};

// Parses each text with make_address and keeps the order; a malformed text makes make_address
// throw, so only literal addresses belong here.
std::vector<IpAddr> addrs(std::initializer_list<const char*> texts) {
    std::vector<IpAddr> out;
    for (auto t : texts) out.push_back(asio::ip::make_address(t));
    return out;
}

// One pick_route scenario: rules and domain_resolve build the section, answer and failure set up
// the resolver, and expected and asked are checked after the choice completes.
struct RouteCase {
    std::string name;
    std::vector<R> rules;
    bool domain_resolve;
    Session sess;
    std::vector<IpAddr> answer;
    std::optional<std::string> failure;
    Result expected;
    std::vector<std::string> asked;  // names the resolver was asked for
};

TEST(RoutePick, Table) {
    // The error text pick_route gives when neither pass finds a rule, shared by most cases.
    const auto no_match = std::unexpected(std::string("no matching rules"));
    // These rules only test addresses, so a domain destination can match them only on the second
    // pass, after a lookup.
    const std::vector<R> cidr_only = {R("lan").cidr("10.0.0.0/8"), R("v6").cidr("2001:db8::/32")};
    const std::vector<RouteCase> cases = {
        {"earlier rule wins",
         {R("a").keyword("exa"), R("b").suffix("example.com")},
         true,
         dom("example.com", 443),
         {},
         {},
         "a",
         {}},
        {"first pass answers without a lookup", cidr_only, true, ip("10.1.1.1", 80), {}, {}, "lan", {}},
        {"ip destination: no lookup", cidr_only, true, ip("11.1.1.1", 80), addrs({"10.0.0.1"}), {}, no_match, {}},
        {"domain_resolve off: no lookup",
         cidr_only,
         false,
         dom("lan.example", 80),
         addrs({"10.0.0.1"}),
         {},
         no_match,
         {}},
        {"empty rule list resolves and fails",
         {},
         true,
         dom("a.example", 80),
         addrs({"10.0.0.1"}),
         {},
         no_match,
         {"a.example"}},
        {"second pass uses the first address only",
         cidr_only,
         true,
         dom("lan.example", 80),
         addrs({"192.0.2.1", "10.0.0.1"}),
         {},
         no_match,
         {"lan.example"}},
        {"second pass matches the first address",
         cidr_only,
         true,
         dom("lan.example", 80),
         addrs({"10.0.0.1", "192.0.2.1"}),
         {},
         "lan",
         {"lan.example"}},
        {"second pass with an IPv6 address",
         cidr_only,
         true,
         dom("v6.example", 80),
         addrs({"2001:db8::5"}),
         {},
         "v6",
         {"v6.example"}},
        {"second pass keeps the port",
         {R("web").cidr("10.0.0.0/8").port("443-443")},
         true,
         dom("w.example", 443),
         addrs({"10.0.0.1"}),
         {},
         "web",
         {"w.example"}},
        {"second pass with the port that fails",
         {R("web").cidr("10.0.0.0/8").port("443-443")},
         true,
         dom("w.example", 80),
         addrs({"10.0.0.1"}),
         {},
         no_match,
         {"w.example"}},
        {"lookup gives no address", cidr_only, true, dom("none.example", 80), {}, {}, no_match, {"none.example"}},
        {"lookup fails",
         cidr_only,
         true,
         dom("bad.example", 80),
         {},
         std::string("all dns servers failed, last error: timeout"),
         std::unexpected(std::string("lookup bad.example failed: all dns servers failed, last error: timeout")),
         {"bad.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh resolver for each case, so asked starts empty and no answer carries over.
        auto resolver = std::make_shared<FakeResolver>();
        resolver->answer = c.answer;
        resolver->failure = c.failure;
        auto s = section(c.rules, c.domain_resolve);
        // The router gets the section by address; declaring the section first keeps it alive for
        // the whole case.
        auto router = std::make_shared<const Router>(&s, resolver);
        // A new io_context for each case, so no work left from an earlier case can resume here.
        asio::io_context io;
        Session sess = c.sess;
        // Copy taken before routing, to show that the second pass matches on the resolved address
        // without writing it into the session.
        const Session before = sess;
        Result got = tarn::test::run_coro(io, router->pick_route(sess));
        EXPECT_EQ(got, c.expected);
        // Compares the whole list, so an extra lookup or a missing one both fail the case.
        EXPECT_EQ(resolver->asked, c.asked);
        EXPECT_EQ(sess.destination, before.destination);  // the session keeps its domain
    }
}

TEST(RoutePick, TraceLineNamesAddressAndDomain) {
    auto& log = LogCapture::get();
    auto resolver = std::make_shared<FakeResolver>();
    resolver->answer = addrs({"10.9.8.7", "10.0.0.1"});
    auto s = section({R("lan").cidr("10.0.0.0/8")}, true);
    Router router(&s, resolver);
    asio::io_context io;
    // Only log text written after this mark is searched, so lines from earlier tests cannot
    // satisfy the check.
    auto mark = log.mark();
    Session sess = dom("printer.lan", 631);
    EXPECT_EQ(tarn::test::run_coro(io, router.pick_route(sess)), Result("lan"));
    auto text = log.since(mark);
    EXPECT_NE(text.find("[TRACE] re-matching with resolved ip [10.9.8.7] for [printer.lan]\n"), std::string::npos)
        << text;
}

// With a null resolver and domain_resolve on, a domain that fails the first pass becomes a lookup
// error with the text "no resolver", in the same form as a failed lookup.
TEST(RoutePick, NoResolverIsALookupFailure) {
    auto s = section({R("lan").cidr("10.0.0.0/8")}, true);
    Router router(&s, nullptr);
    asio::io_context io;
    Session sess = dom("x.example", 1);
    EXPECT_EQ(tarn::test::run_coro(io, router.pick_route(sess)),
              Result(std::unexpected(std::string("lookup x.example failed: no resolver"))));
}

// The shared_ptr parameter is copied into the coroutine frame, so the snapshot stays alive while
// the choice waits even if the caller replaces its own pointer; out must outlive the coroutine.
asio::awaitable<void> route_into(std::shared_ptr<const Router> router, Session sess, std::optional<Result>& out) {
    out = co_await router->pick_route(sess);
}

// A route choice waiting for its lookup holds nothing: other sessions route on the same snapshot, a
// reload builds and publishes a new one, and the waiting choice finishes on the snapshot it started with.
TEST(RoutePick, WaitingLookupBlocksNobody) {
    asio::io_context io;
    // Expiry at time_point::max means the gate opens only through cancel().
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    auto resolver = std::make_shared<FakeResolver>();
    resolver->answer = addrs({"10.0.0.1"});
    resolver->gate = &gate;

    // old-lan can hold only after a lookup, while old-web holds on the first pass for any
    // destination on port 443, so the second session needs no lookup.
    auto s = section({R("old-lan").cidr("10.0.0.0/8"), R("old-web").port("443-443")}, true);
    std::shared_ptr<const Router> current = std::make_shared<const Router>(&s, resolver);

    std::optional<Result> waiting;
    asio::co_spawn(io, route_into(current, dom("printer.lan", 631), waiting), asio::detached);
    // poll runs only ready work without blocking: the lookup records its host and stops at the
    // gate.
    io.poll();
    ASSERT_EQ(resolver->asked.size(), 1u);
    ASSERT_FALSE(waiting.has_value());

    // Meanwhile: another session routes, and a reload swaps in a new snapshot.
    std::optional<Result> quick;
    asio::co_spawn(io, route_into(current, dom("www.example", 443), quick), asio::detached);
    io.restart();
    io.poll();
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(*quick, Result("old-web"));
    EXPECT_FALSE(waiting.has_value());
    auto next = section({R("new-lan").cidr("10.0.0.0/8")}, true);
    // reload builds a new snapshot from the old one and the new section and keeps the same
    // resolver; current now points only to it, while the waiting choice still holds the old one
    // through route_into.
    current = Router::reload(*current, &next, current->resolver());
    EXPECT_EQ(current->rules().front().target, "new-lan");

    gate.cancel();
    io.restart();
    // run_for bounds the wait, so a hung choice fails the test instead of blocking it.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(*waiting, Result("old-lan"));
}

}  // namespace
}  // namespace tarn::app
