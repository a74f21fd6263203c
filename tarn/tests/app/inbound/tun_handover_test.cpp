#include "app/inbound/tun_handover.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "app/fake_dns/fake_dns.hpp"
#include "app/nat_manager/nat_manager.hpp"
#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"
#include "proxy/tun/packets.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::app::tun_handover {
namespace {

using namespace proxy;
using namespace proxy::tun;

// A DNS query (RFC 1035) for one name, of class IN and the given type.
std::string dns_query(const std::string& name, std::uint16_t type, std::uint16_t id = 0x1234) {
    std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<char>(dot - start));
        q.append(name, start, dot - start);
        start = dot + 1;
    }
    q.push_back(0);
    q += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
    return q;
}
constexpr std::uint16_t kA = 1, kAaaa = 28, kMx = 15;

std::uint16_t answer_count(const std::string& m) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[6]) << 8) | static_cast<std::uint8_t>(m[7]));
}

// The far side of an outbound datagram the NAT table opens: each datagram comes straight back, from the
// target it was sent to (a domain target therefore comes back from the domain).
struct Echo {
    explicit Echo(const asio::any_io_executor& ex) : ready(ex) {}
    std::deque<std::pair<Bytes, SocksAddr>> replies;
    async::Notify ready;
};

class EchoDatagram final : public OutboundDatagram {
public:
    explicit EchoDatagram(std::shared_ptr<Echo> e) : e_(std::move(e)) {}
    OutboundDatagramHalves split() && override { return {std::make_unique<Recv>(e_), std::make_unique<Send>(e_)}; }

private:
    struct Recv final : OutboundDatagramRecvHalf {
        explicit Recv(std::shared_ptr<Echo> e) : e(std::move(e)) {}
        asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
            while (e->replies.empty()) co_await e->ready.wait();
            auto [payload, from] = std::move(e->replies.front());
            e->replies.pop_front();
            std::copy(payload.begin(), payload.end(), buf.begin());
            co_return DatagramRecv{payload.size(), from};
        }
        std::shared_ptr<Echo> e;
    };
    struct Send final : OutboundDatagramSendHalf {
        explicit Send(std::shared_ptr<Echo> e) : e(std::move(e)) {}
        asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
            e->replies.emplace_back(Bytes(payload.begin(), payload.end()), target);
            e->ready.notify();
            co_return payload.size();
        }
        asio::awaitable<void> close() override { co_return; }
        std::shared_ptr<Echo> e;
    };
    std::shared_ptr<Echo> e_;
};

class HandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::LogCapture::get();
        StackOptions o;
        o.start_timer = false;
        stack_ = TunStack::create(io_.get_executor(), o);
        // a.test holds the pool's first address, 198.18.0.0; names no destination can be hold the next
        // two: one with a NUL byte inside a label, 198.18.0.1, and one that is not UTF-8, 198.18.0.2.
        using namespace std::string_literals;
        for (const std::string& name : {"a.test"s, "127.0.0.1\0.ok.test"s, "bad\xff.test"s}) {
            auto q = dns_query(name, kA);
            ASSERT_TRUE(
                pool_->generate_fake_response(std::span(reinterpret_cast<const std::uint8_t*>(q.data()), q.size())));
        }
        nat_ = std::make_shared<app::NatManager>(
            io_.get_executor(),
            [this](Session s) -> asio::awaitable<AnyOutboundDatagram> {
                udp_sessions_.push_back(s.destination.to_string());
                co_return std::make_unique<EchoDatagram>(std::make_shared<Echo>(io_.get_executor()));
            },
            nullptr);
    }
    void TearDown() override {
        // Every task (the loops, the connections, the NAT sessions) ends before the context goes.
        test::run_coro(io_, [](asio::any_io_executor ex) -> asio::awaitable<void> {
            co_await async::end_all_tasks(ex, std::chrono::seconds(5));
        }(io_.get_executor()));
    }

    // Runs what is ready until nothing is.
    void settle() {
        for (int i = 0; i < 1000; ++i) {
            io_.restart();
            if (io_.poll() == 0) return;
        }
    }
    void input(Bytes p) {
        stack_->input(p);
        settle();
    }

    void start_udp() {
        async::spawn(io_.get_executor(), handle_udp(std::make_unique<StackUdpSocket>(stack_), "tun", nat_, pool_));
        settle();
    }
    void start_tcp() {
        DispatchStream record = [this](Session s, AnyStream stream) -> asio::awaitable<void> {
            tcp_sessions_.push_back(std::move(s));
            streams_.push_back(std::move(stream));
            co_return;
        };
        async::spawn(io_.get_executor(), accept_tcp(std::make_unique<StackTcpListener>(stack_), "tun", record, pool_));
        settle();
    }

    asio::io_context io_;
    std::shared_ptr<TunStack> stack_;
    std::shared_ptr<app::FakeDns> pool_ = std::make_shared<app::FakeDns>(app::FakeDnsMode::Exclude);
    std::shared_ptr<app::NatManager> nat_;
    std::vector<std::string> udp_sessions_;  // the destination of every NAT session dispatched
    std::vector<Session> tcp_sessions_;
    std::vector<AnyStream> streams_;
};

// A query to port 53 that the pool serves is answered at once from the server the application asked;
// nothing reaches the NAT table.
TEST_F(HandoverTest, DnsQueriesThePoolServesAreAnsweredFromTheServerAsked) {
    struct Case {
        const char* app;
        const char* server;
        const char* name;
        std::uint16_t type;
        std::uint16_t answers;
    } cases[] = {
        {"10.0.0.2", "10.0.0.53", "b.test", kA, 1},
        {"fd00::2", "fd00::53", "c.test", kA, 1},
        {"10.0.0.2", "192.0.2.1", "d.test", kAaaa, 0},
    };
    start_udp();
    std::uint16_t port = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = ep(c.app, ++port);
        const auto server = ep(c.server, 53);
        input(udp(app, server, dns_query(c.name, c.type)));
        auto out = drain(*stack_);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].v.src, server);
        EXPECT_EQ(out[0].v.dst, app);
        const std::string answer(out[0].bytes.begin() + static_cast<std::ptrdiff_t>(out[0].v.l4_offset + 8),
                                 out[0].bytes.end());
        ASSERT_GE(answer.size(), 12u);
        EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
        ASSERT_EQ(answer_count(answer), c.answers);
        auto fake = pool_->query_fake_ip(c.name);
        ASSERT_TRUE(fake);
        if (c.answers == 1) {
            const auto bytes = fake->to_v4().to_bytes();
            EXPECT_EQ(answer.substr(answer.size() - 4), std::string(bytes.begin(), bytes.end()));
            EXPECT_EQ(answer.substr(answer.size() - 10, 4), std::string("\0\0\0\1", 4));  // TTL 1
        }
    }
    EXPECT_TRUE(udp_sessions_.empty());
    EXPECT_EQ(nat_->size(), 0u);
}

// Every other datagram goes to the NAT table, by its domain when it was sent to a fake address; the
// reply comes back from the address the application sent to (a domain source as its fake address).
TEST_F(HandoverTest, OtherDatagramsTravelThroughTheNatTableAndBack) {
    struct Case {
        const char* what;
        const char* dest;
        std::uint16_t port;
        std::string payload;
        const char* session;  // the NAT session's destination; null: dropped
    } cases[] = {
        {"a query the pool does not serve", "10.0.0.53", 53, dns_query("mail.test", kMx), "10.0.0.53:53"},
        {"a query to another port", "10.0.0.53", 5353, dns_query("e.test", kA), "10.0.0.53:5353"},
        {"a fake address with a domain", "198.18.0.0", 9, "ping", "a.test:9"},
        {"a fake address without a domain, even on 443", "198.18.3.3", 443, "ping", nullptr},
        {"a fake address whose name holds a NUL", "198.18.0.1", 9, "ping", nullptr},
        {"a fake address whose name is not UTF-8", "198.18.0.2", 9, "ping", nullptr},
        {"an IPv6 address", "2001:db8::1", 9, "ping", "[2001:db8::1]:9"},
        {"an ordinary address", "192.0.2.7", 9, "ping", "192.0.2.7:9"},
    };
    start_udp();
    const auto log_mark = test::LogCapture::get().mark();
    std::uint16_t port = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool v6 = std::string_view(c.dest).find(':') != std::string_view::npos;
        const auto app = ep(v6 ? "fd00::2" : "10.0.0.2", ++port);
        const auto dest = ep(c.dest, c.port);
        udp_sessions_.clear();
        input(udp(app, dest, c.payload));
        auto out = drain(*stack_);
        if (!c.session) {
            EXPECT_TRUE(udp_sessions_.empty());
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(udp_sessions_.size(), 1u);
        EXPECT_EQ(udp_sessions_[0], c.session);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].v.src, dest);
        EXPECT_EQ(out[0].v.dst, app);
        EXPECT_EQ(
            std::string(out[0].bytes.begin() + static_cast<std::ptrdiff_t>(out[0].v.l4_offset + 8), out[0].bytes.end()),
            c.payload);
    }
    const auto log = test::LogCapture::get().text_since(log_mark);
    EXPECT_NE(log.find("No paired domain found for this fake IP: 198.18.3.3, datagram is rejected."),
              std::string::npos);
    EXPECT_NE(log.find("Domain of this fake IP refused: 198.18.0.1: invalid domain: NUL byte in name, datagram is "
                       "rejected."),
              std::string::npos);
}

// Replies with a domain source go out from the domain's fake address; a domain the pool holds no
// address for is dropped with a warning; an IP source is kept, a fake one included. The task ends
// when its last sender is gone.
TEST_F(HandoverTest, DownlinkTurnsDomainSourcesIntoFakeAddresses) {
    auto [tx, rx] = async::channel<app::NatPacket>(io_.get_executor(), kDownlinkCapacity);
    bool ended = false;
    asio::co_spawn(io_, send_downlink(std::move(rx), pool_, StackUdpSender(stack_)),
                   [&](std::exception_ptr) { ended = true; });
    const auto app = ep("10.0.0.2", 7000);
    struct Case {
        SocksAddr from;
        const char* seen;  // the reply's source; null: dropped
    } cases[] = {
        {SocksAddr::domain("a.test", 9), "198.18.0.0"},
        {SocksAddr::domain("gone.test", 9), nullptr},
        {SocksAddr(to_socket_addr(ep("198.18.0.5", 9))), "198.18.0.5"},
        {SocksAddr(to_socket_addr(ep("192.0.2.7", 9))), "192.0.2.7"},
    };
    const auto log_mark = test::LogCapture::get().mark();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.to_string());
        ASSERT_TRUE(tx.try_send(app::NatPacket{Bytes{'r'}, c.from, SocksAddr(to_socket_addr(app))}));
        settle();
        auto out = drain(*stack_);
        if (!c.seen) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].v.src, ep(c.seen, 9));
        EXPECT_EQ(out[0].v.dst, app);
    }
    EXPECT_NE(test::LogCapture::get().text_since(log_mark).find(
                  "Received datagram with source address gone.test:9 without paired fake IP found."),
              std::string::npos);
    EXPECT_FALSE(ended);
    { auto gone = std::move(tx); }
    settle();
    EXPECT_TRUE(ended);
}

// Each connection becomes a Session of its own: by the domain for a fake address with one, by the
// address otherwise; a fake address without a domain is refused unless the port is 443.
TEST_F(HandoverTest, ConnectionsBecomeSessions) {
    struct Case {
        const char* app;
        const char* dest;
        std::uint16_t port;
        const char* destination;  // the Session's destination; null: refused
    } cases[] = {
        {"10.0.0.2", "198.18.0.0", 80, "a.test:80"},
        {"10.0.0.2", "198.18.2.2", 443, "198.18.2.2:443"},
        {"10.0.0.2", "198.18.2.2", 80, nullptr},
        // The name of a fake address is refused, not cut or read up to a NUL: it never becomes 127.0.0.1.
        {"10.0.0.2", "198.18.0.1", 80, nullptr},
        {"10.0.0.2", "198.18.0.2", 443, nullptr},
        {"10.0.0.2", "192.0.2.7", 80, "192.0.2.7:80"},
        {"fd00::2", "2001:db8::7", 80, "[2001:db8::7]:80"},
    };
    start_tcp();
    const auto log_mark = test::LogCapture::get().mark();
    std::uint16_t port = 41000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + ":" + std::to_string(c.port));
        const auto app = ep(c.app, ++port);
        const auto dest = ep(c.dest, c.port);
        tcp_sessions_.clear();
        ASSERT_TRUE(handshake(*stack_, app, dest));
        settle();
        if (!c.destination) {
            EXPECT_TRUE(tcp_sessions_.empty());
            bool closed = false;
            for (auto& s : drain(*stack_)) closed = closed || (s.v.tcp_flags & (kTcpFin | kTcpRst)) != 0;
            EXPECT_TRUE(closed) << "the refused connection was not closed";
            continue;
        }
        ASSERT_EQ(tcp_sessions_.size(), 1u);
        const Session& s = tcp_sessions_[0];
        EXPECT_EQ(s.network, Network::Tcp);
        EXPECT_EQ(s.destination.to_string(), c.destination);
        EXPECT_EQ(s.source, to_socket_addr(app));
        EXPECT_EQ(s.local_addr, to_socket_addr(dest));
        EXPECT_EQ(s.inbound_tag, "tun");
    }
    const auto log = test::LogCapture::get().text_since(log_mark);
    EXPECT_NE(log.find("No paired domain found for this fake IP: 198.18.2.2, connection is rejected."),
              std::string::npos);
    EXPECT_NE(log.find("Domain of this fake IP refused: 198.18.0.1: invalid domain: NUL byte in name, connection is "
                       "rejected."),
              std::string::npos);
}

}  // namespace
}  // namespace tarn::app::tun_handover
