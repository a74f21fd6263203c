// Lookups against real peers: dnsmasq for ordinary answers, and a scripted server in the test's own
// io_context for what dnsmasq never does (wrong ids, foreign senders, late answers, silence, errors).
// The process runs with DNS_TIMEOUT=1 and MAX_DNS_RETRIES=2 unless its ctest entry says otherwise.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/dns_client/dns_client.hpp"
#include "common/io_error.hpp"
#include "dns_test_support.hpp"
#include "option/option.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using test::AnswerSpec;
using test::Bytes;
using test::Dnsmasq;
using test::LookupResult;
using test::ManualClock;
using test::ScriptedServer;
using test::texts;
using Ips = std::vector<std::string>;

// Positional aggregate: servers, static hosts, DoH entries, a cache of 64, and the manual clock's
// function, so cache deadlines move only when a test advances the clock.
std::shared_ptr<const DnsClient> client_for(std::vector<SocketAddr> servers, const ManualClock& clock,
                                            DnsClient::Hosts hosts = {}, std::vector<std::string> doh = {}) {
    return DnsClient::make({std::move(servers), std::move(hosts), std::move(doh), 64, clock.fn()});
}

std::string cached(const DnsClient& c, const std::string& host) {
    auto r = c.get_cached(host);
    if (!r) return r.error();
    std::string out;
    for (const auto& t : texts(*r)) out += (out.empty() ? "" : ",") + t;
    return out;
}

template <typename F>
void serve(asio::io_context& io, F script) {
    // The script only makes progress while a lookup runs this io_context, so a script never runs
    // ahead of the lookup that drives it.
    asio::co_spawn(io, std::move(script), asio::detached);
}

// A one-shot event for scripts in one io_context: wait() returns once fire() was called.
class Event {
public:
    // A deadline of time_point::max means the timer never expires by itself; only the cancel in
    // fire() wakes a waiter.
    explicit Event(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
    void fire() {
        fired_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        // fired_ is checked first because a timer cancelled before anyone waits on it would not
        // wake a later wait; as_tuple keeps the cancellation error from being thrown.
        if (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

// These scripts expect exactly one question (A) per lookup.
class DnsLookup : public ::testing::Test {
protected:
    void SetUp() override {
        if (option::ENABLE_IPV6()) GTEST_SKIP() << "scripted servers expect A questions only";
    }
    asio::io_context io;
    ManualClock clock;
};

TEST_F(DnsLookup, LiteralAddressesAskNobody) {
    auto client = client_for({}, clock);
    for (const std::string literal : {"192.0.2.7", "2001:db8::7"}) {
        SCOPED_TRACE(literal);
        EXPECT_EQ(test::run_lookup(io, client, literal).ips, Ips{literal});
        // A literal is answered without being cached, so the cache read reports "empty result".
        EXPECT_EQ(cached(*client, literal), "empty result");
    }
    // A literal is the whole name: one that only begins with one (up to a NUL) is a name, and a name
    // holding a NUL is refused, never answered with the literal before it.
    using namespace std::string_literals;
    const auto r = test::run_lookup(io, client, "127.0.0.1\0.allowed.test"s);
    EXPECT_TRUE(r.ips.empty());
    // rfind at position 0 returns 0 only when the error starts with the prefix, so this checks the
    // error's beginning.
    EXPECT_EQ(r.error.rfind("invalid domain name [", 0), 0u) << r.error;
}

TEST_F(DnsLookup, NothingToAskOrNothingValidToAsk) {
    auto client = client_for({}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "a.test").error, "no dns servers");
    // 64 bytes is one more than a DNS label may hold; the name error is expected even with no
    // servers, so names are checked before the "no dns servers" case.
    const std::string long_label(64, 'x');
    auto r = test::run_lookup(io, client, long_label + ".test");
    EXPECT_EQ(r.error.rfind("invalid domain name [" + long_label + ".test]: ", 0), 0u) << r.error;
}

TEST_F(DnsLookup, StaticHosts) {
    ScriptedServer server(io);
    serve(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto q = co_await server.receive();
            const std::string name = test::inspect_query(q.bytes).name;
            auto answer = test::make_answer(q.bytes, {.records = {name + " 60 IN A 192.0.2.9"}});
            co_await server.send(answer, q.from);
        }
    });
    DnsClient::Hosts hosts = {
        {"one.test", {*parse_ip("192.0.2.1")}},
        {"two.test", {*parse_ip("192.0.2.2"), *parse_ip("192.0.2.3")}},
        {"none.test", {}},
    };
    auto client = client_for({server.addr()}, clock, hosts);

    // One address: from the table every time, never cached.
    EXPECT_EQ(test::run_lookup(io, client, "one.test").ips, Ips{"192.0.2.1"});
    // A single-address entry is answered from the table on each lookup, so nothing is stored and
    // the cache read reports "empty result".
    EXPECT_EQ(cached(*client, "one.test"), "empty result");

    // Two addresses: from the table once, then from the cache (which a promotion reorders) for 6000 s.
    EXPECT_EQ(test::run_lookup(io, client, "two.test").ips, (Ips{"192.0.2.2", "192.0.2.3"}));
    client->promote_address("two.test", *parse_ip("192.0.2.3"));
    clock.advance(std::chrono::seconds(5999));
    // 5999 s is still before the 6000 s deadline, so the promoted order .3, .2 comes back from the
    // cache.
    EXPECT_EQ(test::run_lookup(io, client, "two.test").ips, (Ips{"192.0.2.3", "192.0.2.2"}));
    clock.advance(std::chrono::seconds(2));
    // At 6001 s the entry has expired and the table answers again in its own order.
    EXPECT_EQ(test::run_lookup(io, client, "two.test").ips, (Ips{"192.0.2.2", "192.0.2.3"}));

    // A name without addresses is asked of the servers; names match byte for byte.
    EXPECT_EQ(test::run_lookup(io, client, "none.test").ips, Ips{"192.0.2.9"});
    // One query so far: one.test and two.test never reached the server, and only the empty entry
    // none.test did.
    EXPECT_EQ(server.queries.size(), 1u);
    // The uppercase name misses the table and goes to the server, showing the match is case
    // sensitive.
    EXPECT_EQ(test::run_lookup(io, client, "ONE.test").ips, Ips{"192.0.2.9"});  // the server answers anything
    EXPECT_EQ(server.queries.size(), 2u);
}

TEST_F(DnsLookup, DnsmasqAnswersAreCached) {
    Dnsmasq dnsmasq({"--local-ttl=300", "--address=/cached.test/192.0.2.21"});
    auto client = client_for({dnsmasq.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "cached.test").ips, Ips{"192.0.2.21"});
    EXPECT_EQ(cached(*client, "cached.test"), "192.0.2.21");

    // With dnsmasq stopped, a later answer can only come from the cache: cached.test still answers
    // at 299 s of its 300 s TTL, while an uncached name fails.
    dnsmasq.stop();
    clock.advance(std::chrono::seconds(299));
    EXPECT_EQ(test::run_lookup(io, client, "cached.test").ips, Ips{"192.0.2.21"});
    EXPECT_EQ(test::run_lookup(io, client, "uncached.test").error, "could not resolve to any address");
    clock.advance(std::chrono::seconds(2));
    // At 301 s the entry has expired and nobody answers.
    EXPECT_EQ(test::run_lookup(io, client, "cached.test").error, "could not resolve to any address");
}

TEST_F(DnsLookup, ZeroTtlIsAskedAgain) {
    // dnsmasq gives its --address answers a TTL of 0 unless told otherwise.
    Dnsmasq dnsmasq({"--address=/zero.test/192.0.2.22"});
    auto client = client_for({dnsmasq.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "zero.test").ips, Ips{"192.0.2.22"});
    // With TTL 0 the deadline equals the unadvanced manual time, and an entry still counts as
    // valid exactly at its deadline, so this second lookup sends no query.
    EXPECT_EQ(test::run_lookup(io, client, "zero.test").ips, Ips{"192.0.2.22"});  // valid at its deadline
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(cached(*client, "zero.test"), "entry expired");
    // One millisecond later the entry is expired and a second query is sent, which makes two in
    // all.
    EXPECT_EQ(test::run_lookup(io, client, "zero.test").ips, Ips{"192.0.2.22"});
    // Waiting for two lines before counting makes sure dnsmasq has logged both queries, so the
    // exact count cannot come too early.
    EXPECT_TRUE(dnsmasq.wait_for_lines("query[A] zero.test", 2));
    EXPECT_EQ(dnsmasq.count_lines("query[A] zero.test"), 2u);
}

// A fully qualified name (with its final dot) is asked as the name itself.
TEST_F(DnsLookup, FullyQualifiedNames) {
    Dnsmasq dnsmasq({"--address=/fqdn.test/192.0.2.23"});
    auto client = client_for({dnsmasq.addr()}, clock);
    const struct {
        const char* host;
        Ips ips;
        const char* error_start;
    } rows[] = {
        {"fqdn.test.", {"192.0.2.23"}, ""},
        {"www.fqdn.test.", {"192.0.2.23"}, ""},
        {"fqdn.test..", {}, "invalid domain name [fqdn.test..]: "},
        {".", {}, "invalid domain name [.]: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.host);
        auto got = test::run_lookup(io, client, r.host);
        EXPECT_EQ(got.ips, r.ips);
        EXPECT_EQ(got.error.rfind(r.error_start, 0), 0u) << got.error;
    }
    EXPECT_TRUE(dnsmasq.wait_for_lines("query[A] www.fqdn.test from", 1));
    EXPECT_EQ(dnsmasq.count_lines("query[A] fqdn.test from"), 1u);
}

TEST_F(DnsLookup, FirstRecordTtlDecidesTheDeadline) {
    ScriptedServer server(io);
    serve(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto q = co_await server.receive();
            auto answer =
                test::make_answer(q.bytes, {.records = {"c.test. 300 IN CNAME d.test.", "d.test. 60 IN A 192.0.2.30"}});
            co_await server.send(answer, q.from);
        }
    });
    auto client = client_for({server.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "c.test").ips, Ips{"192.0.2.30"});
    clock.advance(std::chrono::seconds(300));
    // At exactly 300 s the entry is still served from the cache (one query); at 301 s it is asked
    // again (two queries).
    EXPECT_EQ(test::run_lookup(io, client, "c.test").ips, Ips{"192.0.2.30"});
    EXPECT_EQ(server.queries.size(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(test::run_lookup(io, client, "c.test").ips, Ips{"192.0.2.30"});
    EXPECT_EQ(server.queries.size(), 2u);
}

TEST_F(DnsLookup, AllServersAtOnceOneSilent) {
    Dnsmasq dnsmasq({"--address=/both.test/192.0.2.23"});
    ScriptedServer silent(io);
    serve(io, silent.stay_silent());
    // Both orders must succeed: all servers are asked at once, so a silent server placed first
    // does not hold up the answer of the one after it.
    for (auto order : {0, 1}) {
        SCOPED_TRACE(order);
        auto servers = order == 0 ? std::vector<SocketAddr>{silent.addr(), dnsmasq.addr()}
                                  : std::vector<SocketAddr>{dnsmasq.addr(), silent.addr()};
        auto client = client_for(servers, clock);
        EXPECT_EQ(test::run_lookup(io, client, "both.test").ips, Ips{"192.0.2.23"});
    }
    // The silent server was still asked, so the answer did not come from skipping it.
    EXPECT_FALSE(silent.queries.empty());
}

TEST_F(DnsLookup, RetryWithTheSameQuery) {
    ScriptedServer server(io);
    serve(io, [&]() -> asio::awaitable<void> {
        // This first query goes unanswered, so the client sends a second attempt once DNS_TIMEOUT
        // runs out.
        co_await server.receive();  // the first attempt goes unanswered
        auto q = co_await server.receive();
        auto answer = test::make_answer(q.bytes, {.records = {"late.test. 60 IN A 192.0.2.31"}});
        co_await server.send(answer, q.from);
    });
    auto client = client_for({server.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "late.test").ips, Ips{"192.0.2.31"});
    ASSERT_EQ(server.queries.size(), 2u);
    // A retry sends identical bytes, including the same message id, rather than building a new
    // query.
    EXPECT_EQ(server.queries[0], server.queries[1]);
}

TEST_F(DnsLookup, SilenceUsesEveryAttemptThenFails) {
    ScriptedServer server(io);
    serve(io, server.stay_silent());
    auto client = client_for({server.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "silent.test").error, "could not resolve to any address");
    // MAX_DNS_RETRIES counts all attempts, the first one included: with the default of 2, the
    // server sees exactly two identical queries.
    ASSERT_EQ(server.queries.size(), option::MAX_DNS_RETRIES());
    for (const auto& q : server.queries) EXPECT_EQ(q, server.queries.front());
}

TEST_F(DnsLookup, RefusingServerFails) {
    // Nobody listens on the port: the connected socket reports the refusal on receive.
    std::uint16_t port;
    {
        auto s = tarn::test::loopback_udp_socket(io);
        // The socket closes at the end of the block, leaving a loopback port with no listener.
        port = s.local_endpoint().port();
    }
    auto client = client_for({SocketAddr(*parse_ip("127.0.0.1"), port)}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "refused.test").error, "could not resolve to any address");
}

TEST_F(DnsLookup, Ipv6LoopbackServer) {
    // The server listens on IPv6 loopback while the question is still A; the address family of the
    // server does not decide the question type.
    ScriptedServer server(io, ScriptedServer::Ipv6{});
    serve(io, [&]() -> asio::awaitable<void> {
        auto q = co_await server.receive();
        auto answer = test::make_answer(q.bytes, {.records = {"six.test. 60 IN A 192.0.2.32"}});
        co_await server.send(answer, q.from);
    });
    auto client = client_for({server.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "six.test").ips, Ips{"192.0.2.32"});
}

TEST_F(DnsLookup, SpoofedAnswersAreIgnored) {
    // Each forgery reaches the client's socket before the real answer; only the real one may count.
    struct Case {
        std::string what;
        AnswerSpec spec;
        bool from_elsewhere = false;
        bool garbage = false;
    } cases[] = {
        {"another id", {.records = {"s.test. 60 IN A 192.0.2.66"}, .id = 0}},
        {"another question name", {.records = {"s.test. 60 IN A 192.0.2.66"}, .question_name = "t.test."}},
        {"another question type", {.records = {"s.test. 60 IN A 192.0.2.66"}, .question_type = 28}},
        {"not a response", {.records = {"s.test. 60 IN A 192.0.2.66"}, .response = false}},
        {"a short datagram", {}, false, true},
        {"another sender", {.records = {"s.test. 60 IN A 192.0.2.66"}}, true},
        {"another sender with an error", {.rcode = 3}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own io_context, so a script left over from an earlier case cannot
        // answer this case's query.
        asio::io_context io;
        ScriptedServer server(io);
        ScriptedServer forger(io);
        serve(io, [&]() -> asio::awaitable<void> {
            auto q = co_await server.receive();
            auto spec = c.spec;
            if (spec.id) spec.id = static_cast<std::uint16_t>(test::inspect_query(q.bytes).id ^ 0x5a5a);
            Bytes forged = c.garbage ? Bytes(q.bytes.begin(), q.bytes.begin() + 6) : test::make_answer(q.bytes, spec);
            if (c.from_elsewhere) {
                co_await forger.send(forged, q.from);
            } else {
                co_await server.send(forged, q.from);
            }
            // The real answer follows each forgery; the lookup must still be waiting for it when
            // it arrives.
            auto answer = test::make_answer(q.bytes, {.records = {"s.test. 60 IN A 192.0.2.50"}});
            co_await server.send(answer, q.from);
        });
        auto client = client_for({server.addr()}, clock);
        EXPECT_EQ(test::run_lookup(io, client, "s.test").ips, Ips{"192.0.2.50"});
        // A single query shows the forgery caused neither a retry nor a failed attempt.
        EXPECT_EQ(server.queries.size(), 1u);
    }
}

TEST_F(DnsLookup, AnErrorFromOneServerAndAnAnswerFromAnother) {
    ScriptedServer nx(io);
    ScriptedServer good(io);
    // The good server answers only after the error has been sent, so the error arrives first and
    // must not end the lookup.
    Event nx_answered(io);
    serve(io, [&]() -> asio::awaitable<void> {
        auto q = co_await nx.receive();
        auto answer = test::make_answer(q.bytes, {.rcode = 3});
        co_await nx.send(answer, q.from);
        nx_answered.fire();
        // After answering once, the nx server stays silent, so any retry it got would show up in
        // nx.queries without being answered.
        co_await nx.stay_silent();
    });
    serve(io, [&]() -> asio::awaitable<void> {
        auto q = co_await good.receive();
        co_await nx_answered.wait();
        auto answer = test::make_answer(q.bytes, {.records = {"x.test. 60 IN A 192.0.2.60"}});
        co_await good.send(answer, q.from);
    });
    auto client = client_for({nx.addr(), good.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "x.test").ips, Ips{"192.0.2.60"});
    EXPECT_EQ(nx.queries.size(), 1u);  // an error answer is not retried
}

TEST_F(DnsLookup, AnswersThatEndAServerWithoutRetry) {
    struct Case {
        std::string what;
        AnswerSpec spec;
        bool unreadable = false;
        bool clock_at_end = false;
    } cases[] = {
        {"non-existent domain", {.rcode = 3}},
        {"server failure", {.rcode = 2}},
        {"only a CNAME", {.records = {"e.test. 60 IN CNAME f.test."}}},
        {"unreadable after the header", {}, true},
        {"a ttl past the end of the clock", {.records = {"e.test. 300 IN A 192.0.2.61"}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ManualClock clock;
        // Ten seconds before the end of the clock, now plus the 300 s TTL is beyond the clock's
        // range; the expected result is a failure, not a returned address.
        if (c.clock_at_end) clock.set(DnsClient::Clock::time_point::max() - std::chrono::seconds(10));
        ScriptedServer server(io);
        serve(io, [&]() -> asio::awaitable<void> {
            auto q = co_await server.receive();
            Bytes answer = test::make_answer(q.bytes, c.spec);
            if (c.unreadable) answer.resize(answer.size() - 3);  // cut inside the question
            co_await server.send(answer, q.from);
            co_await server.stay_silent();
        });
        auto client = client_for({server.addr()}, clock);
        EXPECT_EQ(test::run_lookup(io, client, "e.test").error, "could not resolve to any address");
        // In every case the server got exactly one query: each of these answers ends the lookup
        // with that server instead of leading to a retry.
        EXPECT_EQ(server.queries.size(), 1u);
    }
}

// Only records of the asked type count: an AAAA record in the answer to an A question is no address
// of the name (dialled, the unspecified address of one reached the wrong host).
TEST_F(DnsLookup, AaaaRecordsOfAnAAnswerAreIgnored) {
    ScriptedServer server(io);
    serve(io, [&]() -> asio::awaitable<void> {
        auto q = co_await server.receive();
        auto answer = test::make_answer(q.bytes, {.records = {"m.test. 60 IN A 192.0.2.70", "m.test. 60 IN AAAA ::"}});
        co_await server.send(answer, q.from);
    });
    auto client = client_for({server.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "m.test").ips, (Ips{"192.0.2.70"}));
    ASSERT_EQ(server.queries.size(), 1u);
    auto info = test::inspect_query(server.queries[0]);
    // Type 1 is A: only an A question was asked, and the AAAA record in the answer was neither
    // returned nor cached.
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.name, "m.test.");
    EXPECT_EQ(cached(*client, "m.test"), "192.0.2.70");
}

TEST_F(DnsLookup, DnsOverHttpsEntriesTakeOver) {
    ScriptedServer plain(io);
    serve(io, plain.stay_silent());
    // The server's address is in the cache; nothing listens there, so the lookup fails without the
    // plain server being asked.
    auto client = client_for({plain.addr()}, clock, {}, {"https://doh.test:1/dns-query"});
    client->cache_insert("doh.test", CacheEntry{{*parse_ip("127.0.0.1")}, clock.now() + std::chrono::hours(1)});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(test::run_lookup(io, client, "name.test").error, "could not resolve to any address");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(plain.queries.empty());
}

TEST_F(DnsLookup, CancelledLookupEndsAtOnce) {
    ScriptedServer server(io);
    Event asked(io);
    serve(io, [&]() -> asio::awaitable<void> {
        co_await server.receive();
        asked.fire();
        co_await server.stay_silent();
    });
    auto client = client_for({server.addr()}, clock);
    // wait_for_one finishes as soon as either branch ends and cancels the other, so when `asked`
    // fires the lookup is cancelled while it is waiting for an answer.
    auto kind = test::run_client(io, [](auto client, Event& asked) -> asio::awaitable<IoErrorKind> {
        auto ex = co_await asio::this_coro::executor;
        auto [order, lookup_error, ips, wait_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, client->lookup("c.test"), asio::deferred),
                asio::co_spawn(ex, asked.wait(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        try {
            // The lookup is expected to end with an IoError; if it ends without an error, Other is
            // returned and the Cancelled check below fails.
            if (lookup_error) std::rethrow_exception(lookup_error);
        } catch (const IoError& e) {
            co_return e.kind();
        }
        co_return IoErrorKind::Other;
    }(client, asked));
    EXPECT_EQ(kind, IoErrorKind::Cancelled);
    // One query: the cancellation came before any retry was sent.
    EXPECT_EQ(server.queries.size(), 1u);
}

// Runs in its own process with MAX_DNS_RETRIES=0.
TEST(DnsNoAttempts, NothingIsSent) {
    if (option::MAX_DNS_RETRIES() != 0) GTEST_SKIP() << "needs MAX_DNS_RETRIES=0";
    asio::io_context io;
    ManualClock clock;
    ScriptedServer server(io);
    serve(io, server.stay_silent());
    auto client = client_for({server.addr()}, clock);
    EXPECT_EQ(test::run_lookup(io, client, "n.test").error, "could not resolve to any address");
    // With zero attempts nothing is sent, and the lookup fails with the general message.
    EXPECT_TRUE(server.queries.empty());
}

// The order of families under ENABLE_IPV6 / PREFER_IPV6; each mode runs as its own ctest entry.
class DnsOrder : public ::testing::Test {
protected:
    void start() {
        // dual.test has both families, v4.test only A and v6.test only AAAA, so each family
        // setting can be seen in the answers.
        dnsmasq.emplace(std::vector<std::string>{"--local-ttl=300", "--address=/dual.test/192.0.2.1",
                                                 "--address=/dual.test/2001:db8::1", "--address=/v4.test/192.0.2.9",
                                                 "--address=/v6.test/2001:db8::9"});
        // This client uses the default clock, so the cache_insert calls below take their deadlines
        // from DnsClient::Clock::now().
        client = DnsClient::make({.servers = {dnsmasq->addr()}, .cache_size = 64});
    }
    asio::io_context io;
    std::optional<Dnsmasq> dnsmasq;
    std::shared_ptr<const DnsClient> client;
};

TEST_F(DnsOrder, Ipv4Only) {
    if (option::ENABLE_IPV6()) GTEST_SKIP() << "ENABLE_IPV6 is on";
    start();
    // PREFER_IPV6 alone changes nothing.
    EXPECT_EQ(test::run_lookup(io, client, "dual.test").ips, Ips{"192.0.2.1"});
    // v6.test has only an AAAA record, so the single A question finds nothing.
    EXPECT_EQ(test::run_lookup(io, client, "v6.test").error, "could not resolve to any address");
    EXPECT_TRUE(dnsmasq->wait_for_lines("query[A] v6.test", 1));
    // No AAAA question was sent at all, checked after v6.test's A query has shown up in the log.
    EXPECT_EQ(dnsmasq->count_lines("query[AAAA]"), 0u);
}

TEST_F(DnsOrder, Ipv6Preferred) {
    if (!option::ENABLE_IPV6() || !option::PREFER_IPV6()) GTEST_SKIP() << "needs ENABLE_IPV6 and PREFER_IPV6";
    start();
    // With PREFER_IPV6 the IPv6 answer comes first, and the cache stores the same order.
    EXPECT_EQ(test::run_lookup(io, client, "dual.test").ips, (Ips{"2001:db8::1", "192.0.2.1"}));
    EXPECT_EQ(cached(*client, "dual.test"), "2001:db8::1,192.0.2.1");
    // A family that has no answer leaves the other.
    EXPECT_EQ(test::run_lookup(io, client, "v4.test").ips, Ips{"192.0.2.9"});
    EXPECT_EQ(test::run_lookup(io, client, "v6.test").ips, Ips{"2001:db8::9"});
    // An expired IPv6 answer fails the cache read although the IPv4 one is valid.
    const auto now = DnsClient::Clock::now();
    client->cache_insert("mixed.test", {{*parse_ip("2001:db8::2")}, now - std::chrono::seconds(1)});
    // A second insert of the same name in the other family is kept alongside the first (the cache
    // read shows both families elsewhere), so the expired IPv6 part stays stored.
    client->cache_insert("mixed.test", {{*parse_ip("192.0.2.2")}, now + std::chrono::seconds(60)});
    EXPECT_EQ(cached(*client, "mixed.test"), "entry expired");
}

TEST_F(DnsOrder, Ipv4First) {
    if (!option::ENABLE_IPV6() || option::PREFER_IPV6()) GTEST_SKIP() << "needs ENABLE_IPV6 without PREFER_IPV6";
    start();
    // Without PREFER_IPV6 both families are still asked, but IPv4 comes first.
    EXPECT_EQ(test::run_lookup(io, client, "dual.test").ips, (Ips{"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(cached(*client, "dual.test"), "192.0.2.1,2001:db8::1");
    // A name with only an AAAA record still resolves, because the IPv6 question is sent as well.
    EXPECT_EQ(test::run_lookup(io, client, "v6.test").ips, Ips{"2001:db8::9"});
}

}  // namespace
}  // namespace tarn::app
