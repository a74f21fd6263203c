#include "proxy/dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tarn::test::run_coro;
using namespace asio::experimental::awaitable_operators;

// What the peer at one of the dialed addresses does with a connection.
enum class Peer {
    Refuse,  // nothing listens: the connect is refused
    Accept,  // a listener
    Hang,    // a listener whose accept queue is full: the handshake never completes
};

IpAddr addr_of(std::size_t i) {
    return asio::ip::make_address("127.0.0." + std::to_string(2 + i));
}

// Peers on 127.0.0.2, 127.0.0.3, ... all on one port (the dialer uses one port for every address).
struct Peers {
    std::uint16_t port = 0;
    std::vector<std::optional<tcp::acceptor>> acceptors;
    std::vector<tcp::socket> holders;  // sockets that reserve a refusing address or fill a queue

    Peers(asio::io_context& io, const std::vector<Peer>& kinds) {
        for (int round = 0; round < 100; ++round) {
            if (try_open(io, kinds)) return;
        }
        throw std::runtime_error("no common free port for the test peers");
    }

    bool try_open(asio::io_context& io, const std::vector<Peer>& kinds) {
        acceptors.clear();
        holders.clear();
        port = 0;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const tcp::endpoint ep(addr_of(i), port);
            boost::system::error_code ec;
            if (kinds[i] == Peer::Refuse) {
                // A bound socket that does not listen answers with a reset, and keeps the port ours.
                tcp::socket s(io);
                s.open(tcp::v4());
                s.bind(ep, ec);
                if (ec) return false;
                if (port == 0) port = s.local_endpoint().port();
                holders.push_back(std::move(s));
                acceptors.emplace_back();
                continue;
            }
            tcp::acceptor a(io);
            a.open(tcp::v4());
            a.bind(ep, ec);
            if (ec) return false;
            if (port == 0) port = a.local_endpoint().port();
            if (kinds[i] == Peer::Hang) {
                a.listen(0);
                // One connection fills a queue of length 0; every later handshake is dropped.
                tcp::socket filler(io);
                filler.connect(a.local_endpoint());
                holders.push_back(std::move(filler));
            } else {
                a.listen();
            }
            acceptors.emplace_back(std::move(a));
        }
        return true;
    }

    // Takes the connection waiting at address i (it is queued already when the dial has returned).
    tcp::socket accept(std::size_t i) { return acceptors.at(i)->accept(); }

    // Whether a connection waits at address i, without waiting for one.
    bool has_pending(std::size_t i) {
        auto& a = *acceptors.at(i);
        a.non_blocking(true);
        boost::system::error_code ec;
        tcp::socket s = a.accept(ec);
        a.non_blocking(false);
        return !ec;
    }
};

std::vector<IpAddr> first_addresses(std::size_t n) {
    std::vector<IpAddr> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(addr_of(i));
    return v;
}

std::shared_ptr<const app::DnsClient> dns_with(const std::string& name, std::vector<IpAddr> ips) {
    app::DnsClient::Settings s;
    s.hosts[name] = std::move(ips);
    return app::DnsClient::make(std::move(s));
}

// The bytes written on the dialed stream arrive at the accepted socket.
void expect_joined(asio::io_context& io, AnyStream& stream, tcp::socket& accepted) {
    const std::string msg = "ping";
    run_coro(io, stream->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())));
    std::string got(msg.size(), '\0');
    asio::read(accepted, asio::buffer(got));
    EXPECT_EQ(got, msg);
}

std::string dial_error(asio::io_context& io, std::shared_ptr<const app::DnsClient> dns, const std::string& host,
                       std::uint16_t port, IoErrorKind* kind = nullptr) {
    try {
        run_coro(io, new_tcp_stream(std::move(dns), host, port));
    } catch (const IoError& e) {
        if (kind) *kind = e.kind();
        return e.message();
    }
    return "(no error)";
}

// ---- dial order and promotion (run with concurrency 1 and with 0, which counts as 1) ---------------

TEST(DialOrdered, TriesAddressesInTurnAndPromotesTheOneThatWorked) {
    asio::io_context io;
    Peers peers(io, {Peer::Refuse, Peer::Accept, Peer::Accept});
    auto dns = dns_with("multi.test", first_addresses(3));

    AnyStream stream = run_coro(io, new_tcp_stream(dns, "multi.test", peers.port));
    ASSERT_TRUE(stream);
    tcp::socket accepted = peers.accept(1);
    expect_joined(io, stream, accepted);
    EXPECT_FALSE(peers.has_pending(2)) << "the third address was dialed after the second connected";

    auto cached = dns->get_cached("multi.test");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, (std::vector<IpAddr>{addr_of(1), addr_of(2), addr_of(0)}));

    // The promoted address is dialed first from now on.
    AnyStream again = run_coro(io, new_tcp_stream(dns, "multi.test", peers.port));
    tcp::socket accepted_again = peers.accept(1);
    expect_joined(io, again, accepted_again);
}

// A protocol's small writes (a request header, a handshake message) leave at once, without waiting
// for the server's delayed acknowledgement of the one before.
TEST(DialOrdered, TheConnectedSocketKeepsAliveAndSetsNoDelay) {
    asio::io_context io;
    Peers peers(io, {Peer::Accept});
    auto dns = dns_with("unused.test", {});
    AnyStream stream = run_coro(io, new_tcp_stream(dns, "127.0.0.2", peers.port));
    auto* tcp_stream = dynamic_cast<io::TcpStream*>(stream.get());
    ASSERT_NE(tcp_stream, nullptr);
    asio::socket_base::keep_alive opt;
    tcp_stream->socket().get_option(opt);
    EXPECT_TRUE(opt.value());
    tcp::no_delay nodelay;
    tcp_stream->socket().get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
    // An address given as text is dialed as it is and never enters the cache.
    EXPECT_FALSE(dns->get_cached("127.0.0.2").has_value());
}

TEST(DialOrdered, ErrorTexts) {
    asio::io_context io;
    Peers peers(io, {Peer::Refuse, Peer::Refuse});
    auto dns = dns_with("multi.test", first_addresses(2));

    IoErrorKind kind{};
    const std::string refused = dial_error(io, dns, "multi.test", peers.port, &kind);
    EXPECT_EQ(kind, IoErrorKind::Other);
    EXPECT_EQ(refused, "all attempts failed, last error: " + IoError::from(asio::error::connection_refused).message());

    // Nobody to ask for a name that is neither cached nor a static host.
    EXPECT_EQ(dial_error(io, dns, "nowhere.test", peers.port, &kind),
              "resolve address failed: lookup nowhere.test failed: no dns servers");
    EXPECT_EQ(kind, IoErrorKind::Other);

    // A failed dial promotes nothing.
    EXPECT_EQ(*dns->get_cached("multi.test"), first_addresses(2));
}

// ---- batches of two ----------------------------------------------------------------------------------

TEST(DialConcurrent, SecondAddressOfABatchWinsWhileTheFirstHangs) {
    if (dial_concurrency() < 2) GTEST_SKIP() << "needs OUTBOUND_DIAL_CONCURRENCY=2";
    asio::io_context io;
    // With one address at a time this dial would wait for the first address's time limit (an hour).
    Peers peers(io, {Peer::Hang, Peer::Accept, Peer::Accept});
    auto dns = dns_with("multi.test", first_addresses(3));

    AnyStream stream = run_coro(io, new_tcp_stream(dns, "multi.test", peers.port));
    tcp::socket accepted = peers.accept(1);
    expect_joined(io, stream, accepted);
    EXPECT_FALSE(peers.has_pending(2)) << "the third address belongs to the next batch";
    EXPECT_EQ(*dns->get_cached("multi.test"), (std::vector<IpAddr>{addr_of(1), addr_of(2), addr_of(0)}));
}

TEST(DialConcurrent, NextBatchFollowsWhenTheWholeBatchFailed) {
    if (dial_concurrency() < 2) GTEST_SKIP() << "needs OUTBOUND_DIAL_CONCURRENCY=2";
    asio::io_context io;
    Peers peers(io, {Peer::Refuse, Peer::Refuse, Peer::Accept});
    auto dns = dns_with("multi.test", first_addresses(3));

    AnyStream stream = run_coro(io, new_tcp_stream(dns, "multi.test", peers.port));
    tcp::socket accepted = peers.accept(2);
    expect_joined(io, stream, accepted);
    EXPECT_EQ(*dns->get_cached("multi.test"), (std::vector<IpAddr>{addr_of(2), addr_of(0), addr_of(1)}));
}

TEST(DialConcurrent, EveryBatchFailing) {
    if (dial_concurrency() < 2) GTEST_SKIP() << "needs OUTBOUND_DIAL_CONCURRENCY=2";
    asio::io_context io;
    Peers peers(io, {Peer::Refuse, Peer::Refuse, Peer::Refuse});
    auto dns = dns_with("multi.test", first_addresses(3));
    EXPECT_EQ(dial_error(io, dns, "multi.test", peers.port),
              "all attempts failed, last error: " + IoError::from(asio::error::connection_refused).message());
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(DialConcurrent, DroppingTheDialClosesEveryAttempt) {
    if (dial_concurrency() < 2) GTEST_SKIP() << "needs OUTBOUND_DIAL_CONCURRENCY=2";
    asio::io_context io;
    Peers peers(io, {Peer::Hang, Peer::Hang});
    auto dns = dns_with("multi.test", first_addresses(2));
    const std::size_t before = open_descriptors();
    // The caller gives up at once (a composite took another actor, or the session ended): both
    // attempts, which would otherwise wait an hour, are cancelled and their sockets closed.
    auto result = run_coro(io, [&]() -> asio::awaitable<std::variant<AnyStream, std::monostate>> {
        asio::steady_timer give_up(io, std::chrono::seconds(0));
        co_return co_await (new_tcp_stream(dns, "multi.test", peers.port) || give_up.async_wait(asio::use_awaitable));
    }());
    EXPECT_EQ(result.index(), 1u);
    EXPECT_EQ(open_descriptors(), before);
}

// ---- the time limit of one attempt (OUTBOUND_DIAL_TIMEOUT=1) -----------------------------------------

bool short_dial_timeout() {
    return option::OUTBOUND_DIAL_TIMEOUT() <= 2;
}

TEST(DialTimeout, AHangingAddressRunsOutOfTimeAndTheNextIsTried) {
    if (!short_dial_timeout()) GTEST_SKIP() << "needs OUTBOUND_DIAL_TIMEOUT=1";
    asio::io_context io;
    Peers peers(io, {Peer::Hang, Peer::Accept});
    auto dns = dns_with("multi.test", first_addresses(2));
    AnyStream stream = run_coro(io, new_tcp_stream(dns, "multi.test", peers.port));
    tcp::socket accepted = peers.accept(1);
    expect_joined(io, stream, accepted);
}

TEST(DialTimeout, OnlyAHangingAddress) {
    if (!short_dial_timeout()) GTEST_SKIP() << "needs OUTBOUND_DIAL_TIMEOUT=1";
    asio::io_context io;
    Peers peers(io, {Peer::Hang});
    auto dns = dns_with("unused.test", {});
    IoErrorKind kind{};
    EXPECT_EQ(dial_error(io, dns, "127.0.0.2", peers.port, &kind), "all attempts failed, last error: timed out");
    EXPECT_EQ(kind, IoErrorKind::Other);
}

// ---- dial order ----------------------------------------------------------------------------------------

TEST(DialOrder, ArrangesAddresses) {
    const std::vector<IpAddr> abcd = first_addresses(4);
    std::mt19937_64 rng(7);

    auto ordered = abcd;
    arrange_addresses(ordered, option::DialOrder::Ordered, rng);
    EXPECT_EQ(ordered, abcd);

    // partial-random keeps the first address first and shuffles the rest; random shuffles all.
    std::set<std::vector<IpAddr>> partial_seen, random_seen;
    for (int i = 0; i < 400; ++i) {
        auto p = abcd;
        arrange_addresses(p, option::DialOrder::PartialRandom, rng);
        ASSERT_EQ(p.front(), abcd.front());
        ASSERT_TRUE(std::is_permutation(p.begin(), p.end(), abcd.begin()));
        partial_seen.insert(p);
        auto r = abcd;
        arrange_addresses(r, option::DialOrder::Random, rng);
        ASSERT_TRUE(std::is_permutation(r.begin(), r.end(), abcd.begin()));
        random_seen.insert(r);
    }
    EXPECT_EQ(partial_seen.size(), 6u);  // 3! orders of the rest
    EXPECT_EQ(random_seen.size(), 24u);  // 4! orders

    for (auto order : {option::DialOrder::Random, option::DialOrder::PartialRandom}) {
        std::vector<IpAddr> empty, one{abcd.front()};
        arrange_addresses(empty, order, rng);
        arrange_addresses(one, order, rng);
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(one, std::vector<IpAddr>{abcd.front()});
    }
}

}  // namespace
}  // namespace tarn::proxy
