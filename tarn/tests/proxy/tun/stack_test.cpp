#include "proxy/tun/stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/io/copy.hpp"
#include "common/io_error.hpp"
#include "packets.hpp"
#include "proxy/tun/ip.hpp"
#include "proxy/tun/lwip/port.h"
#include "support/memory_stream.hpp"
#include "support/stream_bytes.hpp"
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

    // A flow from the application's port `port` to a web server, accepted.
    struct OpenFlow {
        IpPort app;
        IpPort dest;
        std::uint32_t isn = 0;  // the stack's initial sequence number
        AcceptedTcp acc;
    };
    OpenFlow open_flow(std::uint16_t port) {
        OpenFlow f;
        f.app = ep("10.0.0.2", port);
        f.dest = ep("203.0.113.9", 80);
        std::tie(f.isn, f.acc) = connect(f.app, f.dest);
        return f;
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

// ---- a device that completes TCP checksums and takes large segments (the virtio header) ----------

class OffloadStackTest : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        StackOptions o;
        o.start_timer = false;
        o.device_offload = true;
        stack_ = TunStack::create(io_.get_executor(), o);
        listener_ = std::make_unique<StackTcpListener>(stack_);
    }
    void input(Bytes p) { stack_->input(p); }
    std::pair<std::uint32_t, AcceptedTcp> connect(const IpPort& app, const IpPort& dest, std::uint16_t mss = 0) {
        auto isn = handshake(*stack_, app, dest, mss);
        auto accepted = listener_->try_next();
        if (!isn || !accepted) return {};
        return {*isn, std::move(*accepted)};
    }
    // Writes all of `data` to the stream without waiting for the application (lwIP's send buffer takes it).
    void write_all(ProxyStream& stream, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const auto n =
                test::run_coro(io_, stream.write(ConstBytes(reinterpret_cast<const std::uint8_t*>(data.data()) + sent,
                                                            data.size() - sent)));
            ASSERT_GT(n, 0u);
            sent += n;
        }
    }
    asio::io_context io_;
    std::shared_ptr<TunStack> stack_;
    std::unique_ptr<StackTcpListener> listener_;
};

// A segment far above the MTU (the kernel's TSO) is taken whole. Its checksum is checked unless the
// device says the kernel checked it or left it partial: then a field that does not add up is no reason
// to drop it.
TEST_P(OffloadStackTest, TakesLargeSegmentsAndTrustsWhatTheDeviceVouchesFor) {
    const auto app = ep(GetParam().app, 40100);
    const auto dest = ep(GetParam().dest, GetParam().dest_port);
    auto [isn, acc] = connect(app, dest);
    ASSERT_TRUE(acc.stream);
    struct Case {
        const char* what;
        Checksum checksum;
        bool spoil;  // a field that does not add up
        bool taken;
    };
    const Case cases[] = {
        {"complete, checked", Checksum::Unchecked, false, true},
        {"spoilt, checked", Checksum::Unchecked, true, false},
        {"partial", Checksum::Partial, true, true},
        {"checked by the kernel", Checksum::Valid, true, true},
    };
    std::uint32_t seq = 1001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload(20000, c.what[0]);
        Bytes segment = tcp(app, dest, seq, isn + 1, kTcpAck, payload);
        TransportView v;
        ASSERT_EQ(parse_transport(segment, v), ParseResult::Ok);
        if (c.spoil) segment[v.l4_offset + 16] ^= 0x5a;
        stack_->input(segment, c.checksum);
        // One read at a time, until the segment is read or nothing more comes.
        std::string got;
        std::vector<std::uint8_t> buf(65536);
        bool pending = false;
        asio::cancellation_signal cancel;
        for (int i = 0; i < 4 && got.size() < payload.size(); ++i) {
            if (!pending) {
                pending = true;
                asio::co_spawn(io_, acc.stream->read(buf),
                               asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::size_t n) {
                                   pending = false;
                                   if (!e) got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                               }));
            }
            io_.restart();
            io_.poll();
        }
        if (pending) cancel.emit(asio::cancellation_type::all);
        io_.restart();
        io_.poll();
        EXPECT_FALSE(pending);
        EXPECT_EQ(got.size(), c.taken ? payload.size() : 0u);
        EXPECT_TRUE(!c.taken || got == payload);
        if (c.taken) seq += static_cast<std::uint32_t>(payload.size());
        drain_with_offload(*stack_);
    }
    io_.stop();
}

// What the stack writes for the device: each packet complete but for its TCP checksum, which holds the
// pseudo-header sum (Offload::csum_start); consecutive data segments of a flow joined into one large
// segment (gso_size: the segment size the kernel would split it into), never across another flow's
// packets; every byte once, in order.
TEST_P(OffloadStackTest, JoinsTheSegmentsOfAFlowIntoLargeOnes) {
    const auto app = ep(GetParam().app, 40101);
    const auto other = ep(GetParam().app, 40102);
    const auto dest = ep(GetParam().dest, GetParam().dest_port);
    auto [isn_a, a] = connect(app, dest);
    auto [isn_b, b] = connect(other, dest);
    ASSERT_TRUE(a.stream && b.stream);
    std::string data_a(150000, 0), data_b(150000, 0);
    for (std::size_t i = 0; i < data_a.size(); ++i) {
        data_a[i] = static_cast<char>(i * 7 % 251);
        data_b[i] = static_cast<char>(i * 13 % 241);
    }
    std::string got_a, got_b;
    std::size_t sent_a = 0, sent_b = 0, large = 0;
    for (int round = 0; round < 400 && (got_a.size() < data_a.size() || got_b.size() < data_b.size()); ++round) {
        // Three writes, alternating between the flows, before the device takes the queue.
        for (auto [stream, data, sent] :
             {std::tuple{a.stream.get(), &data_a, &sent_a}, std::tuple{b.stream.get(), &data_b, &sent_b},
              std::tuple{a.stream.get(), &data_a, &sent_a}}) {
            const std::size_t n = std::min<std::size_t>(20000, data->size() - *sent);
            if (n == 0) continue;
            auto w = stream->write(ConstBytes(reinterpret_cast<const std::uint8_t*>(data->data()) + *sent, n));
            asio::co_spawn(io_, std::move(w), [sent](std::exception_ptr e, std::size_t k) {
                if (!e) *sent += k;
            });
            io_.restart();
            io_.poll();
        }
        for (auto& e : drain_with_offload(*stack_)) {
            const bool is_a = e.v.dst == app;
            ASSERT_TRUE(is_a || e.v.dst == other);
            EXPECT_EQ(e.v.src, dest);
            EXPECT_NE(e.offload.csum_start, 0);
            EXPECT_EQ(e.offload.csum_start, e.v.l4_offset);
            EXPECT_EQ(e.offload.v6, e.v.v6);
            EXPECT_LE(e.bytes.size(), kMaxLargePacket);
            const std::string payload = e.payload();
            if (e.offload.gso_size != 0) {
                EXPECT_GT(payload.size(), e.offload.gso_size);
                EXPECT_EQ(e.offload.hdr_len, e.v.l4_offset + e.v.tcp_header_len);
                ++large;
            }
            std::string& got = is_a ? got_a : got_b;
            const std::uint32_t isn = is_a ? isn_a : isn_b;
            if (payload.empty()) continue;
            EXPECT_EQ(e.seq(), isn + 1 + got.size());  // in order, nothing twice, nothing missing
            got += payload;
            // The application acknowledges what it got.
            input(tcp(is_a ? app : other, dest, 1001, isn + 1 + static_cast<std::uint32_t>(got.size()), kTcpAck));
        }
    }
    EXPECT_TRUE(got_a == data_a);
    EXPECT_TRUE(got_b == data_b);
    EXPECT_GT(large, 0u);
    io_.stop();
}

// lwIP sends segments far larger than the application takes, and the device cuts them at the segment
// size the application announced: each packet larger than that says so (gso_size). The segments of
// writes one after the other, whatever their sizes, go out joined (within the largest packet and the
// application's window, here 64 KiB); every byte comes once, in order.
TEST_P(OffloadStackTest, SendsLargeSegmentsForTheDeviceToCutAtTheApplicationsSegmentSize) {
    const auto app = ep(GetParam().app, 40103);
    const auto dest = ep(GetParam().dest, GetParam().dest_port);
    const std::uint16_t mss = app.ip.v6 ? 1440 : 1460;
    auto [isn, acc] = connect(app, dest, mss);
    ASSERT_TRUE(acc.stream);
    struct Case {
        const char* name;
        std::size_t writes;
        std::size_t each;
        std::size_t packets;
    };
    const Case cases[] = {
        {"one write of 30000 bytes", 1, 30000, 1},
        {"ten writes of 3000 bytes", 10, 3000, 1},
        {"two writes of 30000 bytes", 2, 30000, 1},
    };
    std::string got;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data(c.writes * c.each, 0);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((got.size() + i) * 7 % 251);
        for (std::size_t w = 0; w < c.writes; ++w) write_all(*acc.stream, data.substr(w * c.each, c.each));
        std::string sent;
        std::size_t packets = 0;
        for (auto& e : drain_with_offload(*stack_)) {
            const std::string payload = e.payload();
            if (payload.empty()) continue;
            ++packets;
            EXPECT_LE(e.bytes.size(), kMaxLargePacket);
            EXPECT_EQ(e.offload.gso_size, payload.size() > mss ? mss : 0);
            if (e.offload.gso_size != 0) {
                EXPECT_EQ(e.offload.hdr_len, e.v.l4_offset + e.v.tcp_header_len);
            }
            EXPECT_EQ(e.seq(), isn + 1 + got.size());
            got += payload;
            sent += payload;
        }
        EXPECT_TRUE(sent == data);
        EXPECT_EQ(packets, c.packets);
        // The application acknowledges what it got.
        input(tcp(app, dest, 1001, isn + 1 + static_cast<std::uint32_t>(got.size()), kTcpAck));
        (void)drain_with_offload(*stack_);
    }
    io_.stop();
}

// A segment that the application's window does not take once nothing is in flight is cut to the window
// and sent at once, not when lwIP's persist timer would cut it (seconds later; the test runs no timer at
// all): when the window shrinks at an acknowledgement, and when a write finds it small. The server's end
// queued behind the cut stays behind every byte: one FIN, after the last.
TEST_P(OffloadStackTest, ASegmentIsCutToTheApplicationsWindowAndTheEndStaysLast) {
    struct Case {
        const char* name;
        std::uint16_t port;
        bool small_before_the_write;
        bool ends;
    };
    const Case cases[] = {
        {"the window shrinks at an acknowledgement", 40104, false, false},
        {"the window shrinks at an acknowledgement, the end queued", 40105, false, true},
        {"a write finds the window small, the end queued", 40106, true, true},
    };
    constexpr std::uint16_t kSmall = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = ep(GetParam().app, c.port);
        const auto dest = ep(GetParam().dest, GetParam().dest_port);
        auto [isn, acc] = connect(app, dest, app.ip.v6 ? 1440 : 1460);
        ASSERT_TRUE(acc.stream);
        const std::uint32_t base = isn + 1;
        std::uint32_t sent = 0;           // bytes the stack sent, in order, each once
        std::vector<std::uint32_t> fins;  // the stream offsets the stack's FINs came at
        auto collect = [&] {
            std::uint32_t n = 0;
            for (auto& e : drain_with_offload(*stack_)) {
                const auto len = static_cast<std::uint32_t>(e.payload().size());
                if (len > 0) {
                    EXPECT_EQ(e.seq(), base + sent);
                    sent += len;
                    n += len;
                }
                if (e.v.tcp_flags & kTcpFin) fins.push_back(e.seq() + len - base);
            }
            return n;
        };
        auto acknowledge = [&](std::uint16_t window) { input(tcp(app, dest, 1001, base + sent, kTcpAck, {}, window)); };

        std::string data;
        auto write = [&](std::size_t n, char byte) {
            const std::string more(n, byte);
            write_all(*acc.stream, more);
            data += more;
        };
        if (c.small_before_the_write) {
            write(1000, 'a');
            EXPECT_EQ(collect(), 1000u);
            acknowledge(kSmall);
            EXPECT_EQ(collect(), 0u);
            write(50000, 'w');
            EXPECT_EQ(collect(), kSmall);  // at the write
            if (c.ends) test::run_coro(io_, acc.stream->shutdown());
            acknowledge(kSmall);
        } else if (c.ends) {
            // The segment to be cut is the last, with the FIN: the rest of a window (64 KiB, unscaled)
            // does not take it while the first bytes are in flight.
            write(60000, 'a');
            EXPECT_EQ(collect(), 60000u);
            write(30000, 'w');
            EXPECT_EQ(collect(), 0u);
            test::run_coro(io_, acc.stream->shutdown());
            acknowledge(kSmall);
        } else {
            write(200000, 'w');
            ASSERT_GT(collect(), 0u);
            ASSERT_LT(sent, data.size());
            // Everything acknowledged, but the window is down to less than the next segment.
            acknowledge(kSmall);
        }
        EXPECT_EQ(collect(), kSmall);
        EXPECT_TRUE(fins.empty()) << "a FIN at " << fins.front() << " of " << data.size();
        if (c.ends) {
            for (int i = 0; i < 100 && fins.empty(); ++i) {
                acknowledge(65535);
                collect();
            }
            EXPECT_EQ(sent, data.size());
            EXPECT_EQ(fins, std::vector<std::uint32_t>{static_cast<std::uint32_t>(data.size())});
        }
    }
    io_.stop();
}

INSTANTIATE_TEST_SUITE_P(Families, OffloadStackTest,
                         ::testing::Values(FlowCase{"10.0.0.2", "93.184.216.34", 443},
                                           FlowCase{"fd00::2", "2001:db8::5", 80}));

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

// Bytes written to a flow reached the application once it acknowledged them all; an application that
// resets the flow first lost them, whether the reset came before the question or before the mark was
// taken. A relay asks this after the last write of a direction.
TEST_F(StackTest, WrittenBytesAreDeliveredOnceTheApplicationAcknowledgesThem) {
    enum class Then { Acks, ResetsAfterTheMark, ResetsBeforeTheMark };
    struct Case {
        const char* name;
        Then then;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"the application acknowledges", Then::Acks, 40010},
        {"the application resets after the mark", Then::ResetsAfterTheMark, 40011},
        {"the application resets before the mark", Then::ResetsBeforeTheMark, 40012},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [app, dest, isn, acc] = open_flow(c.port);
        ASSERT_TRUE(acc.stream);
        const std::string reply = "world";
        test::run_coro(io_, acc.stream->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(reply.data()), 5)));
        (void)drain(*stack_);
        const auto reset = tcp(app, dest, 1001, isn + 1, kTcpRst | kTcpAck);
        if (c.then == Then::ResetsBeforeTheMark) input(reset);
        const auto mark = acc.stream->write_mark();
        ASSERT_TRUE(mark.has_value());
        if (c.then != Then::ResetsBeforeTheMark) {
            const auto before = acc.stream->delivered(*mark);
            ASSERT_TRUE(before.has_value()) << before.error().message();
            EXPECT_FALSE(*before);
        }
        if (c.then == Then::Acks) input(tcp(app, dest, 1001, isn + 6, kTcpAck));
        if (c.then == Then::ResetsAfterTheMark) input(reset);
        const auto after = acc.stream->delivered(*mark);
        if (c.then == Then::Acks) {
            ASSERT_TRUE(after.has_value()) << after.error().message();
            EXPECT_TRUE(*after);
        } else {
            ASSERT_FALSE(after.has_value());
            EXPECT_EQ(after.error().kind(), IoErrorKind::ConnectionReset);
        }
        acc.stream.reset();
        (void)drain(*stack_);  // the flow's end, before the next handshake
    }
}

// The application's acknowledgements are read where they are. A flow that wrote nothing has delivered
// everything once its end is acknowledged, although no callback tells of the acknowledgement of the
// SYN-ACK or of the FIN (the flow is accepted before the first is processed); bytes written count as
// progress once acknowledged, and each acknowledgement wakes a wait for delivery. (An empty flow used to
// stay undelivered for good, and a flow told no progress.)
TEST_F(StackTest, TheApplicationsAcknowledgementsAreReadWhereTheyAre) {
    const auto dest = ep("203.0.113.9", 80);
    {
        SCOPED_TRACE("a flow that wrote nothing");
        const auto app = ep("10.0.0.2", 40020);
        auto [isn, acc] = connect(app, dest);
        ASSERT_TRUE(acc.stream);
        const auto mark = acc.stream->write_mark();
        ASSERT_TRUE(mark.has_value());
        test::run_coro(io_, acc.stream->shutdown());
        (void)drain(*stack_);  // the FIN
        input(tcp(app, dest, 1001, isn + 2, kTcpAck));
        const auto taken = acc.stream->delivered(*mark);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        EXPECT_TRUE(*taken);
        EXPECT_EQ(acc.stream->write_progress(), std::optional<std::uint64_t>(0));
        acc.stream.reset();
        (void)drain(*stack_);
    }
    {
        SCOPED_TRACE("a flow that wrote five bytes");
        const auto app = ep("10.0.0.2", 40021);
        auto [isn, acc] = connect(app, dest);
        ASSERT_TRUE(acc.stream);
        ASSERT_TRUE(acc.stream->waits_delivery());
        const std::string reply = "world";
        test::run_coro(io_, acc.stream->write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(reply.data()), 5)));
        const auto mark = acc.stream->write_mark();
        test::run_coro(io_, acc.stream->shutdown());
        (void)drain(*stack_);
        EXPECT_EQ(acc.stream->write_progress(), std::optional<std::uint64_t>(0));
        bool woke = false;
        asio::co_spawn(io_, acc.stream->wait_delivery(), [&](std::exception_ptr) { woke = true; });
        io_.restart();
        io_.poll();
        EXPECT_FALSE(woke) << "the wait ended before any acknowledgement";
        input(tcp(app, dest, 1001, isn + 6, kTcpAck));
        io_.restart();
        io_.poll();
        EXPECT_TRUE(woke) << "the acknowledgement did not wake the wait";
        EXPECT_EQ(acc.stream->write_progress(), std::optional<std::uint64_t>(5));
        const auto taken = acc.stream->delivered(*mark);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        EXPECT_TRUE(*taken);
        acc.stream.reset();
        (void)drain(*stack_);
    }
}

// A flow tells whether a read would wait without taking anything: it is readable once lwIP has queued
// received bytes for it, its end or its failure, and a wait for that ends when they come.
TEST_F(StackTest, AFlowTellsWhenAReadWouldNotWait) {
    enum class Then { Bytes, End, Reset };
    const std::pair<const char*, Then> cases[] = {
        {"bytes arrive", Then::Bytes},
        {"the application ends", Then::End},
        {"the application resets", Then::Reset},
    };
    std::uint16_t port = 40030;
    for (const auto& [name, then] : cases) {
        SCOPED_TRACE(name);
        auto [app, dest, isn, acc] = open_flow(port++);
        ASSERT_TRUE(acc.stream);
        auto& flow = *acc.stream;
        EXPECT_TRUE(flow.waits_readable());
        EXPECT_FALSE(flow.read_ready());
        bool woke = false;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                co_await flow.wait_readable();
                woke = true;
            },
            asio::detached);
        io_.restart();
        io_.poll();
        EXPECT_FALSE(woke);
        switch (then) {
            case Then::Bytes: input(tcp(app, dest, 1001, isn + 1, kTcpAck | kTcpPsh, "hello")); break;
            case Then::End: input(tcp(app, dest, 1001, isn + 1, kTcpAck | kTcpFin)); break;
            case Then::Reset: input(tcp(app, dest, 1001, isn + 1, kTcpRst | kTcpAck)); break;
        }
        EXPECT_TRUE(test::run_until(io_, [&] { return woke; }));
        EXPECT_TRUE(flow.read_ready());
        EXPECT_TRUE(flow.read_ready());  // asking took nothing
        std::array<std::uint8_t, 64> buf{};
        switch (then) {
            case Then::Bytes: {
                const auto n = test::run_coro(io_, flow.read(buf));
                EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), "hello");
                EXPECT_FALSE(flow.read_ready());
                break;
            }
            case Then::End:
                EXPECT_EQ(test::run_coro(io_, flow.read(buf)), 0u);
                EXPECT_TRUE(flow.read_ready());  // a read after the end returns the end again
                break;
            case Then::Reset: expect_broken_pipe(io_, flow.read(buf)); break;
        }
        acc.stream.reset();
        (void)drain(*stack_);
    }
}

// A flow relayed by a copy holds no buffer once it is idle, after a burst as before the first bytes: the
// copy waits for the flow's next bytes without one. Its bytes all go on.
TEST_F(StackTest, ACopiedFlowHoldsNoBufferWhileItIsIdle) {
    auto [app, dest, isn, acc] = open_flow(40040);
    ASSERT_TRUE(acc.stream);
    auto sink = test::memory_stream_pair(io_.get_executor());
    io::CopyBuffer state(2048);
    std::optional<std::uint64_t> copied;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { copied = co_await io::copy_buffered(state, *acc.stream, *sink.a); },
        asio::detached);
    auto settle = [&] {
        io_.restart();
        while (io_.poll() > 0) {
        }
    };
    settle();
    EXPECT_EQ(state.buf, nullptr);

    // Two bursts of 40 full segments each (within the window lwIP offers without window scaling), the
    // second one after the copy went idle.
    std::uint32_t seq = 1001;
    std::string sent;
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE("after burst " + std::to_string(burst + 1));
        for (int i = 0; i < 40; ++i) {
            const std::string payload(1460, static_cast<char>('a' + (burst * 40 + i) % 26));
            input(tcp(app, dest, seq, isn + 1, kTcpAck, payload));
            seq += static_cast<std::uint32_t>(payload.size());
            sent += payload;
        }
        settle();
        (void)drain(*stack_);  // lwIP's acknowledgments
        EXPECT_EQ(state.amt, sent.size());
        EXPECT_GT(state.last_read, state.base);  // the burst was read in grown slices...
        EXPECT_EQ(state.buf, nullptr);           // ...and the idle copy holds none
        EXPECT_EQ(state.capacity, 0u);
    }
    input(tcp(app, dest, seq, isn + 1, kTcpAck | kTcpFin));
    EXPECT_TRUE(test::run_until(io_, [&] { return copied.has_value(); }));
    EXPECT_EQ(copied, sent.size());
    sink.a.reset();
    const auto got = test::run_coro(io_, test::read_to_end(*sink.b));
    EXPECT_EQ(std::string(got.begin(), got.end()), sent);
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

// lwIP's memory keeps the blocks its traffic freed while a stack runs, also when another stack stops
// beside it; the last stack to stop gives them back to the C library.
TEST(StackMemory, TheLastStackToStopGivesBackWhatWasKept) {
    asio::io_context io;
    StackOptions o;
    o.start_timer = false;
    auto first = TunStack::create(io.get_executor(), o);
    auto second = TunStack::create(io.get_executor(), o);  // lwIP's output goes to the newest
    {
        StackTcpListener listener(second);
        const auto app = ep("10.0.0.2", 40100);
        const auto dest = ep("203.0.113.9", 80);
        const auto isn = handshake(*second, app, dest);
        ASSERT_TRUE(isn);
        auto accepted = listener.try_next();
        ASSERT_TRUE(accepted);
        Bytes data = tcp(app, dest, 1001, *isn + 1, kTcpAck, std::string(3000, 'x'));
        second->input(data);
        (void)drain(*second);
    }
    const std::size_t kept = tarn_lwip_kept_bytes();
#if !defined(__SANITIZE_ADDRESS__)  // (a build with AddressSanitizer keeps no blocks)
    EXPECT_GT(kept, 0u);
#endif
    second.reset();
    EXPECT_GE(tarn_lwip_kept_bytes(), kept) << "blocks were given back while a stack still runs";
    first.reset();
    EXPECT_EQ(tarn_lwip_kept_bytes(), 0u);
}

}  // namespace
}  // namespace tarn::proxy::tun
