#include "proxy/tun/stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "packets.hpp"
#include "proxy/tun/ip.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::tun {
namespace {

void expect_broken_pipe(asio::io_context& io, asio::awaitable<std::size_t> op) {
    try {
        test::run_coro(io, std::move(op));
        ADD_FAILURE() << "the operation succeeded after a reset";
    } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::BrokenPipe);
    }
}

struct Clock {
    std::chrono::steady_clock::time_point t{};
};

class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        StackOptions o;
        o.start_timer = false;
        o.linger = std::chrono::seconds(10);
        o.clock = [c = clock_]() { return c->t; };
        stack_ = TunStack::create(io_.get_executor(), o);
        listener_ = std::make_unique<StackTcpListener>(stack_);
    }
    void input(Bytes p) { stack_->input(p); }

    // Handshake from app to dest; returns the stack's initial sequence number and the accepted flow.
    std::pair<std::uint32_t, AcceptedTcp> connect(const IpPort& app, const IpPort& dest) {
        auto isn = handshake(*stack_, app, dest);
        if (!isn) return {};
        auto accepted = listener_->try_next();
        EXPECT_TRUE(accepted.has_value());
        if (!accepted) return {};
        return {*isn, std::move(*accepted)};
    }

    asio::io_context io_;
    std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
    std::shared_ptr<TunStack> stack_;
    std::unique_ptr<StackTcpListener> listener_;
};

struct FlowCase {
    const char* app;
    const char* dest;
    std::uint16_t dest_port;
};

class StackFlowTest : public StackTest, public ::testing::WithParamInterface<FlowCase> {};

// A SYN to any address and port is accepted with the addresses the application used; bytes go both
// ways, the application's FIN is the end of the stream and dropping the stream sends lwIP's FIN.
TEST_P(StackFlowTest, AcceptsAnyDestinationAndCarriesBytes) {
    const auto app = ep(GetParam().app, 40001);
    const auto dest = ep(GetParam().dest, GetParam().dest_port);
    auto [isn, acc] = connect(app, dest);
    ASSERT_TRUE(acc.stream);
    EXPECT_EQ(acc.source, to_socket_addr(app));
    EXPECT_EQ(acc.destination, to_socket_addr(dest));

    input(tcp(app, dest, 1001, isn + 1, kTcpAck | 0x08, "hello"));
    std::array<std::uint8_t, 64> buf{};
    auto n = test::run_coro(io_, acc.stream->read(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), "hello");

    const std::string reply = "world";
    auto w = test::run_coro(io_, acc.stream->write(ConstBytes(reinterpret_cast<const std::uint8_t*>(reply.data()), 5)));
    EXPECT_EQ(w, 5u);
    std::string seen;
    for (auto& s : drain(*stack_)) {
        EXPECT_EQ(s.v.src, dest);
        EXPECT_EQ(s.v.dst, app);
        seen += s.payload();
    }
    EXPECT_EQ(seen, "world");

    input(tcp(app, dest, 1006, isn + 6, kTcpAck | kTcpFin));
    EXPECT_EQ(test::run_coro(io_, acc.stream->read(buf)), 0u);
    acc.stream.reset();
    bool fin = false;
    for (auto& s : drain(*stack_)) fin = fin || (s.v.tcp_flags & kTcpFin);
    EXPECT_TRUE(fin);
    EXPECT_EQ(stack_->mapping_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, StackFlowTest,
                         ::testing::Values(FlowCase{"10.0.0.2", "93.184.216.34", 443},
                                           FlowCase{"10.0.0.2", "1.1.1.1", 1},
                                           FlowCase{"192.168.1.9", "100.64.0.1", 65535},
                                           FlowCase{"fd00::2", "2001:db8::5", 80},
                                           FlowCase{"2001:db8:1::7", "2606:4700::1111", 8443}));

// A reset from the application fails the stream with a broken pipe; the mapping lingers after lwIP
// has let the connection go and is then removed, after which late segments find nothing.
TEST_F(StackTest, ResetBreaksTheStreamAndTheMappingLingers) {
    const auto app = ep("10.0.0.2", 40002);
    const auto dest = ep("203.0.113.9", 80);
    auto [isn, acc] = connect(app, dest);
    ASSERT_TRUE(acc.stream);
    input(tcp(app, dest, 1001, isn + 1, kTcpRst | kTcpAck));
    std::array<std::uint8_t, 16> buf{};
    expect_broken_pipe(io_, acc.stream->read(buf));
    expect_broken_pipe(io_, acc.stream->write(buf));
    test::run_coro(io_, acc.stream->shutdown());  // no call reaches lwIP with the freed block
    acc.stream.reset();

    stack_->tick();
    EXPECT_EQ(stack_->mapping_count(), 1u);
    clock_->t += std::chrono::seconds(9);
    stack_->tick();
    EXPECT_EQ(stack_->mapping_count(), 1u);
    clock_->t += std::chrono::seconds(2);
    stack_->tick();
    EXPECT_EQ(stack_->mapping_count(), 0u);

    input(tcp(app, dest, 1001, isn + 1, kTcpAck, "late"));
    EXPECT_TRUE(drain(*stack_).empty());
}

// A new SYN on the four-tuple of a closed flow gets a flow of its own.
TEST_F(StackTest, ReusedPortAfterCloseIsANewFlow) {
    const auto app = ep("10.0.0.2", 40003);
    const auto dest = ep("198.51.100.1", 22);
    auto [isn, acc] = connect(app, dest);
    ASSERT_TRUE(acc.stream);
    input(tcp(app, dest, 1001, isn + 1, kTcpRst | kTcpAck));
    acc.stream.reset();
    auto [isn2, acc2] = connect(app, dest);
    ASSERT_TRUE(acc2.stream);
    EXPECT_EQ(acc2.destination, to_socket_addr(dest));
}

// Dropping the listener's unaccepted connections and the stack itself is clean.
TEST_F(StackTest, DroppingTheListenerClosesPendingConnections) {
    input(tcp(ep("10.0.0.2", 40010), ep("203.0.113.1", 80), 1000, 0, kTcpSyn));
    auto out = drain(*stack_);
    ASSERT_EQ(out.size(), 1u);
    input(tcp(ep("10.0.0.2", 40010), ep("203.0.113.1", 80), 1001, out[0].seq() + 1, kTcpAck));
    listener_.reset();
    bool reset_or_fin = false;
    for (auto& s : drain(*stack_)) reset_or_fin = reset_or_fin || (s.v.tcp_flags & (kTcpFin | kTcpRst));
    EXPECT_TRUE(reset_or_fin);
}

// What the stack must drop without a word to lwIP or the applications.
TEST_F(StackTest, DropsWhatItMustNotCarry) {
    const auto app = ep("10.0.0.2", 40020);
    const auto dest = ep("203.0.113.2", 80);
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes bad_sum = tcp(app, dest, 1000, 0, kTcpSyn);
    bad_sum.back() ^= 0x55;  // the urgent pointer changes, the checksum does not
    Bytes truncated = tcp(app, dest, 1000, 0, kTcpSyn);
    truncated.resize(30);
    Bytes icmp = ip_packet(app, dest, 1, Bytes(8));
    Bytes frag = udp(app, ep("203.0.113.2", 53), "q");
    put16(frag, 6, 0x2000);  // more fragments
    Bytes udp_bad = udp(app, ep("203.0.113.2", 53), "query");
    udp_bad.back() ^= 1;
    const Case cases[] = {
        {"ack without a flow", tcp(app, dest, 1000, 1, kTcpAck, "x")},
        {"bad tcp checksum", bad_sum},
        {"truncated", truncated},
        {"icmp", icmp},
        {"udp fragment", frag},
        {"udp bad checksum", udp_bad},
        {"empty", Bytes{}},
        {"version 5", Bytes{0x50, 0, 0, 0}},
    };
    StackUdpSocket udp_socket(stack_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = c.packet;
        stack_->input(p);
        EXPECT_TRUE(drain(*stack_).empty());
        EXPECT_FALSE(listener_->try_next().has_value());
        EXPECT_FALSE(udp_socket.try_receive().has_value());
    }
}

// UDP stays outside lwIP: datagrams arrive with both addresses; replies carry any source.
TEST_F(StackTest, UdpBothWays) {
    StackUdpSocket sock(stack_);
    for (auto [a, d] : {std::pair{"10.0.0.2", "8.8.8.8"}, std::pair{"fd00::2", "2001:4860::8888"}}) {
        SCOPED_TRACE(a);
        const auto app = ep(a, 5353);
        const auto server = ep(d, 53);
        input(udp(app, server, "query"));
        auto dg = test::run_coro(io_, sock.receive());
        EXPECT_EQ(std::string(dg.payload.begin(), dg.payload.end()), "query");
        EXPECT_EQ(dg.source, to_socket_addr(app));
        EXPECT_EQ(dg.destination, to_socket_addr(server));

        const std::string answer = "answer";
        sock.send_to(ConstBytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()), dg.destination,
                     dg.source);
        auto out = drain(*stack_);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].v.src, server);
        EXPECT_EQ(out[0].v.dst, app);
        EXPECT_TRUE(udp_checksum_ok(out[0].bytes, out[0].v));
    }
    EXPECT_THROW(sock.send_to({}, to_socket_addr(ep("10.0.0.1", 1)), to_socket_addr(ep("fd00::1", 1))), IoError);
}

// The Internet checksum (shared with lwIP) against RFC 1071's definition, word by word: any length,
// any alignment, sums carried over several calls, and the all-ones words whose carries fold back.
TEST(Checksum, MatchesTheWordByWordSum) {
    auto reference = [](std::uint32_t sum, std::span<const std::uint8_t> b) {
        for (std::size_t i = 0; i < b.size(); i += 2)
            sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
        return checksum_fold(sum);
    };
    std::vector<std::uint8_t> buf(2100);
    std::uint32_t x = 12345;
    for (auto& c : buf) c = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    const std::vector<std::uint8_t> ones(1500, 0xff);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t len : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 20, 40, 63, 1460, 1500, 2047}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << len);
            const auto b = std::span<const std::uint8_t>(buf).subspan(offset, len);
            EXPECT_EQ(checksum_fold(checksum_add(0, b)), reference(0, b));
            EXPECT_EQ(checksum_fold(checksum_add(0xfffe, b)), reference(0xfffe, b));
            const auto o = std::span<const std::uint8_t>(ones).first(std::min(len, ones.size()));
            EXPECT_EQ(checksum_fold(checksum_add(0, o)), reference(0, o));
            // An even first part carried into a second call.
            const std::size_t half = len / 2 & ~std::size_t{1};
            EXPECT_EQ(checksum_fold(checksum_add(checksum_add(0, b.first(half)), b.subspan(half))), reference(0, b));
        }
    }
}

// RFC 1624's incremental update gives the checksum a full computation gives.
TEST(IpRewrite, IncrementalChecksumMatchesFull) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6);
        const auto a = v6 ? ep("2001:db8::1", 1234) : ep("10.1.2.3", 1234);
        const auto b = v6 ? ep("2001:db8::ffff:2", 65535) : ep("255.255.255.254", 65535);
        const auto c = v6 ? ep("fd74:726e::9", 0) : ep("0.0.0.0", 0);
        Bytes p = tcp(a, b, 0xffffffff, 7, kTcpAck, "some payload");
        TransportView v;
        ASSERT_EQ(parse_transport(p, v), ParseResult::Ok);
        rewrite_tcp(p, v, c, a);
        Bytes want = tcp(c, a, 0xffffffff, 7, kTcpAck, "some payload");
        EXPECT_EQ(p, want);
    }
}

}  // namespace
}  // namespace tarn::proxy::tun
