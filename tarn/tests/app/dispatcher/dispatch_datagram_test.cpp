// Datagram dispatch against a UDP echo on loopback: route choice and its fallbacks, outbounds without a
// UDP side or whose set-up fails, the link line and the statistics counter.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/dispatcher/dispatcher.hpp"
#include "app/dispatcher/dispatcher_test_outbounds.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/dns_resolver.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "config.pb.h"
#include "option/option.hpp"
#include "proxy/drop/tcp.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Builds a regex that matches `text` literally by putting a backslash before each regex
// metacharacter, so "[INFO] [OK]" becomes "\[INFO\] \[OK\]".
std::string escape(std::string_view text) {
    std::string re;
    for (char ch : text) {
        if (std::string_view("[]().*+?^$\\|{}").find(ch) != std::string_view::npos) re += '\\';
        re += ch;
    }
    return re;
}

// Matches anywhere in the log, not per line: a pattern pins a line's end only where it spells out
// the "\n" itself.
bool has_line(const std::string& log, const std::string& re) {
    return std::regex_search(log, std::regex(re));
}

// Answers every datagram with the same bytes.
asio::awaitable<void> echo(udp::socket& s) {
    // 65536 bytes is more than any UDP payload can be, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        udp::endpoint from;
        // With as_tuple a failed receive comes back as a value instead of an exception; any error,
        // such as the socket being closed, ends the echo.
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // The answer goes back to the endpoint the datagram came from, with the same length; a
        // failed send is ignored and the loop waits for the next datagram.
        co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
}

// A datagram part that hands every session to one actor (as select and static do). Its own answers
// would fail the flow: only a dispatch that resolves the session to the actor, for the socket and for
// the handling alike, succeeds.
class HandsToActor final : public proxy::OutboundDatagramHandler {
public:
    explicit HandsToActor(proxy::AnyOutboundHandler actor) : actor_(std::move(actor)) {}
    // Every session gets the same actor, whatever its destination.
    proxy::AnyOutboundHandler actor_for(const Session&) const override { return actor_; }
    std::optional<proxy::OutboundConnect> connect_addr() const override { return std::nullopt; }
    proxy::DatagramTransportType transport_type() const override { return proxy::DatagramTransportType::Unknown; }
    asio::awaitable<AnyOutboundDatagram> handle(const Session&,
                                                std::optional<proxy::OutboundTransport>) const override {
        // Throwing an IoError makes Rig::dispatch report this text as the outcome's error, so a
        // dispatch that calls this handle fails the test with this message.
        throw IoError::other("handled without resolving the session");
    }

private:
    proxy::AnyOutboundHandler actor_;
};

// An outbound manager that also holds "tcp-only", an outbound without a datagram part, and "picker",
// whose datagram part hands every session to "direct".
std::shared_ptr<const OutboundManager> with_tcp_only(const std::shared_ptr<const OutboundManager>& built) {
    // Copies the named outbounds and the default of `built`, so routes to "direct", "drop" and the
    // default still work in the new manager.
    OutboundManager::Builder b;
    b.handlers = built->handlers();
    b.default_handler = built->default_handler();
    // A stream part and a null datagram part: a UDP flow routed here must be refused with "no udp
    // handler".
    b.handlers["tcp-only"] = proxy::OutboundHandler::create("tcp-only", std::make_unique<proxy::drop::TcpHandler>(),
                                                            nullptr, TermColor(TermColor::Named::Magenta));
    // No stream part, and a datagram part wrapping the "direct" outbound taken from `built`, which
    // therefore must hold a "direct" outbound.
    b.handlers["picker"] = proxy::OutboundHandler::create(
        "picker", nullptr, std::make_unique<HandsToActor>(built->get("direct")), TermColor(TermColor::Named::Magenta));
    return std::make_shared<const OutboundManager>(OutboundManager::Private{}, std::move(b));
}

struct Rig {
    Rig() {
        // The echo coroutine only runs while `io` is run, which happens inside test::run_coro;
        // echo_socket is already open here because members are built before the constructor body.
        asio::co_spawn(io, echo(echo_socket), asio::detached);
        DnsClient::Settings dns;
        // Only echo.test has a hosts entry, pointing at loopback where the echo listens; the other
        // rule names never need to resolve for these tests.
        dns.hosts["echo.test"] = {asio::ip::make_address("127.0.0.1")};
        dns.cache_size = 16;
        dns_cell = std::make_shared<Snapshot<DnsClient>>(DnsClient::make(std::move(dns)));

        config::Router section;
        // Adds one rule per call: an exact (FULL) domain match on `name` that routes to the
        // outbound tagged `target`.
        auto rule = [&](const char* name, const char* target) {
            auto* r = section.add_rules();
            r->set_target_tag(target);
            auto* d = r->add_domains();
            d->set_field_type(config::Router_Rule_Domain_Type_FULL);
            d->set_value(name);
        };
        rule("echo.test", "direct");
        rule("blocked.test", "drop");
        // "nowhere" is a tag that no outbound carries, for the "handler not found" case.
        rule("ghost.test", "nowhere");
        // "tcp-only" and "picker" exist only because with_tcp_only adds them below; an IP
        // destination or any other name matches no rule and takes the default route.
        rule("tcp.test", "tcp-only");
        rule("picked.test", "picker");
        router_cell = std::make_shared<Snapshot<Router>>(
            std::make_shared<const Router>(&section, std::make_shared<const SnapshotDomainResolver>(dns_cell)));
        outbound_cell = std::make_shared<Snapshot<OutboundManager>>(with_tcp_only(
            test_outbounds::make({test_outbounds::direct("direct"), test_outbounds::drop("drop")}, dns_cell)));
        stats = std::make_shared<StatManager>();
        dispatcher = std::make_shared<const Dispatcher>(outbound_cell, router_cell, dns_cell, stats, nullptr);
    }

    Session session_to(SocksAddr dest) const {
        Session s;
        s.network = Network::Udp;
        s.source = SocketAddr(asio::ip::make_address("127.0.0.1"), 5555);
        s.destination = std::move(dest);
        s.inbound_tag = "in";
        return s;
    }
    SocksAddr echo_ip() const { return from_udp(echo_socket.local_endpoint()); }
    std::string echo_port() const { return std::to_string(echo_socket.local_endpoint().port()); }

    // The dispatch's datagram, or its error text.
    struct Outcome {
        AnyOutboundDatagram datagram;
        std::optional<std::string> error;
    };
    // Runs the dispatch to its end on `io`; only an IoError is turned into the outcome's error,
    // any other exception is not caught here.
    Outcome dispatch(Session sess) {
        Outcome out;
        test::run_coro(io, [&]() -> asio::awaitable<void> {
            try {
                out.datagram = co_await dispatcher->dispatch_datagram(std::move(sess));
            } catch (const IoError& e) {
                out.error = e.message();
            }
        }());
        return out;
    }

    // Sends `text` to `to` through the datagram and returns the answer and where it came from.
    std::pair<std::string, SocksAddr> round_trip(AnyOutboundDatagram datagram, const std::string& text,
                                                 const SocksAddr& to) {
        // The halves are local, so both are destroyed when round_trip returns; the stats test
        // relies on that to see the counter marked completed on both sides.
        auto halves = split(std::move(datagram));
        std::pair<std::string, SocksAddr> got;
        test::run_coro(io, [&]() -> asio::awaitable<void> {
            co_await halves.send->send_to(ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                          to);
            // One send and one receive: the answer must fit in 2048 bytes, which the short test
            // texts do.
            std::vector<std::uint8_t> buf(2048);
            auto r = co_await halves.recv->recv_from(MutableBytes(buf.data(), buf.size()));
            got = {std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.len)), r.from};
        }());
        return got;
    }

    asio::io_context io;
    // Declared after `io` so that `io` exists when the socket is made from it.
    udp::socket echo_socket = test::loopback_udp_socket(io);
    std::shared_ptr<Snapshot<DnsClient>> dns_cell;
    std::shared_ptr<Snapshot<Router>> router_cell;
    std::shared_ptr<Snapshot<OutboundManager>> outbound_cell;
    std::shared_ptr<StatManager> stats;
    std::shared_ptr<const Dispatcher> dispatcher;
};

class DispatchDatagram : public ::testing::Test {
protected:
    void SetUp() override {
        // Without an active capture every log check below would only see empty text.
        ASSERT_TRUE(log.active());
        // The mark is taken after `rig` is built, so logged() holds only what the test itself
        // causes.
        mark = log.mark();
    }
    std::string logged() const { return log.text_since(mark); }

    test::LogCapture& log = test::LogCapture::get();
    std::size_t mark = 0;
    Rig rig;
};

TEST_F(DispatchDatagram, AFlowMatchingNoRuleTakesTheDefaultOutbound) {
    // An IP destination: every rule matches a domain, so only the default route can apply.
    const auto dest = rig.echo_ip();
    auto out = rig.dispatch(rig.session_to(dest));
    ASSERT_FALSE(out.error) << *out.error;
    const auto log = logged();
    EXPECT_TRUE(has_line(log, escape("[TRACE] pick route failed: no matching rules"))) << log;
    EXPECT_TRUE(
        has_line(log, escape("[DEBUG] picked default route [direct] for 127.0.0.1:5555 -> " + dest.to_string())))
        << log;
    // One link line, the same time twice and no bytes.
    std::smatch m;
    // The two captured groups are the link line's two times; "[0.00byte]" shows that nothing has
    // been sent yet when the flow is set up.
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex(escape("[INFO] [OK] [udp] [in] [direct] [") + "(\\d+)ms\\] \\[(\\d+)ms" +
                                             escape("] [0.00byte] " + dest.to_string() + "\n"))))
        << log;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(rig.round_trip(std::move(out.datagram), "ping", dest), std::make_pair(std::string("ping"), dest));
}

TEST_F(DispatchDatagram, AFlowMatchingARuleTakesItsOutbound) {
    // The name matches the echo.test rule exactly, so the route is chosen by a rule and not by the
    // fallback.
    const auto dest = SocksAddr::domain("echo.test", rig.echo_socket.local_endpoint().port());
    auto out = rig.dispatch(rig.session_to(dest));
    ASSERT_FALSE(out.error) << *out.error;
    const auto log = logged();
    EXPECT_TRUE(
        has_line(log, escape("[DEBUG] picked route [direct] for 127.0.0.1:5555 -> echo.test:" + rig.echo_port())))
        << log;
    EXPECT_FALSE(has_line(log, "pick route failed")) << log;
    // A direct flow to a name reports its replies as coming from that name.
    EXPECT_EQ(rig.round_trip(std::move(out.datagram), "name", dest), std::make_pair(std::string("name"), dest));
}

TEST_F(DispatchDatagram, AnOutboundThatHandsSessionsToAnActorIsResolvedOnce) {
    const auto dest = SocksAddr::domain("picked.test", rig.echo_socket.local_endpoint().port());
    Session sess = rig.session_to(dest);
    auto out = rig.dispatch(std::move(sess));
    ASSERT_FALSE(out.error) << *out.error;
    // The link line names the outbound the route chose.
    EXPECT_TRUE(has_line(logged(), escape("[INFO] [OK] [udp] [in] [picker] ["))) << logged();
    // The actor's socket, opened for the actor's answer (Direct), carries the flow.
    const auto echo = rig.echo_ip();
    // picked.test has no hosts entry, so the round trip addresses the echo by its IP; the answer
    // only arrives if the flow runs on the "direct" socket.
    EXPECT_EQ(rig.round_trip(std::move(out.datagram), "via actor", echo).first, "via actor");
}

TEST_F(DispatchDatagram, RefusalsBeforeAnOutboundIsSetUpWriteNoLinkLine) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> prepare;
        SocksAddr dest;
        const char* error;
        // Only the first character is tested below: an empty string means no warning is checked.
        const char* warning;  // empty: none
    };
    // The first case stores an empty outbound manager, so "nomatch.test" finds neither a rule nor
    // a default; the last one swaps in a router whose lookups end cancelled.
    const Case cases[] = {
        {"no rule and no default outbound",
         [](Rig& r) { r.outbound_cell->store(test_outbounds::make({}, r.dns_cell)); },
         SocksAddr::domain("nomatch.test", 9), "no available handler", "[WARN] no handler found"},
        {"a rule naming no outbound", nullptr, SocksAddr::domain("ghost.test", 9), "handler not found",
         "[WARN] handler not found"},
        {"an outbound without a UDP side", nullptr, SocksAddr::domain("tcp.test", 9), "no udp handler", ""},
        {"a cancelled route lookup",
         [](Rig& r) { r.router_cell->store(test_outbounds::router_with_cancelled_lookup()); },
         SocksAddr::domain("echo.test", 9), "route lookup cancelled", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig for each case keeps one case's stored manager or router from reaching the
        // next; it hides the fixture's `rig`.
        Rig rig;
        if (c.prepare) c.prepare(rig);
        // Each case's log text starts at its own mark, so lines from earlier cases cannot satisfy
        // or fail its checks.
        const auto m = log.mark();
        auto out = rig.dispatch(rig.session_to(c.dest));
        ASSERT_TRUE(out.error);
        EXPECT_EQ(*out.error, c.error);
        const auto text = log.text_since(m);
        if (*c.warning) {
            EXPECT_TRUE(has_line(text, escape(c.warning))) << text;
        }
        // No "[INFO] [" at all: neither an OK nor an Err link line, since no outbound was ever set
        // up.
        EXPECT_FALSE(has_line(text, "\\[INFO\\] \\[")) << text;
        EXPECT_FALSE(has_line(text, "dispatch udp")) << text;
        EXPECT_FALSE(has_line(text, "picked default route")) << text;
    }
}

TEST_F(DispatchDatagram, AFailedSetUpWritesAnErrLine) {
    // blocked.test routes to "drop", whose set-up fails with the error text "dropped".
    auto out = rig.dispatch(rig.session_to(SocksAddr::domain("blocked.test", 53)));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, "dropped");
    const auto log = logged();
    EXPECT_TRUE(
        has_line(log, escape("[DEBUG] dispatch udp 127.0.0.1:5555 -> blocked.test:53 to [drop] failed: dropped")))
        << log;
    // "[failed] [failed]" stands in the two time slots of a flow that never started, and the error
    // text fills the bytes slot.
    EXPECT_TRUE(has_line(log, escape("[INFO] [Err] [udp] [in] [drop] [failed] [failed] [dropped] blocked.test:53\n")))
        << log;
    // A failed set-up adds no counter, whether or not statistics are on.
    EXPECT_EQ(rig.stats->size(), 0u);
}

// With ENABLE_STATS (its own ctest entry) every flow set up gets one counter, a failed one none.
TEST(DispatchDatagramStats, EachFlowSetUpGetsOneCounter) {
    // In the default test run statistics are off, so the check only runs where ENABLE_STATS is
    // set.
    if (!option::ENABLE_STATS()) GTEST_SKIP() << "runs under its own ctest entry";
    Rig rig;
    // The failed flow comes first so the size of 1 below can only come from the flow that
    // succeeded.
    auto failed = rig.dispatch(rig.session_to(SocksAddr::domain("blocked.test", 53)));
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(rig.stats->size(), 0u);

    const auto dest = rig.echo_ip();
    auto out = rig.dispatch(rig.session_to(dest));
    ASSERT_FALSE(out.error) << *out.error;
    auto snap = rig.stats->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].sess.outbound_tag, "direct");
    EXPECT_EQ(snap[0].sess.network, Network::Udp);
    EXPECT_EQ(rig.round_trip(std::move(out.datagram), "count me", dest).first, "count me");
    snap = rig.stats->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    // "count me" is 8 bytes: sent once and echoed back once, so 8 bytes each way.
    EXPECT_EQ(snap[0].bytes_sent, 8u);
    EXPECT_EQ(snap[0].bytes_recvd, 8u);
    EXPECT_TRUE(snap[0].send_completed);  // both halves were dropped
    EXPECT_TRUE(snap[0].recv_completed);
}

}  // namespace
}  // namespace tarn::app
