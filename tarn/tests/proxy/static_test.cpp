// The static outbound: which actor each session gets by method, that a session's connect answer and
// its handling belong to the same actor, and that round robin stays even when sessions start at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <map>
#include <thread>

#include "fake_actors.hpp"
#include "proxy/static/tcp.hpp"
#include "proxy/static/udp.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using static_::Method;
using tarn::test::run_coro;
using test::fake_actor;
using test::label_of;
using test::proxy_tcp;
using test::proxy_udp;

using Actors = std::vector<AnyOutboundHandler>;

struct Fixture {
    test::Journal journal = std::make_shared<std::vector<std::string>>();
    Actors abc = {fake_actor("A", journal, proxy_tcp("a.test", 1), proxy_udp("a.test", 1)),
                  fake_actor("B", journal, proxy_tcp("b.test", 2), proxy_udp("b.test", 2)),
                  fake_actor("C", journal, proxy_tcp("c.test", 3), proxy_udp("c.test", 3))};
};

// A source that hands out the given positions in turn.
RandomIndex scripted(std::vector<std::size_t> draws) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [draws = std::move(draws), next](std::size_t) { return draws[next->fetch_add(1) % draws.size()]; };
}

std::string host_of(const std::optional<OutboundConnect>& c) {
    return c && c->is_proxy() ? c->as_proxy().address : "?";
}

TEST(StaticOutbound, MethodsUsedDirectly) {
    struct Case {
        const char* name;
        Method method;
        std::size_t start;
        std::vector<std::size_t> draws;
        std::string order;  // the servers of five sessions in turn
    };
    const Case cases[] = {
        {"round robin from the first", Method::RoundRobin, 0, {}, "abcab"},
        {"round robin from a later start", Method::RoundRobin, 2, {}, "cabca"},
        {"random once keeps its start", Method::RandomOnce, 1, {0, 2}, "bbbbb"},
        {"random: the start, then each session's draw", Method::Random, 2, {0, 0, 1, 2}, "caabc"},
        {"a start beyond the actors wraps", Method::RoundRobin, 4, {}, "bcabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        asio::io_context io;
        static_::TcpHandler part(f.abc, c.method, c.start, scripted(c.draws));
        std::string order;
        for (int i = 0; i < 5; ++i) {
            // The answer before a session is for the actor that session then gets.
            const std::string host = host_of(part.connect_addr());
            auto out = run_coro(io, part.handle(Session(), std::make_unique<test::LabelStream>(host)));
            const char actor = static_cast<char>(std::toupper(static_cast<unsigned char>(host[0])));
            EXPECT_EQ(label_of(out), std::string(1, actor) + "(" + host + ")");
            order += host.substr(0, 1);
        }
        EXPECT_EQ(order, c.order);
    }
}

TEST(StaticOutbound, EachSessionResolvesToOneActor) {
    Fixture f;
    auto st = OutboundHandler::create(
        "st", std::make_unique<static_::TcpHandler>(f.abc, Method::RoundRobin, 0, nullptr),
        std::make_unique<static_::UdpHandler>(f.abc, Method::RoundRobin, 1, nullptr), TermColor::Named::Magenta);
    std::string tcp;
    std::string udp;
    for (int i = 0; i < 4; ++i) tcp += resolve_stream_handler(st, Session())->tag();
    for (int i = 0; i < 4; ++i) udp += resolve_datagram_handler(st, Session())->tag();
    // The two parts keep positions of their own.
    EXPECT_EQ(tcp, "ABCA");
    EXPECT_EQ(udp, "BCAB");
}

TEST(StaticOutbound, RoundRobinStaysEvenUnderConcurrentSessions) {
    Fixture f;
    static_::TcpHandler part(f.abc, Method::RoundRobin, 0, nullptr);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 3000;
    std::array<std::map<std::string, int>, kThreads> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) ++seen[t][part.actor_for(Session())->tag()];
        });
    }
    for (auto& th : threads) th.join();
    std::map<std::string, int> total;
    for (const auto& m : seen) {
        for (const auto& [tag, n] : m) total[tag] += n;
    }
    const int each = kThreads * kPerThread / 3;
    EXPECT_EQ(total, (std::map<std::string, int>{{"A", each}, {"B", each}, {"C", each}}));
}

TEST(StaticOutbound, AnActorWithoutTheNeededPart) {
    asio::io_context io;
    auto j = std::make_shared<std::vector<std::string>>();
    // A layer with only a stream part, and an actor with only a datagram part.
    Actors layer = {fake_actor("tls", j, test::next_layer(), {})};
    Actors udp_only = {fake_actor("u", j, {}, proxy_udp("u.test", 5))};

    static_::UdpHandler udp(layer, Method::RandomOnce, 0, nullptr);
    EXPECT_EQ(udp.connect_addr(), OutboundConnect::next());
    EXPECT_EQ(udp.transport_type(), DatagramTransportType::Unknown);
    try {
        run_coro(io, udp.handle(Session(), std::nullopt));
        ADD_FAILURE() << "handled without a datagram part";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "no udp handler");
    }

    static_::TcpHandler tcp(udp_only, Method::RandomOnce, 0, nullptr);
    EXPECT_EQ(tcp.connect_addr(), OutboundConnect::proxy(Network::Udp, "u.test", 5));
    try {
        run_coro(io, tcp.handle(Session(), std::make_unique<test::LabelStream>("conn")));
        ADD_FAILURE() << "handled without a stream part";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "no tcp handler");
    }
    EXPECT_TRUE(j->empty());
}

TEST(StaticOutbound, Methods) {
    EXPECT_EQ(static_::parse_method("random"), Method::Random);
    EXPECT_EQ(static_::parse_method("random-once"), Method::RandomOnce);
    EXPECT_EQ(static_::parse_method("rr"), Method::RoundRobin);
    for (const char* bad : {"RR", "", "round-robin", "random "}) EXPECT_EQ(static_::parse_method(bad), std::nullopt);
}

}  // namespace
}  // namespace tarn::proxy
