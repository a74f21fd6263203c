// The failover outbound: the schedule tried in order under a time limit, the destination cache, the
// last resort while health checks leave no actor, and the pieces of a health-check cycle.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <regex>

#include "app/dns_client/dns_client.hpp"
#include "common/async/tasks.hpp"
#include "fake_actors.hpp"
#include "proxy/failover/cache.hpp"
#include "proxy/failover/schedule.hpp"
#include "proxy/failover/tcp.hpp"
#include "proxy/failover/udp.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using failover::DestinationCache;
using failover::ProbeResult;
using tarn::test::contains;
using tarn::test::run_coro;
using test::label_of;

using Journal = std::shared_ptr<std::vector<std::string>>;

// What one part of a scripted actor does on its next handle: "" serves, "hang" waits until it is
// abandoned, any other text fails with that text. Changed by the test between sessions.
using Script = std::shared_ptr<std::string>;

// Journals "<name>" for each handle and keeps `alive` while one runs.
struct Scripted {
    std::string name;
    Script script = std::make_shared<std::string>();
    Journal journal;
    std::shared_ptr<bool> alive = std::make_shared<bool>(false);

    asio::awaitable<void> act() const {
        journal->push_back(name);
        *alive = true;
        struct Clear {
            std::shared_ptr<bool> alive;
            ~Clear() { *alive = false; }
        } clear{alive};
        if (*script == "hang") {
            asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await t.async_wait(asio::use_awaitable);
        }
        if (!script->empty()) throw IoError::other(*script);
    }
};

class ScriptedStream final : public OutboundStreamHandler {
public:
    explicit ScriptedStream(Scripted s) : s_(std::move(s)) {}
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    asio::awaitable<AnyStream> handle(const Session&, AnyStream) const override {
        co_await s_.act();
        co_return std::make_unique<test::LabelStream>(s_.name);
    }

private:
    Scripted s_;
};

class ScriptedDatagram final : public OutboundDatagramHandler {
public:
    explicit ScriptedDatagram(Scripted s) : s_(std::move(s)) {}
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }
    asio::awaitable<AnyOutboundDatagram> handle(const Session&, std::optional<OutboundTransport>) const override {
        co_await s_.act();
        co_return std::make_unique<test::LabelDatagram>(s_.name);
    }

private:
    Scripted s_;
};

// A scripted actor; "-" as its first script gives it no part at all.
struct Actor {
    AnyOutboundHandler handler;
    Scripted s;
};

Actor scripted(const std::string& name, const Journal& journal, const std::string& script = "") {
    Scripted s{name, std::make_shared<std::string>(script), journal};
    if (script == "-") return {OutboundHandler::create(name, nullptr, nullptr, TermColor::Named::Magenta), s};
    return {OutboundHandler::create(name, std::make_unique<ScriptedStream>(s), std::make_unique<ScriptedDatagram>(s),
                                    TermColor::Named::Magenta),
            s};
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

failover::PartSettings settings(std::vector<AnyOutboundHandler> actors, AnyOutboundHandler last_resort = nullptr,
                                std::chrono::milliseconds fail_timeout = 4s) {
    failover::PartSettings s;
    s.actors = std::move(actors);
    s.last_resort = std::move(last_resort);
    s.dns = app::DnsClient::make({});
    s.fail_timeout = fail_timeout;
    return s;
}

Session to(const std::string& host, std::uint16_t port = 80) {
    Session s;
    s.destination = *SocksAddr::try_from(host, port);
    return s;
}

// The label of the stream a session gets, or "error: TEXT".
std::string serve(asio::io_context& io, const OutboundStreamHandler& part, const Session& sess = to("x.test")) {
    try {
        return label_of(run_coro(io, part.handle(sess, nullptr)));
    } catch (const IoError& e) {
        return "error: " + e.message();
    }
}

std::string serve(asio::io_context& io, const OutboundDatagramHandler& part, const Session& sess = to("x.test")) {
    try {
        return label_of(run_coro(io, part.handle(sess, std::nullopt)));
    } catch (const IoError& e) {
        return "error: " + e.message();
    }
}

class FailoverOutbound : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log.active());
        mark = log.mark();
    }
    std::string logged() const { return log.text_since(mark); }

    tarn::test::LogCapture& log = tarn::test::LogCapture::get();
    std::size_t mark = 0;
    asio::io_context io;
    Journal journal = std::make_shared<std::vector<std::string>>();
};

TEST_F(FailoverOutbound, TriesTheScheduleInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> scripts;  // per actor a, b, c...
        std::string result;
        std::string tried;
        std::vector<std::string> traced;  // the stream part's failure lines
    };
    const Case cases[] = {
        {"the first serves", {"", ""}, "a", "a", {}},
        {"the first fails, the second serves",
         {"a down", ""},
         "b",
         "a,b",
         {"[a] failed to handle [x.test:80]: a down"}},
        {"an actor without the part", {"-", ""}, "b", "b", {"[a] failed to handle [x.test:80]: no tcp handler"}},
        {"every actor fails", {"a down", "b down"}, "error: all outbound attempts failed", "a,b", {}},
        {"one actor that fails", {"a down"}, "error: all outbound attempts failed", "a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AnyOutboundHandler> actors;
        for (std::size_t i = 0; i < c.scripts.size(); ++i) {
            actors.push_back(scripted(std::string(1, static_cast<char>('a' + i)), journal, c.scripts[i]).handler);
        }
        failover::TcpHandler tcp(settings(actors), std::nullopt);
        EXPECT_EQ(tcp.connect_addr(), std::nullopt);
        EXPECT_TRUE(tcp.dials_own_connection());
        mark = log.mark();
        journal->clear();
        EXPECT_EQ(serve(io, tcp), c.result);
        EXPECT_EQ(joined(*journal), c.tried);
        for (const auto& line : c.traced) EXPECT_TRUE(contains(logged(), "[TRACE] " + line + "\n")) << logged();
        EXPECT_TRUE(contains(logged(), "[DEBUG] failover handles tcp [x.test:80] to [a]\n")) << logged();

        failover::UdpHandler udp(settings(actors));
        EXPECT_EQ(udp.connect_addr(), std::nullopt);
        EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unknown);
        EXPECT_TRUE(udp.dials_own_connection(OutboundTransportKind::Datagram));
        mark = log.mark();
        journal->clear();
        EXPECT_EQ(serve(io, udp), c.result);
        EXPECT_EQ(joined(*journal), c.tried);
        // The datagram part never logs a failed attempt.
        EXPECT_FALSE(contains(logged(), "failed to handle")) << logged();
        EXPECT_TRUE(contains(logged(), "[DEBUG] failover handles udp [x.test:80] to [a]\n")) << logged();
    }
}

// An attempt still running at the time limit is abandoned (what it holds is dropped) and the next
// actor serves.
TEST_F(FailoverOutbound, AnAttemptPastTheTimeLimitIsAbandoned) {
    auto slow = scripted("slow", journal, "hang");
    auto fast = scripted("fast", journal);
    failover::TcpHandler tcp(settings({slow.handler, fast.handler}, nullptr, 50ms), std::nullopt);
    EXPECT_EQ(serve(io, tcp), "fast");
    EXPECT_FALSE(*slow.s.alive);
    EXPECT_TRUE(contains(logged(), "[TRACE] [slow] failed to handle [x.test:80]: deadline has elapsed\n")) << logged();

    failover::UdpHandler udp(settings({slow.handler, fast.handler}, nullptr, 50ms));
    EXPECT_EQ(serve(io, udp), "fast");
    EXPECT_FALSE(*slow.s.alive);
}

// A success by a later actor of the schedule is remembered for the destination text; the next session
// to it tries that actor first. The entry stays when the cached actor fails and the first actor serves,
// and is overwritten when a later actor serves.
TEST_F(FailoverOutbound, TheCacheRemembersALaterActorPerDestination) {
    auto a = scripted("a", journal, "a down");
    auto b = scripted("b", journal);
    auto c = scripted("c", journal);
    failover::TcpHandler tcp(settings({a.handler, b.handler, c.handler}), failover::CacheSettings{256, 3600s});
    struct Step {
        const char* name;
        std::string a, b;  // scripts set before the session
        std::string host;
        std::string result;
        std::string tried;
    };
    const Step steps[] = {
        {"b serves after a and is cached", "a down", "", "x.test", "b", "a,b"},
        {"the cached b first", "a down", "", "x.test", "b", "b"},
        {"an IP destination is another key", "a down", "", "127.0.0.1", "b", "a,b"},
        {"cached b fails, a serves, b stays cached", "", "b down", "x.test", "a", "b,a"},
        {"b is still tried first", "", "b down", "x.test", "a", "b,a"},
        {"c serves and replaces b", "a down", "b down", "x.test", "c", "b,a,b,c"},
        {"the cached c first", "a down", "b down", "x.test", "c", "c"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        *a.s.script = s.a;
        *b.s.script = s.b;
        journal->clear();
        EXPECT_EQ(serve(io, tcp, to(s.host)), s.result);
        EXPECT_EQ(joined(*journal), s.tried);
    }
    EXPECT_TRUE(contains(logged(), "[TRACE] failover inserts x.test:80 -> b to cache\n")) << logged();
    EXPECT_TRUE(contains(logged(), "[DEBUG] failover handles tcp [x.test:80] to cached [b]\n")) << logged();
    EXPECT_TRUE(contains(logged(), "[TRACE] failover inserts x.test:80 -> c to cache\n")) << logged();
    EXPECT_TRUE(contains(logged(), "[DEBUG] failover handles tcp [x.test:80] to cached [c]\n")) << logged();

    // Without the cache, or with room for nothing, every session starts at the schedule's head.
    *a.s.script = "a down";
    *b.s.script = "";
    for (std::optional<failover::CacheSettings> cache :
         {std::optional<failover::CacheSettings>{}, std::optional<failover::CacheSettings>{{0, 3600s}}}) {
        failover::TcpHandler plain(settings({a.handler, b.handler}), cache);
        journal->clear();
        EXPECT_EQ(serve(io, plain), "b");
        EXPECT_EQ(serve(io, plain), "b");
        EXPECT_EQ(joined(*journal), "a,b,a,b");
    }
}

// Runs the context until `done` holds; false when it never does (nothing left to run).
template <typename Pred>
bool poll_until(asio::io_context& io, Pred done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        io.restart();
        if (io.poll() == 0 && !done()) return false;
    }
    return done();
}

// The health checks start with the part's first session and run beside it. When every probe fails and
// there is a last resort, the schedule is emptied and sessions go to the last resort, untimed and with
// its own outcome; an abort stops the task.
TEST_F(FailoverOutbound, AnEmptiedScheduleSendsSessionsToTheLastResort) {
    // Scripted actors hand back label streams, which end without a reply byte: every probe fails.
    auto a = scripted("a", journal, "a down");
    auto b = scripted("b", journal);
    auto lr = scripted("lr", journal);
    auto s = settings({a.handler, b.handler}, lr.handler);
    s.health = failover::HealthCheckSettings{0, 4, 300, true};
    s.targets.http = SocksAddr::domain("probe.test", 80);
    failover::TcpHandler tcp(std::move(s), std::nullopt);
    ASSERT_TRUE(tcp.health_abort().has_value());
    EXPECT_EQ(async::running_tasks(io), 0u);  // nothing probes before the first session

    EXPECT_EQ(serve(io, tcp), "b");  // the configured order, until the first cycle ends
    ASSERT_TRUE(poll_until(io, [&] { return tcp.schedule().empty(); })) << logged();
    EXPECT_EQ(async::running_tasks(io), 1u);
    EXPECT_TRUE(contains(logged(), "[DEBUG] health checking tcp for [a] index [0]\n")) << logged();
    EXPECT_TRUE(contains(logged(),
                         "[DEBUG] tcp priority after health check: b(340282366920938463463374607431768211452) > "
                         "a(340282366920938463463374607431768211455)\n"))
        << logged();

    mark = log.mark();
    journal->clear();
    EXPECT_EQ(serve(io, tcp), "lr");
    EXPECT_EQ(joined(*journal), "lr");
    EXPECT_FALSE(contains(logged(), "failover handles")) << logged();
    *lr.s.script = "lr down";
    EXPECT_EQ(serve(io, tcp), "error: lr down");

    tcp.health_abort()->abort();
    EXPECT_TRUE(poll_until(io, [&] { return async::running_tasks(io) == 0; }));
}

// A stream that answers every read with one byte, as a server replying to the probe.
class ReplyingStream final : public ProxyStream {
public:
    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (buf.empty()) co_return 0;
        buf[0] = 'H';
        co_return 1;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return buf.size(); }
    asio::awaitable<void> shutdown() override { co_return; }
};

class ReplyingPart final : public OutboundStreamHandler {
public:
    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    asio::awaitable<AnyStream> handle(const Session&, AnyStream) const override {
        co_return std::make_unique<ReplyingStream>();
    }
};

// A cycle orders the schedule by the probes: the actor that answered first, then the failures by mark
// (a reply that never came before a failed connect); with `failover` false only the best one.
TEST_F(FailoverOutbound, ACycleOrdersTheScheduleByTheProbes) {
    auto silent = scripted("silent", journal);        // a stream that ends without a byte
    auto broken = scripted("broken", journal, "no");  // the handshake fails
    auto fine = OutboundHandler::create("fine", std::make_unique<ReplyingPart>(), nullptr, TermColor::Named::Magenta);
    for (bool keep_all : {true, false}) {
        SCOPED_TRACE(keep_all);
        mark = log.mark();
        auto s = settings({broken.handler, silent.handler, fine});
        s.health = failover::HealthCheckSettings{0, 4, 300, keep_all};
        failover::TcpHandler tcp(std::move(s), std::nullopt);
        const std::vector<std::size_t> want =
            keep_all ? std::vector<std::size_t>{2, 1, 0} : std::vector<std::size_t>{2};
        EXPECT_EQ(serve(io, tcp), "silent");
        ASSERT_TRUE(poll_until(io, [&] { return tcp.schedule() == want; })) << logged();
        const std::regex line(
            R"(\[DEBUG\] tcp priority after health check: fine\(\d{1,4}\) > silent\(340282366920938463463374607431768211452\) > broken\(340282366920938463463374607431768211455\)\n)");
        EXPECT_TRUE(std::regex_search(logged(), line)) << logged();
        EXPECT_TRUE(contains(logged(), "[TRACE] put 2 in schedule\n")) << logged();
        tcp.health_abort()->abort();
        ASSERT_TRUE(poll_until(io, [&] { return async::running_tasks(io) == 0; }));
    }
}

// ---- the destination cache -------------------------------------------------------------------------

TEST(FailoverDestinationCache, KeepsRecentEntriesWithinTheirLifetime) {
    using Clock = DestinationCache::Clock;
    const Clock::time_point t0{};
    DestinationCache cache(2, 120s);  // cache_timeout 2: two minutes
    EXPECT_EQ(cache.lookup("a:80", t0), std::nullopt);
    cache.insert("a:80", 1, t0);
    EXPECT_EQ(cache.lookup("a:80", t0 + 120s), 1u);  // exactly the lifetime: still there, and renewed
    EXPECT_EQ(cache.lookup("a:80", t0 + 240s), 1u);
    EXPECT_EQ(cache.lookup("a:80", t0 + 361s), std::nullopt);  // more than the lifetime since the last hit
    EXPECT_EQ(cache.size(), 0u);

    // Least recently used out first; an update of a key evicts nothing.
    cache.insert("a:80", 1, t0);
    cache.insert("b:80", 2, t0);
    EXPECT_EQ(cache.lookup("a:80", t0), 1u);
    cache.insert("a:80", 3, t0);
    EXPECT_EQ(cache.size(), 2u);
    cache.insert("c:80", 4, t0);
    EXPECT_EQ(cache.lookup("b:80", t0), std::nullopt);
    EXPECT_EQ(cache.lookup("a:80", t0), 3u);
    EXPECT_EQ(cache.lookup("c:80", t0), 4u);

    DestinationCache none(0, 120s);
    none.insert("a:80", 1, t0);
    EXPECT_EQ(none.lookup("a:80", t0), std::nullopt);
}

TEST(FailoverDestinationCache, LongLifetimesSaturate) {
    // In nanoseconds the clock counts up to about 153.7 million minutes; a cache timeout above that (the
    // configuration's -1 is stored as 4294967295) keeps its entries as long as the clock runs.
    using Clock = DestinationCache::Clock;
    using Minutes = std::chrono::minutes;
    const Clock::time_point t0{};
    for (const Minutes::rep minutes :
         {Minutes::rep{153'000'000}, Minutes::rep{153'800'000}, Minutes::rep{4294967295}}) {
        SCOPED_TRACE(minutes);
        DestinationCache cache(4, std::chrono::duration_cast<std::chrono::seconds>(Minutes(minutes)));
        cache.insert("a:80", 2, t0);
        EXPECT_EQ(cache.lookup("a:80", t0 + std::chrono::hours(24 * 365)), 2u);
    }
}

// ---- the pieces of a cycle -------------------------------------------------------------------------

TEST(FailoverCycle, SortsAndRefillsTheSchedule) {
    using failover::kProbeConnectFailed;
    using failover::kProbeRecvFailed;
    using failover::kProbeSendFailed;
    using failover::kProbeTimedOut;
    struct Case {
        const char* name;
        std::vector<failover::ProbeValue> values;  // per actor, in actor order
        bool last_resort;
        std::uint32_t timeout_secs;
        bool keep_all;
        std::vector<std::size_t> schedule;
    };
    const Case cases[] = {
        {"ties keep actor order", {120, 45, 45}, false, 4, true, {1, 2, 0}},
        {"failures rank by mark",
         {kProbeConnectFailed, kProbeTimedOut, kProbeRecvFailed, kProbeSendFailed},
         false,
         4,
         true,
         {2, 3, 1, 0}},
        {"only the best, even a failed one", {kProbeConnectFailed, kProbeTimedOut}, false, 4, false, {1}},
        {"a last resort and no pass: empty", {4000, kProbeTimedOut}, true, 4, true, {}},
        {"a last resort and one pass", {4000, 3999}, true, 4, true, {1, 0}},
        {"time limit 0: nothing passes", {0}, true, 0, true, {}},
        {"no last resort: never empty", {kProbeConnectFailed}, false, 0, true, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ProbeResult> results;
        for (std::size_t i = 0; i < c.values.size(); ++i) results.push_back({i, c.values[i]});
        EXPECT_EQ(failover::next_schedule(failover::sort_results(results), c.last_resort, c.timeout_secs, c.keep_all),
                  c.schedule);
    }

    const Journal j = std::make_shared<std::vector<std::string>>();
    const std::vector<AnyOutboundHandler> actors{scripted("a", j).handler, scripted("b", j).handler,
                                                 scripted("c", j).handler};
    EXPECT_EQ(failover::priority_text(actors, failover::sort_results({{0, 120}, {1, 45}, {2, 45}})),
              "b(45) > c(45) > a(120)");
    EXPECT_EQ(failover::to_decimal(kProbeConnectFailed), "340282366920938463463374607431768211455");
    EXPECT_EQ(failover::to_decimal(0), "0");
}

}  // namespace
}  // namespace tarn::proxy
