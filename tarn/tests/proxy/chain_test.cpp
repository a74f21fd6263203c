// The chain outbound: what the caller connects for it, what each actor is told and handed, which part
// of each actor carries a UDP flow, the hops it refuses before anything is sent, and how a session
// resolves the actors that pick per session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "fake_actors.hpp"
#include "proxy/chain/hops.hpp"
#include "proxy/chain/tcp.hpp"
#include "proxy/chain/udp.hpp"
#include "proxy/select/tcp.hpp"
#include "proxy/select/udp.hpp"
#include "proxy/static/tcp.hpp"
#include "proxy/static/udp.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using tarn::test::run_coro;
using test::fake_actor;
using test::FakePartSpec;
using test::Journal;
using test::label_of;
using test::next_layer;
using test::proxy_tcp;
using test::proxy_udp;

using Actors = std::vector<AnyOutboundHandler>;
using MakeActors = std::function<Actors(const Journal&)>;

// Every case ends with the last actor told dest.test:443, so that address in an expected journal
// comes from this session, and any other address an actor is told comes from the server of the
// actor after it.
Session session() {
    Session s;
    s.destination = SocksAddr::domain("dest.test", 443);
    return s;
}

// Both parts get the same actor list and the tag "c". That is why the refusal texts name "chain
// [c]" and why a resolved copy still reports tag "c".
AnyOutboundHandler chain_of(Actors actors) {
    return OutboundHandler::create("c", std::make_unique<chain::TcpHandler>("c", actors),
                                   std::make_unique<chain::UdpHandler>("c", actors), TermColor::Named::Magenta);
}

// The result's label, or "error: TEXT".
std::string run_stream(asio::io_context& io, const AnyOutboundHandler& h, const Session& s, AnyStream given) {
    // Turning an IoError into "error: TEXT" lets each case state success or failure in one string.
    // Other exception types still escape and fail the test.
    try {
        auto out = run_coro(io, h->stream().handle(s, std::move(given)));
        return label_of(out);
    } catch (const IoError& e) {
        return "error: " + e.message();
    }
}

// Does the same for the datagram part. The given transport is optional because a chain whose first
// hop connects nothing is handed no transport.
std::string run_datagram(asio::io_context& io, const AnyOutboundHandler& h, const Session& s,
                         std::optional<OutboundTransport> given) {
    try {
        auto out = run_coro(io, h->datagram().handle(s, std::move(given)));
        return label_of(out);
    } catch (const IoError& e) {
        return "error: " + e.message();
    }
}

// Shared by the stream and datagram cases: in each, actor b is the one placed second, and the
// chain's tag is "c".
const std::string kMisplaced = "error: actor [b] dials its own connection and can only be the first actor of chain [c]";

// One row of StreamHops. connect is what the chain's stream part asks the caller to connect,
// journal holds the lines the actors record in call order, and result is the final stream's label
// or the error text.
struct StreamCase {
    const char* name;
    MakeActors actors;
    std::optional<OutboundConnect> connect;
    std::vector<std::string> journal;
    std::string result;
};

// For each row the chain is built afresh and its connect address is checked. It is then handled
// with a stream labelled "conn" only where the caller would have connected one.
TEST(ChainOutbound, StreamHops) {
    // This name is 256 characters long. The row that uses it shows that when the next actor's
    // server cannot be a destination, the earlier actor is told the session's destination instead:
    // a is told dest.test:443, not the long name.
    const std::string long_name(256, 'x');
    const std::vector<StreamCase> cases = {
        {"a protocol over two layers: each layer is told the protocol's server",
         [](const Journal& j) {
             // The two layers name no server, so the chain connects to vmess's v.test:8443, and
             // both tls and ws are told that server. Only vmess is told dest.test:443, and the
             // labels nest outward: vmess(ws(tls(conn))).
             return Actors{fake_actor("tls", j, next_layer(), {}), fake_actor("ws", j, next_layer(), {}),
                           fake_actor("vmess", j, proxy_tcp("v.test", 8443), {})};
         },
         OutboundConnect::proxy(Network::Tcp, "v.test", 8443),
         {"tls tcp to v.test:8443 over conn", "ws tcp to v.test:8443 over tls(conn)",
          "vmess tcp to dest.test:443 over ws(tls(conn))"},
         "vmess(ws(tls(conn)))"},
        {"a proxy behind a proxy: the first is asked for the second's server",
         [](const Journal& j) {
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), {}),
                           fake_actor("b", j, proxy_tcp("10.0.0.2", 2), {})};
         },
         OutboundConnect::proxy(Network::Tcp, "a.test", 1),
         {"a tcp to 10.0.0.2:2 over conn", "b tcp to dest.test:443 over a(conn)"},
         "b(a(conn))"},
        {"a layer over direct: the caller connects to the destination",
         [](const Journal& j) {
             // d connects direct, so the caller connects to the destination itself, and tls, the
             // layer in front of it, is told dest.test:443.
             return Actors{fake_actor("tls", j, next_layer(), {}),
                           fake_actor("d", j, test::connects(OutboundConnect::direct()), {})};
         },
         OutboundConnect::direct(),
         {"tls tcp to dest.test:443 over conn", "d tcp to dest.test:443 over tls(conn)"},
         "d(tls(conn))"},
        {"a first actor that connects nothing: the caller connects nothing",
         [](const Journal& j) {
             // A default FakePartSpec connects nothing, so connect_addr is nullopt, the loop
             // passes no stream, and x's journal line reads "over none".
             return Actors{fake_actor("x", j, FakePartSpec(), {}), fake_actor("b", j, proxy_tcp("b.test", 2), {})};
         },
         std::nullopt,
         {"x tcp to b.test:2 over none", "b tcp to dest.test:443 over x(none)"},
         "b(x(none))"},
        {"a server name too long for a destination leaves the session's",
         [&](const Journal& j) {
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), {}),
                           fake_actor("b", j, proxy_tcp(long_name, 2), {})};
         },
         OutboundConnect::proxy(Network::Tcp, "a.test", 1),
         {"a tcp to dest.test:443 over conn", "b tcp to dest.test:443 over a(conn)"},
         "b(a(conn))"},
        {"an actor without a stream part: nothing runs",
         [](const Journal& j) {
             // u has only a datagram part. The chain refuses with "no tcp handler", and the empty
             // journal shows that this check runs before a does.
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), {}),
                           fake_actor("u", j, {}, proxy_udp("u.test", 5))};
         },
         OutboundConnect::proxy(Network::Tcp, "a.test", 1),
         {},
         "error: no tcp handler"},
        {"an actor that dials its own connection after the first: nothing runs",
         [](const Journal& j) {
             // b dials its own connection but sits second, so it is refused with kMisplaced, again
             // before a records anything.
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), {}), fake_actor("b", j, test::dialing(), {})};
         },
         OutboundConnect::proxy(Network::Tcp, "a.test", 1),
         {},
         kMisplaced},
        {"an actor that dials its own connection, first",
         [](const Journal& j) {
             // In first place an actor that dials its own connection is accepted: the chain asks
             // the caller for nothing, and t makes its own way to b.test:2.
             return Actors{fake_actor("t", j, test::dialing(), {}), fake_actor("b", j, proxy_tcp("b.test", 2), {})};
         },
         std::nullopt,
         {"t tcp to b.test:2 over none", "b tcp to dest.test:443 over t(none)"},
         "b(t(none))"},
        {"an actor's error ends the chain there",
         [](const Journal& j) {
             // b records its call and then fails with "refused". z never runs, so its line is
             // absent and the error text becomes the result.
             auto failing = proxy_tcp("b.test", 2);
             failing.fail = "refused";
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), {}), fake_actor("b", j, failing, {}),
                           fake_actor("z", j, next_layer(), {})};
         },
         OutboundConnect::proxy(Network::Tcp, "a.test", 1),
         {"a tcp to b.test:2 over conn", "b tcp to dest.test:443 over a(conn)"},
         "error: refused"},
    };
    // A fresh io_context and journal for each row keep one row's actors from writing into another
    // row's expectations.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto journal = std::make_shared<std::vector<std::string>>();
        auto chain = chain_of(c.actors(journal));
        // connect_addr is read before any handling, as a caller reads it, so it cannot depend on
        // the actors having run.
        EXPECT_EQ(chain->stream().connect_addr(), c.connect);
        AnyStream given;
        // A stream is handed over only where a connect step would make one, that is for proxy and
        // direct addresses. None is given for next or for no address.
        if (c.connect && !c.connect->is_next()) given = std::make_unique<test::LabelStream>("conn");
        EXPECT_EQ(run_stream(io, chain, session(), std::move(given)), c.result);
        EXPECT_EQ(*journal, c.journal);
    }
}

// With no actors the chain asks for no connection, fails on a null stream, and returns a given
// stream unchanged ("conn"). Its datagram part reports Unknown and refuses with "no datagram".
TEST(ChainOutbound, NoActors) {
    asio::io_context io;
    auto chain = chain_of({});
    EXPECT_EQ(chain->stream().connect_addr(), std::nullopt);
    EXPECT_EQ(run_stream(io, chain, session(), nullptr), "error: chain tcp invalid input");
    EXPECT_EQ(run_stream(io, chain, session(), std::make_unique<test::LabelStream>("conn")), "conn");
    EXPECT_EQ(chain->datagram().transport_type(), DatagramTransportType::Unknown);
    EXPECT_EQ(run_datagram(io, chain, session(), std::nullopt), "error: no datagram");
}

// In the rows, an actor whose datagram part is Reliable receives its input as "stream:…", so this
// marks a datagram part that runs over a stream.
FakePartSpec reliable(FakePartSpec s) {
    s.type = DatagramTransportType::Reliable;
    return s;
}
// Marks a datagram part that makes its own connection, which the chain accepts only in first
// place.
FakePartSpec dials_own(FakePartSpec s) {
    s.dials_own = true;
    return s;
}

// Like StreamCase, plus type: the transport type the chain's datagram part reports before any
// handling.
struct DatagramCase {
    const char* name;
    MakeActors actors;
    std::optional<OutboundConnect> connect;
    DatagramTransportType type;
    std::vector<std::string> journal;
    std::string result;
};

TEST(ChainOutbound, DatagramHops) {
    const std::vector<DatagramCase> cases = {
        {"a stream-carried protocol behind a layer gets the layer's stream",
         [](const Journal& j) {
             // trojan needs a stream, so the chain asks for TCP to t.test:443. tls is told that
             // server, and trojan's datagram part is handed tls's stream. Since tls has no
             // datagram part, the chain reports Unknown, as the empty chain does.
             return Actors{fake_actor("tls", j, next_layer(), {}),
                           fake_actor("trojan", j, proxy_tcp("t.test", 443), reliable(proxy_tcp("t.test", 443)))};
         },
         OutboundConnect::proxy(Network::Tcp, "t.test", 443),
         DatagramTransportType::Unknown,
         {"tls tcp to t.test:443 over conn", "trojan udp to dest.test:443 over stream:tls(conn)"},
         "trojan(stream:tls(conn))"},
        {"two datagram-carried protocols: the second gets the first one's datagram",
         [](const Journal& j) {
             // Both actors carry datagrams, so the chain asks for UDP to s1.test:1. The loop hands
             // over a socket labelled "sock", s1 is told s2's server, and s2 gets s1's datagram.
             return Actors{fake_actor("s1", j, proxy_tcp("s1.test", 1), proxy_udp("s1.test", 1)),
                           fake_actor("s2", j, proxy_tcp("s2.test", 2), proxy_udp("s2.test", 2))};
         },
         OutboundConnect::proxy(Network::Udp, "s1.test", 1),
         DatagramTransportType::Unreliable,
         {"s1 udp to s2.test:2 over datagram:sock", "s2 udp to dest.test:443 over datagram:s1(datagram:sock)"},
         "s2(datagram:s1(datagram:sock))"},
        {"a proxy's stream part carries a later stream-carried protocol",
         [](const Journal& j) {
             // p could carry datagrams, but trojan after it needs a stream, so the chain asks for
             // TCP to p.test:1, and p's stream part (journal "p tcp") carries trojan.
             return Actors{fake_actor("p", j, proxy_tcp("p.test", 1), proxy_udp("p.test", 1)),
                           fake_actor("trojan", j, proxy_tcp("t.test", 443), reliable(proxy_tcp("t.test", 443)))};
         },
         OutboundConnect::proxy(Network::Tcp, "p.test", 1),
         DatagramTransportType::Unreliable,
         {"p tcp to t.test:443 over conn", "trojan udp to dest.test:443 over stream:p(conn)"},
         "trojan(stream:p(conn))"},
        {"a last actor without a datagram part: no datagram, and nothing runs",
         [](const Journal& j) {
             // connect_addr and the type are still reported from p. Handling fails with "no
             // datagram" before p runs, because ws, the last actor, has no datagram part.
             return Actors{fake_actor("p", j, proxy_tcp("p.test", 1), proxy_udp("p.test", 1)),
                           fake_actor("ws", j, next_layer(), {})};
         },
         OutboundConnect::proxy(Network::Tcp, "p.test", 1),
         DatagramTransportType::Unreliable,
         {},
         "error: no datagram"},
        {"an association that dials its own connection, first",
         [](const Journal& j) {
             // Alone and first, an association that dials its own connection is accepted. The
             // chain still asks for UDP to a.test:1, and a gets the socket.
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), dials_own(proxy_udp("a.test", 1)))};
         },
         OutboundConnect::proxy(Network::Udp, "a.test", 1),
         DatagramTransportType::Unreliable,
         {"a udp to dest.test:443 over datagram:sock"},
         "a(datagram:sock)"},
        {"an association that dials its own connection after another: nothing runs",
         [](const Journal& j) {
             // b dials its own connection in second place, so the datagram part refuses it with
             // the same text the stream part uses.
             return Actors{fake_actor("a", j, proxy_tcp("a.test", 1), dials_own(proxy_udp("a.test", 1))),
                           fake_actor("b", j, proxy_tcp("b.test", 2), dials_own(proxy_udp("b.test", 2)))};
         },
         OutboundConnect::proxy(Network::Udp, "a.test", 1),
         DatagramTransportType::Unreliable,
         {},
         kMisplaced},
        {"a first actor that connects nothing makes its own datagram",
         [](const Journal& j) {
             // Neither of x's parts connects anything. The chain asks the caller for nothing, no
             // transport is given, and x's datagram part makes its own for s2
             // ("datagram:x(none)").
             FakePartSpec none;
             return Actors{fake_actor("x", j, none, none),
                           fake_actor("s2", j, proxy_tcp("s2.test", 2), proxy_udp("s2.test", 2))};
         },
         std::nullopt,
         DatagramTransportType::Unreliable,
         {"x udp to s2.test:2 over none", "s2 udp to dest.test:443 over datagram:x(none)"},
         "s2(datagram:x(none))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto journal = std::make_shared<std::vector<std::string>>();
        auto chain = chain_of(c.actors(journal));
        EXPECT_EQ(chain->datagram().connect_addr(), c.connect);
        EXPECT_EQ(chain->datagram().transport_type(), c.type);
        // What the connect step makes of the answer: a socket for udp, a stream for tcp.
        std::optional<OutboundTransport> given;
        // Index 0 of OutboundTransport is the stream alternative and index 1 the datagram one.
        // Direct, next and no address all leave given empty.
        if (c.connect && c.connect->is_proxy()) {
            if (c.connect->as_proxy().network == Network::Udp) {
                given.emplace(std::in_place_index<1>, std::make_unique<test::LabelDatagram>("sock"));
            } else {
                given.emplace(std::in_place_index<0>, std::make_unique<test::LabelStream>("conn"));
            }
        }
        EXPECT_EQ(run_datagram(io, chain, session(), std::move(given)), c.result);
        EXPECT_EQ(*journal, c.journal);
    }
}

// For chains, only the first actor decides the answer, and each part answers for its own side.
TEST(ChainOutbound, WhetherTheFirstHopDialsItsOwnConnection) {
    auto j = std::make_shared<std::vector<std::string>>();
    // assoc dials its own connection on its datagram part only, tryall_like on its stream part,
    // and plain on neither.
    auto assoc = fake_actor("a", j, proxy_tcp("a.test", 1), dials_own(proxy_udp("a.test", 1)));
    auto tryall_like = fake_actor("t", j, test::dialing(), {});
    auto plain = fake_actor("p", j, proxy_tcp("p.test", 1), proxy_udp("p.test", 1));
    // A chain that starts with such an actor is itself one, so it too can only come first.
    EXPECT_TRUE(chain_of({assoc, plain})->datagram().dials_own_connection(OutboundTransportKind::Datagram));
    EXPECT_TRUE(chain_of({tryall_like, plain})->stream().dials_own_connection());
    // With assoc in second place the chain does not dial its own connection, because only the
    // first actor counts.
    EXPECT_FALSE(chain_of({plain, assoc})->stream().dials_own_connection());
    EXPECT_FALSE(chain_of({plain})->datagram().dials_own_connection(OutboundTransportKind::Stream));
    // An empty chain has no first actor, so it answers false.
    EXPECT_FALSE(chain_of({})->stream().dials_own_connection());

    // Nested after another actor, such a chain is refused like the actor itself.
    asio::io_context io;
    // The outer chain has only a stream part. Its second actor is an inner chain, also tagged "c",
    // that starts with tryall_like, which is why the error names [c] both as the actor and as the
    // chain.
    auto outer =
        OutboundHandler::create("c", std::make_unique<chain::TcpHandler>("c", Actors{plain, chain_of({tryall_like})}),
                                nullptr, TermColor::Named::Magenta);
    EXPECT_EQ(run_stream(io, outer, session(), std::make_unique<test::LabelStream>("conn")),
              "error: actor [c] dials its own connection and can only be the first actor of chain [c]");
    // The refusal happens before plain runs, so no actor wrote to the journal.
    EXPECT_TRUE(j->empty());
}

TEST(ChainOutbound, ActorsThatPickPerSessionPickOncePerSession) {
    asio::io_context io;
    auto j = std::make_shared<std::vector<std::string>>();
    auto x = fake_actor("x", j, proxy_tcp("x.test", 1), proxy_udp("x.test", 1));
    auto y = fake_actor("y", j, proxy_tcp("y.test", 2), proxy_udp("y.test", 2));
    auto b = fake_actor("b", j, proxy_tcp("b.test", 3), proxy_udp("b.test", 3));

    // Plain actors: the chain serves the session as it is.
    auto plain = chain_of({x, b});
    EXPECT_EQ(resolve_stream_handler(plain, session()), plain);
    EXPECT_EQ(resolve_datagram_handler(plain, session()), plain);

    // A select as first actor: the session keeps the actor selected when it was resolved, for the
    // connect step and for the handling, whatever the selection does meanwhile.
    auto cell = std::make_shared<select::SelectedCell>(0);
    auto sel =
        OutboundHandler::create("sel", std::make_unique<select::TcpHandler>(Actors{x, y}, cell),
                                std::make_unique<select::UdpHandler>(Actors{x, y}, cell), TermColor::Named::Magenta);
    auto chain = chain_of({sel, b});
    // Resolving a chain whose first actor selects per session yields a different handle, which
    // keeps the tag.
    auto resolved = resolve_stream_handler(chain, session());
    ASSERT_NE(resolved, chain);
    EXPECT_EQ(resolved->tag(), "c");
    // After the selection moves to y, the unresolved chain follows it (y.test:2). The resolved
    // copy keeps x (x.test:1) for both the connect step and the handling, as the journal shows.
    cell->store(1);
    EXPECT_EQ(chain->stream().connect_addr(), OutboundConnect::proxy(Network::Tcp, "y.test", 2));
    EXPECT_EQ(resolved->stream().connect_addr(), OutboundConnect::proxy(Network::Tcp, "x.test", 1));
    EXPECT_EQ(run_stream(io, resolved, session(), std::make_unique<test::LabelStream>("conn")), "b(x(conn))");
    EXPECT_EQ(*j, (std::vector<std::string>{"x tcp to b.test:3 over conn", "b tcp to dest.test:443 over x(conn)"}));
    // A resolved copy resolves to itself.
    EXPECT_EQ(resolve_stream_handler(resolved, session()), resolved);

    // A round-robin static as second actor: one pick per session, through its datagram part for UDP.
    auto st = OutboundHandler::create(
        "st", std::make_unique<static_::TcpHandler>(Actors{x, y}, static_::Method::RoundRobin, 0, nullptr),
        std::make_unique<static_::UdpHandler>(Actors{x, y}, static_::Method::RoundRobin, 0, nullptr),
        TermColor::Named::Magenta);
    // st sits in second place and picks round robin, starting at index 0.
    auto over_static = chain_of({b, st});
    std::vector<std::optional<OutboundConnect>> told;
    // Each resolution picks once, so three sessions alternate x, y, x. The address is read for the
    // hop at index 1 from the resolved chain's actors, which are reached by casting its stream
    // part to chain::TcpHandler.
    for (int i = 0; i < 3; ++i) {
        auto r = resolve_datagram_handler(over_static, session());
        told.push_back(
            chain::datagram_next_connect_addr(dynamic_cast<const chain::TcpHandler&>(r->stream()).actors(), 1));
    }
    EXPECT_EQ(told, (std::vector<std::optional<OutboundConnect>>{OutboundConnect::proxy(Network::Udp, "x.test", 1),
                                                                 OutboundConnect::proxy(Network::Udp, "y.test", 2),
                                                                 OutboundConnect::proxy(Network::Udp, "x.test", 1)}));
}

}  // namespace
}  // namespace tarn::proxy
