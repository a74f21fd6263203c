/*
 * Tests the table of UDP sessions keyed by client address and optional stream id: the first
 * datagram of a key creates a session and dispatches it, and later datagrams of that key use the
 * session's outbound. Rig wires a NatManager to a scripted dispatch, a fake clock, a sweep sleep
 * that waits on a Notify, and a reply channel the test reads. FarSide is the shared state behind
 * each outbound the dispatch returns: it records sends, queues replies or errors, and raises flags
 * when the halves close or are destroyed. Tests call add, then settle to run the dispatch and
 * session tasks. The clock moves only through advance, and a sweep pass runs only on sweep_once or
 * tick->notify().
 */
#include "app/nat_manager/nat_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/notify.hpp"
#include "common/io_error.hpp"
#include "proxy/datagram.hpp"
#include "proxy/recv_error.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using proxy::DatagramRecvError;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Dereferences the parse result unchecked, so callers must pass a valid socket address text.
SocketAddr addr(std::string_view text) {
    return *parse_socket_addr(text);
}

// Keys with the same address but a different stream_id, or none, are separate sessions.
NatKey origin(std::string_view address, std::optional<std::uint64_t> stream_id = std::nullopt) {
    return NatKey{addr(address), stream_id};
}

// The far side of one outbound datagram, held by the test: what the session sends lands in `sent`,
// the replies the test queues are what the session receives.
struct FarSide {
    struct Reply {
        Bytes payload;
        SocksAddr from;
        // When set, recv_from throws this error for that reply instead of returning the payload.
        std::optional<DatagramRecvError> error;  // thrown by that receive instead
    };

    explicit FarSide(const asio::any_io_executor& ex) : reply_ready(ex) {}

    // Notifying wakes a FarRecv that waits for a reply.
    void reply(std::string_view payload, std::string_view from) {
        replies.push_back(Reply{bytes(payload), SocksAddr(addr(from)), std::nullopt});
        reply_ready.notify();
    }
    void fail_receive(DatagramRecvError e) {
        replies.push_back(Reply{{}, SocksAddr(), std::move(e)});
        reply_ready.notify();
    }

    // One entry per successful send, in order: the payload text and its target. Sends that throw
    // never appear here.
    std::vector<std::pair<std::string, SocksAddr>> sent;
    // Each send consumes the front entry. An entry holding an error is thrown; nullopt or an empty
    // queue means success.
    std::deque<std::optional<IoError>> send_results;  // one per send, in order; none: success
    std::deque<Reply> replies;
    async::Notify reply_ready;
    bool closed = false;
    // Set by the half destructors, so a test can see that a session let go of its receive half and
    // its send half.
    bool recv_dropped = false;
    bool send_dropped = false;
};

class FarRecv final : public OutboundDatagramRecvHalf {
public:
    explicit FarRecv(std::shared_ptr<FarSide> f) : f_(std::move(f)) {}
    ~FarRecv() override { f_->recv_dropped = true; }

    // The loop checks the queue again after each wake-up and returns only once a reply is there.
    asio::awaitable<DatagramRecv> recv_from(MutableBytes buf) override {
        while (f_->replies.empty()) co_await f_->reply_ready.wait();
        auto r = std::move(f_->replies.front());
        f_->replies.pop_front();
        if (r.error) throw *r.error;
        // A reply that does not fit is consumed and thrown as a warning, so nothing is copied into
        // a buffer that is too small.
        if (r.payload.size() > buf.size()) throw DatagramRecvError::warning(IoError::other("too large"));
        std::copy(r.payload.begin(), r.payload.end(), buf.begin());
        co_return DatagramRecv{r.payload.size(), r.from};
    }

private:
    std::shared_ptr<FarSide> f_;
};

class FarSend final : public OutboundDatagramSendHalf {
public:
    explicit FarSend(std::shared_ptr<FarSide> f) : f_(std::move(f)) {}
    ~FarSend() override { f_->send_dropped = true; }

    // The send result is taken before recording, so a failing send consumes one entry and leaves
    // sent unchanged.
    asio::awaitable<std::size_t> send_to(ConstBytes payload, const SocksAddr& target) override {
        if (!f_->send_results.empty()) {
            auto r = std::move(f_->send_results.front());
            f_->send_results.pop_front();
            if (r) throw *r;
        }
        f_->sent.emplace_back(std::string(payload.begin(), payload.end()), target);
        co_return payload.size();
    }
    asio::awaitable<void> close() override {
        f_->closed = true;
        co_return;
    }

private:
    std::shared_ptr<FarSide> f_;
};

class FarDatagram final : public OutboundDatagram {
public:
    explicit FarDatagram(std::shared_ptr<FarSide> f) : f_(std::move(f)) {}
    // Both halves share the FarSide through f_, so it outlives the FarDatagram and both halves,
    // and the test keeps reading it afterwards.
    OutboundDatagramHalves split() && override {
        return {std::make_unique<FarRecv>(f_), std::make_unique<FarSend>(f_)};
    }

private:
    std::shared_ptr<FarSide> f_;
};

// Holds a dispatch until the test opens it, with success or failure.
struct Gate {
    explicit Gate(const asio::any_io_executor& ex) : opened(ex) {}
    // is_open and succeed are set before the notify, so the waiter in dispatch sees both when it
    // wakes.
    void open(bool ok) {
        is_open = true;
        succeed = ok;
        opened.notify();
    }
    bool is_open = false;
    bool succeed = true;
    async::Notify opened;
};

// The fake sleep ignores the asked duration and returns only when the test notifies tick.
asio::awaitable<void> wait_for_tick(std::shared_ptr<async::Notify> tick) {
    co_await tick->wait();
}

// A NatManager whose dispatches the test scripts, on a fake clock, with a reply channel to read.
struct Rig {
    // The body runs after every member has been built, so clock, tick, totals and the channel
    // already exist when they are captured. The lambdas copy the shared pointers, not the Rig.
    explicit Rig(std::chrono::seconds timeout = 30s, std::size_t recv_buffer = 2048) {
        NatSettings s;
        s.timeout = timeout;
        s.check_interval = 1s;
        s.recv_buffer = recv_buffer;
        s.now = [c = clock] { return *c; };
        // The sweep waits for the test's tick instead of check_interval.
        s.sleep = [t = tick](auto) { return wait_for_tick(t); };
        // The dispatch callback keeps this; Rig cannot be copied, so the pointer stays valid.
        nat = std::make_unique<NatManager>(
            io.get_executor(), [this](Session sess) { return dispatch(std::move(sess)); }, totals, std::move(s));
    }

    // The runtime's tear-down order: every session task has ended before the table, the far sides and
    // the context go. A task left suspended on a far side's wake-up would hold that far side for ever.
    ~Rig() { EXPECT_EQ(test::end_tasks(io), 0u); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Gates are taken in the order the dispatches start. A gated dispatch waits until opened and
    // throws "no route" on failure. A successful dispatch returns next_datagram if one is set, and
    // otherwise a fresh FarSide appended to fars.
    asio::awaitable<AnyOutboundDatagram> dispatch(Session sess) {
        dispatched.push_back(sess);
        std::shared_ptr<Gate> gate;
        if (!gates.empty()) {
            gate = gates.front();
            gates.pop_front();
        }
        if (gate) {
            while (!gate->is_open) co_await gate->opened.wait();
            if (!gate->succeed) throw IoError::other("no route");
        }
        // exchange leaves next_datagram empty, so only one dispatch gets it, and that dispatch
        // adds nothing to fars.
        if (next_datagram) co_return std::exchange(next_datagram, nullptr);
        auto far = std::make_shared<FarSide>(io.get_executor());
        fars.push_back(far);
        co_return std::make_unique<FarDatagram>(far);
    }

    // The gate applies to the next dispatch that starts, not to a given client.
    std::shared_ptr<Gate> hold_next_dispatch() {
        auto g = std::make_shared<Gate>(io.get_executor());
        gates.push_back(g);
        return g;
    }

    void add(const NatKey& from, std::string_view payload, std::string_view to, const Session* sess = nullptr) {
        add(from, payload, SocksAddr(addr(to)), sess);
    }
    void add(const NatKey& from, std::string_view payload, SocksAddr to, const Session* sess = nullptr) {
        // The packet's source is the origin's address, and replies for the session go to
        // client_tx. A null sess lets the table build its own session, as in
        // ASessionGivenByTheInboundIsUsedUnchanged.
        nat->add_session(sess, from, "socks-in", client_tx,
                         NatPacket{bytes(payload), SocksAddr(from.address), std::move(to)});
    }

    // Only moves the fake clock: no task wakes, and idle sessions go only at the next sweep pass.
    void advance(std::chrono::seconds d) { *clock += d; }

    // Runs every task that can run now.
    void settle() {
        // restart is needed because poll leaves the context stopped once it runs out of work. The
        // loop ends on the first poll that ran nothing.
        io.restart();
        while (io.poll() > 0) {
        }
    }

    // Reads without waiting, taking only replies already in the channel.
    std::vector<NatPacket> replies() {
        std::vector<NatPacket> out;
        while (auto p = client_rx.try_receive()) out.push_back(std::move(*p));
        return out;
    }

    asio::io_context io;
    std::shared_ptr<NatSettings::Clock::time_point> clock =
        std::make_shared<NatSettings::Clock::time_point>(NatSettings::Clock::time_point{} + 1000h);
    std::shared_ptr<async::Notify> tick = std::make_shared<async::Notify>(io.get_executor());
    std::shared_ptr<TrafficTotals> totals = std::make_shared<TrafficTotals>();
    std::pair<async::Sender<NatPacket>, async::Receiver<NatPacket>> client =
        async::channel<NatPacket>(io.get_executor(), 100);
    async::Sender<NatPacket>& client_tx = client.first;
    async::Receiver<NatPacket>& client_rx = client.second;
    std::vector<Session> dispatched;
    std::deque<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<FarSide>> fars;
    // Used once, by the next dispatch that reaches its return.
    AnyOutboundDatagram next_datagram;  // the next dispatch gives this one instead of a far side
    std::unique_ptr<NatManager> nat;
};

class NatManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::LogCapture::get().active()); }
    std::string log_since(std::size_t mark) const { return test::LogCapture::get().text_since(mark); }
    std::size_t mark() const { return test::LogCapture::get().mark(); }
};

TEST_F(NatManagerTest, TheFirstDatagramCreatesASessionThatCarriesEveryLaterOne) {
    Rig rig;
    const auto m = mark();
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "one", "192.0.2.1:53");
    // The session enters the table at once, before its dispatch runs. The (1) in the log line is
    // the table size after the add.
    EXPECT_EQ(rig.nat->size(), 1u);
    EXPECT_TRUE(test::contains(log_since(m), "added udp session 127.0.0.1:5000 -> 192.0.2.1:53 (1)"));

    rig.settle();
    ASSERT_EQ(rig.dispatched.size(), 1u);
    const Session& s = rig.dispatched[0];
    EXPECT_EQ(s.network, Network::Udp);
    EXPECT_EQ(s.source, client.address);
    EXPECT_EQ(s.destination, SocksAddr(addr("192.0.2.1:53")));
    EXPECT_EQ(s.inbound_tag, "socks-in");

    // A second destination of the same client goes through the same outbound, not routed again.
    rig.add(client, "two", "198.51.100.7:9000");
    rig.settle();
    EXPECT_EQ(rig.dispatched.size(), 1u);
    ASSERT_EQ(rig.fars.size(), 1u);
    const std::vector<std::pair<std::string, SocksAddr>> want{{"one", SocksAddr(addr("192.0.2.1:53"))},
                                                              {"two", SocksAddr(addr("198.51.100.7:9000"))}};
    EXPECT_EQ(rig.fars[0]->sent, want);
    EXPECT_EQ(tarn::test::occurrences(log_since(m), "added udp session"), 1u);
}

// The inbound loops hand datagrams over from tasks of the same context that runs the sessions.
TEST_F(NatManagerTest, DatagramsHandedOverFromATaskOfTheSameContextAreCarried) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    // add is called from inside a coroutine running on rig.io, as the inbound loops do.
    test::run_coro(rig.io, [&]() -> asio::awaitable<void> {
        rig.add(client, "one", "192.0.2.1:9");
        rig.add(client, "two", "192.0.2.1:9");
        co_return;
    }());
    rig.settle();
    ASSERT_EQ(rig.fars.size(), 1u);
    EXPECT_EQ(rig.fars[0]->sent.size(), 2u);
}

TEST_F(NatManagerTest, OriginsThatDifferInPortOrStreamIdAreSessionsOfTheirOwn) {
    Rig rig;
    const auto m = mark();
    // Five keys: a port differs, stream ids 7 and 8 against none, and IPv6. The (n) in each log
    // line is the table size, so stream-7 is third and [::1] is fifth.
    const std::vector<NatKey> origins{origin("127.0.0.1:5000"), origin("127.0.0.1:5001"), origin("127.0.0.1:5000", 7),
                                      origin("127.0.0.1:5000", 8), origin("[::1]:5000")};
    for (const auto& o : origins) rig.add(o, "x", "192.0.2.1:9");
    for (const auto& o : origins) rig.add(o, "y", "192.0.2.1:9");
    rig.settle();
    EXPECT_EQ(rig.nat->size(), origins.size());
    EXPECT_EQ(rig.dispatched.size(), origins.size());
    const auto log = log_since(m);
    EXPECT_TRUE(test::contains(log, "added udp session 127.0.0.1:5000(stream-7) -> 192.0.2.1:9 (3)"));
    EXPECT_TRUE(test::contains(log, "added udp session [::1]:5000 -> 192.0.2.1:9 (5)"));
    for (const auto& far : rig.fars) EXPECT_EQ(far->sent.size(), 2u);
}

TEST_F(NatManagerTest, ASessionGivenByTheInboundIsUsedUnchanged) {
    Rig rig;
    Session given;
    given.destination = SocksAddr::domain("example.test", 443);
    given.inbound_tag = "tun-in";
    given.network = Network::Udp;
    given.stream_id = 3;
    rig.add(origin("10.0.0.2:4000"), "x", "192.0.2.1:9", &given);
    rig.settle();
    ASSERT_EQ(rig.dispatched.size(), 1u);
    EXPECT_EQ(rig.dispatched[0].destination, given.destination);
    EXPECT_EQ(rig.dispatched[0].inbound_tag, "tun-in");
    EXPECT_EQ(rig.dispatched[0].stream_id, std::optional<std::uint64_t>(3));
}

TEST_F(NatManagerTest, WhileDispatchingSixtyFourDatagramsWaitAndTheRestAreDropped) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    auto gate = rig.hold_next_dispatch();
    const auto m = mark();
    // While the gate holds the dispatch, 64 datagrams wait in the session's queue without a
    // failure line.
    for (int i = 0; i < 64; ++i) rig.add(client, std::to_string(i), "192.0.2.1:9");
    rig.settle();
    EXPECT_EQ(tarn::test::occurrences(log_since(m), "send uplink packet failed"), 0u);

    // Each datagram counts as activity, the dropped ones too.
    rig.advance(20s);
    // At 20 s the 65th and 66th datagrams find the queue full and are dropped. They still refresh
    // the activity time, so at 40 s the sweep finds the session idle only 20 s and keeps it.
    rig.add(client, "64", "192.0.2.1:9");
    rig.add(client, "65", "192.0.2.1:9");
    EXPECT_EQ(tarn::test::occurrences(log_since(m), "send uplink packet failed no available capacity"), 2u);
    rig.advance(20s);
    rig.nat->sweep_once();
    EXPECT_TRUE(rig.nat->contains(client));

    gate->open(true);
    rig.settle();
    ASSERT_EQ(rig.fars.size(), 1u);
    // Only the 64 waiting datagrams go out, in the order they were added. The dropped two never
    // reach the outbound.
    ASSERT_EQ(rig.fars[0]->sent.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(rig.fars[0]->sent[static_cast<std::size_t>(i)].first, std::to_string(i));
}

TEST_F(NatManagerTest, AFailedDispatchRemovesTheSessionAndTheNextDatagramIsRoutedAgain) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    // The gate is opened with failure before the add, so the dispatch throws as soon as it runs.
    rig.hold_next_dispatch()->open(false);
    const auto m = mark();
    rig.add(client, "lost", "192.0.2.1:9");
    rig.settle();
    EXPECT_TRUE(test::contains(log_since(m), "dispatch 127.0.0.1:5000 failed: no route"));
    EXPECT_EQ(rig.nat->size(), 0u);

    rig.add(client, "again", "192.0.2.1:9");
    rig.settle();
    EXPECT_EQ(rig.dispatched.size(), 2u);
    // The failed dispatch threw before creating a far side, so the one far side belongs to the
    // second dispatch.
    ASSERT_EQ(rig.fars.size(), 1u);
    ASSERT_EQ(rig.fars[0]->sent.size(), 1u);
    EXPECT_EQ(rig.fars[0]->sent[0].first, "again");
}

TEST_F(NatManagerTest, RepliesReachTheClientAndAreCountedAsDownload) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    // Upload is preset to 5 to show that replies leave it alone; after "ping" went out it is still
    // 5.
    rig.totals->upload = 5;
    rig.add(client, "ping", "192.0.2.1:9");
    rig.settle();
    ASSERT_EQ(rig.fars.size(), 1u);
    rig.fars[0]->reply("pong", "192.0.2.1:9");
    rig.fars[0]->reply("", "192.0.2.2:10");
    rig.settle();
    auto got = rig.replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0].payload), "pong");
    EXPECT_EQ(got[0].source, SocksAddr(addr("192.0.2.1:9")));
    EXPECT_EQ(got[0].destination, SocksAddr(client.address));
    EXPECT_TRUE(got[1].payload.empty());
    EXPECT_EQ(got[1].source, SocksAddr(addr("192.0.2.2:10")));
    // "pong" is 4 bytes and the empty reply 0, so download is 4. Total is also 4, so the preset
    // upload is not part of it.
    EXPECT_EQ(rig.totals->download.load(), 4u);
    EXPECT_EQ(rig.totals->total.load(), 4u);
    EXPECT_EQ(rig.totals->upload.load(), 5u);
}

TEST_F(NatManagerTest, OnlyRepliesFromPortsOtherThan53KeepASessionAlive) {
    struct Case {
        const char* from;
        bool kept;
    };
    for (const Case& c : {Case{"192.0.2.1:53", false}, Case{"192.0.2.1:5353", true}}) {
        SCOPED_TRACE(c.from);
        Rig rig;
        const auto client = origin("127.0.0.1:5000");
        rig.add(client, "q", "192.0.2.1:53");
        rig.settle();
        rig.advance(20s);
        // The replies arrive 20 s after the client's datagram. Only those from a port other than
        // 53 refresh the session's activity.
        for (int i = 0; i < 3; ++i) rig.fars[0]->reply("a", c.from);
        rig.settle();
        EXPECT_EQ(rig.replies().size(), 3u);
        // Port 53: idle since the datagram, 35 s ≥ 30 s, so the session is removed. Port 5353:
        // idle 15 s since the replies, so it is kept.
        rig.advance(15s);  // 35 s after the client's datagram, 15 s after the replies
        rig.nat->sweep_once();
        EXPECT_EQ(rig.nat->contains(client), c.kept);
    }
}

TEST_F(NatManagerTest, TheSweepEndsIdleSessionsAndTheirTasksQuietly) {
    Rig rig;
    const auto a = origin("127.0.0.1:5000");
    const auto b = origin("127.0.0.1:5001");
    rig.add(a, "x", "192.0.2.1:9");
    rig.settle();
    rig.advance(29s);
    // b's last activity is 29 s after a's.
    rig.add(b, "x", "192.0.2.1:9");
    rig.settle();

    // Idle 29 s: nothing goes, and a pass that removes nothing says nothing.
    auto m = mark();
    rig.nat->sweep_once();
    EXPECT_EQ(rig.nat->size(), 2u);
    EXPECT_FALSE(test::contains(log_since(m), "nat sessions, remaining"));

    // Idle 30 s: a goes, b stays.
    rig.advance(1s);
    m = mark();
    rig.nat->sweep_once();
    rig.settle();
    auto log = log_since(m);
    EXPECT_TRUE(test::contains(log, "udp session 127.0.0.1:5000 ended"));
    EXPECT_TRUE(test::contains(log, "removed 1 nat sessions, remaining 1 sessions"));
    EXPECT_FALSE(test::contains(log, "Failed to"));
    EXPECT_FALSE(rig.nat->contains(a));
    EXPECT_TRUE(rig.nat->contains(b));
    // Its downlink was stopped and its uplink closed the outbound.
    EXPECT_TRUE(rig.fars[0]->recv_dropped);
    EXPECT_TRUE(rig.fars[0]->closed);
    EXPECT_TRUE(rig.fars[0]->send_dropped);
    EXPECT_FALSE(rig.fars[1]->closed);

    // The client's next datagram starts a new session.
    rig.add(a, "y", "192.0.2.1:9");
    rig.settle();
    EXPECT_EQ(rig.dispatched.size(), 3u);
}

TEST_F(NatManagerTest, WithTimeoutZeroEveryPassEndsEverySession) {
    // With timeout 0, a session with no time idle is already timed out, so a pass right after the
    // adds, before any dispatch ran, removes both.
    Rig rig(0s);
    rig.add(origin("127.0.0.1:5000"), "x", "192.0.2.1:9");
    rig.add(origin("127.0.0.1:5001"), "x", "192.0.2.1:9");
    const auto m = mark();
    rig.nat->sweep_once();
    EXPECT_EQ(rig.nat->size(), 0u);
    EXPECT_TRUE(test::contains(log_since(m), "removed 2 nat sessions, remaining 0 sessions"));
    // The dispatches still finish, find their sessions gone and close the outbounds they got.
    rig.settle();  // the dispatches go on and find their sessions gone
    for (const auto& far : rig.fars) EXPECT_TRUE(far->closed);
}

TEST_F(NatManagerTest, TheSweepStartsWithTheFirstSessionAndRunsAtEveryInterval) {
    Rig rig;
    rig.add(origin("127.0.0.1:5000"), "x", "192.0.2.1:9");
    rig.settle();
    // 31 s is past the timeout, but the sweep sleeps until tick, so advancing the clock alone
    // removes nothing.
    rig.advance(31s);
    rig.settle();
    EXPECT_EQ(rig.nat->size(), 1u);  // the next pass waits for its interval
    rig.tick->notify();
    rig.settle();
    EXPECT_EQ(rig.nat->size(), 0u);
}

TEST_F(NatManagerTest, ADatagramLostOnTheWayBackIsDroppedAndTheDownlinkGoesOn) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "x", "192.0.2.1:9");
    rig.settle();
    const auto m = mark();
    // A warning from a receive drops only that datagram, and the downlink goes on to the next
    // reply.
    rig.fars[0]->fail_receive(DatagramRecvError::warning(IoError(IoErrorKind::InvalidData, "undecryptable")));
    rig.fars[0]->reply("after", "192.0.2.1:9");
    rig.settle();
    EXPECT_TRUE(test::contains(log_since(m), "Dropped downlink packet on session 127.0.0.1:5000: undecryptable"));
    auto got = rig.replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0].payload), "after");
    EXPECT_TRUE(rig.nat->contains(client));
}

TEST_F(NatManagerTest, AFailedReceiveEndsTheSession) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "x", "192.0.2.1:9");
    rig.settle();
    const auto m = mark();
    // A fatal receive error ends the session and closes its outbound.
    rig.fars[0]->fail_receive(DatagramRecvError::fatal(IoError(IoErrorKind::ConnectionReset, "reset")));
    rig.settle();
    EXPECT_TRUE(test::contains(log_since(m), "Failed to receive downlink packets on session 127.0.0.1:5000: reset"));
    EXPECT_FALSE(rig.nat->contains(client));
    EXPECT_TRUE(rig.fars[0]->closed);
}

TEST_F(NatManagerTest, AClosedReplyChannelEndsTheSessionAtTheFirstReply) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "x", "192.0.2.1:9");
    rig.settle();
    rig.client_rx.close();  // the inbound is gone
    const auto m = mark();
    rig.fars[0]->reply("late", "192.0.2.1:9");
    rig.settle();
    EXPECT_TRUE(test::contains(
        log_since(m), "Failed to send downlink packets on session 127.0.0.1:5000 to 192.0.2.1:9: channel closed"));
    EXPECT_FALSE(rig.nat->contains(client));
    EXPECT_TRUE(rig.fars[0]->closed);
    // "late" is 4 bytes, counted as download before the hand-over to the closed channel failed.
    EXPECT_EQ(rig.totals->download.load(), 4u);  // counted before the hand-over failed
}

TEST_F(NatManagerTest, ASendErrorOfOneDatagramDropsOnlyThatDatagram) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "first", "192.0.2.1:9");
    rig.settle();
    const auto m = mark();
    // Consumed by the next two sends. "fine" finds the queue empty and succeeds, so sent holds
    // "first" and "fine".
    rig.fars[0]->send_results = {IoError(IoErrorKind::HostUnreachable, "No route to host"),
                                 IoError(IoErrorKind::Other, "Message too long")};
    rig.add(client, "unreachable", "203.0.113.1:9");
    rig.add(client, "too large", "192.0.2.1:9");
    rig.add(client, "fine", "192.0.2.1:9");
    rig.settle();
    const auto log = log_since(m);
    EXPECT_TRUE(test::contains(
        log, "Failed to send uplink packets on session 127.0.0.1:5000 to 203.0.113.1:9: No route to host"));
    EXPECT_TRUE(test::contains(log, "to 192.0.2.1:9: Message too long"));
    ASSERT_EQ(rig.fars[0]->sent.size(), 2u);
    EXPECT_EQ(rig.fars[0]->sent[1].first, "fine");
    // Host unreachable and an Other error drop only their own datagram: the session and its
    // outbound stay.
    EXPECT_TRUE(rig.nat->contains(client));
    EXPECT_FALSE(rig.fars[0]->closed);
}

// A client's destination name reaches the log escaped, also inside an error text that quotes it (as a
// failed lookup of the direct outbound does): it cannot forge a line.
TEST_F(NatManagerTest, NamesFromTheClientCannotForgeLogLines) {
    using namespace std::string_literals;
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "first", "192.0.2.1:9");
    rig.settle();
    const std::string forged = "[2001-01-01 00:00:00][ERROR] forged";
    // The s suffix keeps the NUL and the tail, so the name carries a newline, a line made to look
    // like a log line, a carriage return, an escape sequence and a NUL.
    const std::string name = "x\n"s + forged + "\r\x1b[2K\0tail"s;
    rig.fars[0]->send_results = {IoError::other("lookup " + name + " failed: could not resolve to any address")};
    const auto m = mark();
    rig.add(client, "lost", SocksAddr::domain(name, 9));
    rig.settle();
    const auto log = log_since(m);
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos) << log;
    // Control bytes are written as \x followed by two hex digits, and printable text is kept. The
    // expected line shows this for the destination and again inside the quoted error text.
    const std::string shown = "x\\x0a" + forged + "\\x0d\\x1b[2K\\x00tail";
    EXPECT_TRUE(test::contains(log, "Failed to send uplink packets on session 127.0.0.1:5000 to " + shown +
                                        ":9: lookup " + shown + " failed: could not resolve to any address\n"))
        << log;
    EXPECT_TRUE(rig.nat->contains(client));
}

TEST_F(NatManagerTest, ASendErrorOfAGoneTransportEndsTheSessionAndTheNextDatagramStartsANewOne) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "first", "192.0.2.1:9");
    rig.settle();
    // Unlike the errors in ASendErrorOfOneDatagramDropsOnlyThatDatagram, a broken pipe ends the
    // whole session.
    rig.fars[0]->send_results = {IoError(IoErrorKind::BrokenPipe, "Broken pipe")};
    const auto m = mark();
    rig.add(client, "broken", "192.0.2.1:9");
    rig.settle();
    EXPECT_TRUE(test::contains(log_since(m), "to 192.0.2.1:9: Broken pipe"));
    EXPECT_FALSE(rig.nat->contains(client));
    EXPECT_TRUE(rig.fars[0]->closed);
    EXPECT_TRUE(rig.fars[0]->recv_dropped);  // the downlink was stopped with it

    rig.add(client, "next", "192.0.2.1:9");
    rig.settle();
    ASSERT_EQ(rig.fars.size(), 2u);
    ASSERT_EQ(rig.fars[1]->sent.size(), 1u);
    EXPECT_EQ(rig.fars[1]->sent[0].first, "next");
}

// A session swept while its dispatch still runs, and a newer session of the same client: whatever the
// older session's tasks meet later, the newer one stays, keeps its own idle clock and carries the
// client's datagrams.
TEST_F(NatManagerTest, TheTasksOfAnEndedSessionNeverTouchANewerSessionOfTheSameClient) {
    enum class Late { DispatchFails, SendFindsTransportGone, ReceiveFails, ReplyArrives };
    for (Late late : {Late::DispatchFails, Late::SendFindsTransportGone, Late::ReceiveFails, Late::ReplyArrives}) {
        SCOPED_TRACE(static_cast<int>(late));
        Rig rig;
        const auto client = origin("127.0.0.1:5000");
        // The old session's dispatch stays held, so it is still running when the sweep at 30 s
        // removes the session.
        auto old_gate = rig.hold_next_dispatch();
        rig.add(client, "old", "192.0.2.1:9");
        rig.settle();
        rig.advance(30s);
        rig.nat->sweep_once();
        ASSERT_FALSE(rig.nat->contains(client));

        // The gate queue is empty now, so this dispatch runs at once and makes fars[0].
        rig.add(client, "new", "192.0.2.1:9");  // dispatched at once
        rig.settle();
        ASSERT_EQ(rig.fars.size(), 1u);
        auto newer = rig.fars[0];

        // 20 s later the old session's dispatch ends.
        rig.advance(20s);
        if (late == Late::DispatchFails) {
            old_gate->open(false);
        } else {
            // Given through next_datagram, so this far side is not in fars and cannot be mistaken
            // for newer.
            auto far = std::make_shared<FarSide>(rig.io.get_executor());
            if (late == Late::SendFindsTransportGone) {
                far->send_results = {IoError(IoErrorKind::BrokenPipe, "Broken pipe")};
            } else if (late == Late::ReceiveFails) {
                far->fail_receive(DatagramRecvError::fatal(IoError(IoErrorKind::ConnectionReset, "reset")));
            } else {
                far->reply("old answer", "192.0.2.1:9");
            }
            rig.next_datagram = std::make_unique<FarDatagram>(far);
            old_gate->open(true);
        }
        rig.settle();
        EXPECT_TRUE(rig.nat->contains(client));
        // Only "new" reached newer. The old session's "old" datagram, if sent at all, went to its
        // own far side.
        EXPECT_EQ(newer->sent.size(), 1u);
        (void)rig.replies();

        // The newer session's downlink still works (a DNS answer does not count as activity)...
        newer->reply("answer", "192.0.2.1:53");
        rig.settle();
        auto got = rig.replies();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(text(got[0].payload), "answer");
        // ...and its idle clock runs from its own last datagram: nothing of the old session moved it.
        rig.advance(10s);
        // At 60 s the newer session is idle 30 s and is removed. An old-session event at 50 s that
        // had refreshed it would have left it idle only 10 s.
        rig.nat->sweep_once();
        EXPECT_FALSE(rig.nat->contains(client));
    }
}

// A session ended by its transport while the client keeps sending: the new session that the next
// datagram starts carries it, and the old session's uplink no longer does.
TEST_F(NatManagerTest, DatagramsAfterASessionEndedGoToTheNewSession) {
    Rig rig;
    const auto client = origin("127.0.0.1:5000");
    rig.add(client, "first", "192.0.2.1:9");
    rig.settle();
    rig.fars[0]->fail_receive(DatagramRecvError::fatal(IoError(IoErrorKind::ConnectionReset, "reset")));
    rig.settle();
    ASSERT_FALSE(rig.nat->contains(client));
    rig.add(client, "second", "192.0.2.1:9");
    rig.add(client, "third", "192.0.2.1:9");
    rig.settle();
    ASSERT_EQ(rig.fars.size(), 2u);
    // After the fatal receive, fars[0] carried only "first", and both later datagrams went to the
    // new session's fars[1].
    EXPECT_EQ(rig.fars[0]->sent.size(), 1u);
    EXPECT_EQ(rig.fars[1]->sent.size(), 2u);
}

// The runtime's tear-down: every task of the table (sessions, their dispatch, the sweep) ends when
// cancelled, quietly, and lets go of the outbound it held while the table is still there.
TEST_F(NatManagerTest, TearDownEndsEveryTaskQuietly) {
    Rig rig;
    const auto m = mark();
    rig.add(origin("127.0.0.1:5000"), "x", "192.0.2.1:9");
    rig.settle();
    // The second client's dispatch is held, so one session task is still routing when the tasks
    // are ended.
    auto held = rig.hold_next_dispatch();
    rig.add(origin("127.0.0.1:5001"), "y", "192.0.2.1:9");  // still routing at tear-down
    rig.settle();
    ASSERT_EQ(rig.fars.size(), 1u);
    ASSERT_EQ(rig.fars[0]->sent.size(), 1u);
    // Ending the tasks drops both halves of the first outbound while the table still exists, and
    // logs no task failure.
    EXPECT_EQ(test::end_tasks(rig.io), 0u);
    EXPECT_TRUE(rig.fars[0]->recv_dropped);
    EXPECT_TRUE(rig.fars[0]->send_dropped);
    EXPECT_FALSE(test::contains(log_since(m), "nat task failed")) << log_since(m);
}

TEST_F(NatManagerTest, SendingForAClientWithoutSessionIsAnError) {
    Rig rig;
    const auto m = mark();
    // send with no session for the key only logs; it creates no session.
    rig.nat->send(origin("127.0.0.1:5000"), NatPacket{bytes("x"), SocksAddr(), SocksAddr()});
    EXPECT_TRUE(test::contains(log_since(m), "[ERROR] no nat association found"));
    EXPECT_EQ(rig.nat->size(), 0u);
}

// Over a real socket: a reply larger than the receive buffer is dropped whole, never handed on cut
// short, and the next one arrives.
TEST_F(NatManagerTest, AReplyLargerThanTheReceiveBufferIsDroppedWhole) {
    // A receive buffer of 16 bytes: the 17-byte reply cannot fit and the 16-byte one fits exactly.
    Rig rig(30s, 16);
    auto far = test::loopback_udp_socket(rig.io);
    auto local = test::loopback_udp_socket(rig.io);
    const auto local_addr = local.local_endpoint();
    // The session gets a real socket bound on loopback in place of a scripted far side.
    rig.next_datagram = std::make_unique<proxy::SimpleOutboundDatagram>(std::move(local), std::nullopt, nullptr);
    const auto client = origin("127.0.0.1:5000");
    const auto m = mark();
    rig.add(client, "x", to_string(from_udp(far.local_endpoint())));
    rig.settle();
    far.send_to(asio::buffer(std::string(17, 'a')), local_addr);
    far.send_to(asio::buffer(std::string(16, 'b')), local_addr);
    std::vector<NatPacket> got;
    // Real sockets need run_for rather than poll. The loop gives the datagrams up to 500 rounds of
    // 10 ms to arrive.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        rig.io.restart();
        rig.io.run_for(10ms);
        got = rig.replies();
    }
    ASSERT_EQ(got.size(), 1u);
    // Only the 16-byte reply arrives; the 17-byte one was dropped whole, and the session stays.
    EXPECT_EQ(text(got[0].payload), std::string(16, 'b'));
    EXPECT_TRUE(test::contains(log_since(m),
                               "Dropped downlink packet on session 127.0.0.1:5000: dropped a datagram "
                               "of 17 bytes, larger than the receive buffer of 16 bytes"));
    EXPECT_TRUE(rig.nat->contains(client));
}

}  // namespace
}  // namespace tarn::app
