// The amux outbound: the frame codec against byte vectors; streams over one connection (a memory stream
// to the test server): round trips, ends in both directions, the limits of a connection, a server that
// closes or sends an unknown frame type, a reader that falls behind, dropping streams and connectors;
// what a stream tells of its own bytes (its progress beside busy and idle siblings on a connection over
// loopback, the news that its frames went); writers that share the connection's queue (their turns, and
// a link whose upload waits its turn on a connection that moves or is held); and the stream part's pool
// of connections against the test server on loopback, also through TLS.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amux_server.hpp"
#include "app/dns_client/dns_client.hpp"
#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"
#include "common/async/timeout.hpp"
#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io/wrapped_stream.hpp"
#include "proxy/amux/connector.hpp"
#include "proxy/amux/frame.hpp"
#include "proxy/amux/tcp.hpp"
#include "proxy/tls/tcp.hpp"
#include "proxy/ws/tcp.hpp"
#include "support/echo_digest.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/relayed_link.hpp"
#include "support/shut_watch.hpp"
#include "support/sockets.hpp"
#include "support/steady_reader.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::amux {
namespace {

namespace asio = boost::asio;
using tarn::test::run_coro;
using tarn::test::amux::FrameSeen;
using tarn::test::amux::Journal;
using tarn::test::amux::ServerOptions;

using Bytes = std::vector<std::uint8_t>;

using tarn::test::bytes_of;

std::string text_of(std::span<const std::uint8_t> b) {
    return std::string(b.begin(), b.end());
}

// ---- frames ----------------------------------------------------------------------------------------

TEST(AmuxFrame, EncodesTheWireForm) {
    Bytes out;
    append_stream_frame(out, 0x1234, bytes_of("abc"));
    EXPECT_EQ(out, (Bytes{0x01, 0x12, 0x34, 0x00, 0x03, 0x61, 0x62, 0x63}));
    out.clear();
    append_fin_frame(out, 0x1234);
    EXPECT_EQ(out, (Bytes{0x02, 0x12, 0x34}));
    out.clear();
    const Bytes big(kMaxStreamFrameDataLen, 0x5a);
    append_stream_frame(out, 0xFFFF, big);
    ASSERT_EQ(out.size(), kMaxFrameLen);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(AmuxFrame, Decodes) {
    struct Case {
        const char* name;
        Bytes in;
        std::string want;  // "need N", "invalid T", "stream ID 'DATA' SIZE", "fin ID SIZE"
    };
    const Case cases[] = {
        {"nothing yet", {}, "need 3"},
        {"a stream head alone", {0x01, 0x00, 0x07}, "need 5"},
        {"a stream head without its data", {0x01, 0x00, 0x07, 0x00, 0x02}, "need 7"},
        {"part of the data", {0x01, 0x00, 0x07, 0x00, 0x02, 0x41}, "need 7"},
        {"a whole stream frame", {0x01, 0x00, 0x07, 0x00, 0x02, 0x41, 0x42}, "stream 7 'AB' 7"},
        {"bytes after a frame are left", {0x01, 0x00, 0x07, 0x00, 0x01, 0x41, 0x02, 0x00}, "stream 7 'A' 6"},
        {"a stream frame without data", {0x01, 0xab, 0xcd, 0x00, 0x00}, "stream 43981 '' 5"},
        {"part of a fin", {0x02, 0x12}, "need 3"},
        {"a fin", {0x02, 0x12, 0x34, 0x01}, "fin 4660 3"},
        {"an unknown type, alone", {0x05}, "invalid 5"},
        {"type 0", {0x00, 0x00, 0x00, 0x00, 0x00}, "invalid 0"},
        {"type 0xff", {0xff}, "invalid 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decode_frame(c.in);
        std::string got;
        if (const auto* m = std::get_if<FrameNeedMore>(&r)) got = "need " + std::to_string(m->total);
        if (const auto* b = std::get_if<FrameInvalid>(&r)) got = "invalid " + std::to_string(b->type);
        if (const auto* f = std::get_if<FrameView>(&r)) {
            got = f->type == FrameType::Fin ? "fin " + std::to_string(f->stream_id) + " " + std::to_string(f->size)
                                            : "stream " + std::to_string(f->stream_id) + " '" + text_of(f->data) +
                                                  "' " + std::to_string(f->size);
        }
        EXPECT_EQ(got, c.want);
    }
}

// ---- streams over one connection ---------------------------------------------------------------------

// Ends the tasks the test left running (connections, the server's), so that none stays suspended when
// the io_context goes.
void end_tasks(asio::io_context& io) {
    run_coro(io, async::end_all_tasks(io.get_executor(), std::chrono::seconds(10)));
}

// Lets the tasks on the context run until nothing is left to do.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

// A connector over a memory stream whose other end the test server serves, all on one thread.
struct Rig {
    explicit Rig(ServerOptions server = {}, std::size_t max_accepts = 64, std::size_t concurrency = 64,
                 ConnectorOptions options = {}) {
        auto pair = tarn::test::memory_stream_pair(io.get_executor());
        server_end = pair.probe_b;
        connector =
            std::make_unique<Connector>(io.get_executor(), std::move(pair.a), max_accepts, concurrency, options);
        async::spawn(io.get_executor(),
                     tarn::test::amux::serve_connection(std::move(pair.b), std::move(server), journal));
    }
    ~Rig() { end_tasks(io); }

    // Lets the connection's task and the server run until nothing is left to do.
    void settle() { amux::settle(io); }

    std::vector<FrameSeen> frames() const { return journal->frames(); }

    asio::io_context io;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<const tarn::test::MemoryStreamProbe> server_end;
    std::unique_ptr<Connector> connector;
};

// What a stream reads until its end, or the error it reads instead (after what came before it).
struct ReadAll {
    std::string data;
    std::optional<IoError> error;
};

asio::awaitable<ReadAll> read_all(ProxyStream& s) {
    ReadAll r;
    std::array<std::uint8_t, 4096> buf{};
    try {
        for (;;) {
            const std::size_t n = co_await s.read(buf);
            if (n == 0) co_return r;
            r.data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    } catch (const IoError& e) {
        r.error = e;
    }
    co_return r;
}

asio::awaitable<std::string> read_exactly(ProxyStream& s, std::size_t n) {
    std::string out(n, '\0');
    co_await s.read_exact(MutableBytes(reinterpret_cast<std::uint8_t*>(out.data()), n));
    co_return out;
}

// Writes `text` and reads its echo.
asio::awaitable<std::string> round_trip(ProxyStream& s, std::string text) {
    co_await s.write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return co_await read_exactly(s, text.size());
}

asio::awaitable<std::optional<IoError>> write_error(ProxyStream& s, std::string text) {
    try {
        co_await s.write_all(ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const IoError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

std::vector<std::uint16_t> ids_of(const std::vector<FrameSeen>& frames, bool fin) {
    std::vector<std::uint16_t> out;
    for (const auto& f : frames) {
        if (f.fin == fin) out.push_back(f.stream_id);
    }
    return out;
}

TEST(AmuxStream, EchoThenBothFins) {
    Rig rig;
    auto s = rig.connector->new_stream();
    ASSERT_TRUE(s);
    const auto got = run_coro(rig.io, [&]() -> asio::awaitable<ReadAll> {
        co_await s->write_all(bytes_of("hello"));
        // Our direction ends first; what the server sends after our Fin still arrives, until its own.
        co_await s->shutdown();
        co_await s->shutdown();  // a second shutdown sends nothing
        co_return co_await read_all(*s);
    }());
    EXPECT_EQ(got.data, "hello");
    EXPECT_FALSE(got.error) << got.error->message();
    const auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (FrameSeen{1, false, frames[0].stream_id, 5}));
    EXPECT_EQ(frames[1], (FrameSeen{1, true, frames[0].stream_id, 0}));
    // A read after the end gives the end again.
    EXPECT_EQ(run_coro(rig.io, read_all(*s)).data, "");
}

TEST(AmuxStream, WritesAreCutToFramesAndZeroBytesSendNothing) {
    Rig rig;
    auto s = rig.connector->new_stream();
    ASSERT_TRUE(s);
    const Bytes big(70000, 0x33);
    const auto first = run_coro(rig.io, s->write(big));
    EXPECT_EQ(first, kMaxStreamFrameDataLen);
    EXPECT_EQ(run_coro(rig.io, s->write(ConstBytes{})), 0u);
    run_coro(rig.io, s->write_all(ConstBytes(big).subspan(first)));
    const auto echo = run_coro(rig.io, read_exactly(*s, big.size()));
    EXPECT_EQ(echo, std::string(big.size(), '\x33'));
    const auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].length, 65535u);
    EXPECT_EQ(frames[1].length, 4465u);
}

TEST(AmuxStream, ReadsHandOverABigChunkPieceByPiece) {
    Rig rig;
    auto s = rig.connector->new_stream();
    ASSERT_TRUE(s);
    const auto got = run_coro(rig.io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
        co_await s->write_all(bytes_of("0123456789"));
        std::vector<std::size_t> sizes;
        std::array<std::uint8_t, 4> small{};
        std::size_t total = 0;
        while (total < 10) {
            const std::size_t n = co_await s->read(small);
            sizes.push_back(n);
            total += n;
        }
        co_return sizes;
    }());
    EXPECT_EQ(got, (std::vector<std::size_t>{4, 4, 2}));
}

TEST(AmuxStream, ServerFinEndsReadingWhileWritingGoesOn) {
    ServerOptions server;
    server.fin_first = true;
    Rig rig(server, 64, 1);
    auto s = rig.connector->new_stream();
    ASSERT_TRUE(s);
    const auto got = run_coro(rig.io, [&]() -> asio::awaitable<ReadAll> {
        co_await s->write_all(bytes_of("hi"));
        auto r = co_await read_all(*s);
        // The server's direction is over, ours is not: writes still go out.
        co_await s->write_all(bytes_of("more"));
        co_return r;
    }());
    EXPECT_EQ(got.data, "hi");
    EXPECT_FALSE(got.error);
    // Still in the map (our direction is open): with a concurrency of 1 no second stream yet.
    EXPECT_FALSE(rig.connector->new_stream());
    run_coro(rig.io, s->shutdown());
    // Both directions are over: the stream has left the map, though it is not dropped.
    EXPECT_TRUE(rig.connector->new_stream());
    rig.settle();
    const auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].length, 4u);
    EXPECT_TRUE(frames[2].fin);
}

TEST(AmuxStream, DroppingSendsFinAndFreesTheSlot) {
    Rig rig({}, 64, 1);
    auto a = rig.connector->new_stream();
    ASSERT_TRUE(a);
    EXPECT_EQ(run_coro(rig.io, round_trip(*a, "abc")), "abc");
    EXPECT_FALSE(rig.connector->new_stream());
    a.reset();
    EXPECT_TRUE(rig.connector->all_streams_dropped());
    // A stream that never sent anything does not exist for the server: its drop sends nothing.
    auto unused = rig.connector->new_stream();
    ASSERT_TRUE(unused);
    unused.reset();
    auto b = rig.connector->new_stream();
    ASSERT_TRUE(b);
    // Frames go out in order: once b's echo is back, the server has a's Fin.
    EXPECT_EQ(run_coro(rig.io, round_trip(*b, "de")), "de");
    const auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[1].fin);
    EXPECT_EQ(frames[1].stream_id, frames[0].stream_id);
    EXPECT_NE(frames[2].stream_id, frames[0].stream_id);
}

// An aborted stream (its link failed) goes without its Fin: the server never reads its end as a clean
// one. What it wrote before still goes out, in order.
TEST(AmuxStream, AnAbortedStreamGoesWithoutItsFin) {
    Rig rig;
    auto a = rig.connector->new_stream();
    ASSERT_TRUE(a);
    EXPECT_EQ(run_coro(rig.io, round_trip(*a, "abc")), "abc");
    run_coro(rig.io, a->write_all(bytes_of("last")));
    run_coro(rig.io, a->abort());
    a.reset();
    auto b = rig.connector->new_stream();
    ASSERT_TRUE(b);
    // Frames go out in order: once b's echo is back, the server has everything a sent.
    EXPECT_EQ(run_coro(rig.io, round_trip(*b, "de")), "de");
    const auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], (FrameSeen{1, false, frames[0].stream_id, 4}));
    EXPECT_TRUE(ids_of(frames, true).empty()) << "the aborted stream sent its Fin";
}

TEST(AmuxStream, IdsAreUniqueOnAConnection) {
    Rig rig({}, 5000, 5000);
    std::vector<AnyStream> streams;
    for (int i = 0; i < 4000; ++i) {
        streams.push_back(rig.connector->new_stream());
        ASSERT_TRUE(streams.back());
    }
    // Each writes one byte: the server sees 4000 different ids.
    run_coro(rig.io, [&]() -> asio::awaitable<void> {
        for (auto& s : streams) co_await s->write_all(bytes_of("x"));
        for (auto& s : streams) co_await read_exactly(*s, 1);
    }());
    auto ids = ids_of(rig.frames(), false);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), 4000u);
}

// A reader that falls behind holds the connection's receiving back until it takes its bytes: it gets
// everything, in order.
TEST(AmuxStream, ASlowReaderHoldsTheServerBackAndGetsEverything) {
    ConnectorOptions options;
    options.stream_buffer_limit = 1000;
    Rig rig({}, 64, 64, options);
    auto s = rig.connector->new_stream();
    ASSERT_TRUE(s);
    std::string sent;
    for (char c = 'a'; c < 'f'; ++c) sent += std::string(600, c);
    const auto got = run_coro(rig.io, [&]() -> asio::awaitable<std::string> {
        for (std::size_t i = 0; i < sent.size(); i += 600) co_await s->write_all(bytes_of(sent.substr(i, 600)));
        co_return co_await read_exactly(*s, sent.size());
    }());
    EXPECT_EQ(got, sent);
}

// A reader that takes nothing is ended once the connection waited the stall limit for it; the other
// streams go on.
TEST(AmuxStream, AStalledReaderIsEndedAlone) {
    ConnectorOptions options;
    options.stream_buffer_limit = 1000;
    options.reader_stall_limit = std::chrono::milliseconds(20);
    Rig rig({}, 64, 64, options);
    auto slow = rig.connector->new_stream();
    auto other = rig.connector->new_stream();
    ASSERT_TRUE(slow && other);
    const std::string chunk(600, 'x');
    // Two echoes of 600 bytes for a reader that takes none: the second does not fit.
    run_coro(rig.io, slow->write_all(bytes_of(chunk)));
    run_coro(rig.io, slow->write_all(bytes_of(chunk)));
    // The other stream's echo comes after them on the connection: it arrives once the slow one is ended.
    EXPECT_EQ(run_coro(rig.io, round_trip(*other, "fine")), "fine");
    const auto r = run_coro(rig.io, read_all(*slow));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "mux stream reader stalled");
    EXPECT_EQ(r.data, "");
    // Its writes fail too; the server got its Fin; the other stream goes on.
    const auto werr = run_coro(rig.io, write_error(*slow, "late"));
    ASSERT_TRUE(werr);
    EXPECT_EQ(werr->message(), "mux stream reader stalled");
    EXPECT_EQ(run_coro(rig.io, round_trip(*other, "still")), "still");
    const auto fins = ids_of(rig.frames(), true);
    ASSERT_EQ(fins.size(), 1u);
    EXPECT_EQ(fins[0], ids_of(rig.frames(), false).front());
}

// A relay over a stream whose connection dies with the stream's frames still queued (the server took
// the first bytes of the upload, sent its Fin and then went): the upload never reached it, and the link
// fails, although the stream's end was read and its writes all returned.
// A link over a stream of a connection whose server end the test drives by hand (a memory pair that
// holds `held` bytes while the server reads nothing): client <-> lhs | relay | rhs, rhs the stream
// watched for its shutdown (`shut`).
struct HandServedLink {
    HandServedLink(asio::io_context& io, std::size_t held) : shut(io.get_executor()) {
        tarn::test::MemoryStreamOptions client_end;
        client_end.capacity = held;
        auto pair = tarn::test::memory_stream_pair(io.get_executor(), client_end);
        connector = std::make_unique<Connector>(io.get_executor(), std::move(pair.a), 64, 64);
        server = std::move(pair.b);
        auto inbound = tarn::test::memory_stream_pair(io.get_executor());
        client = std::move(inbound.a);
        lhs = std::move(inbound.b);
        if (auto stream = connector->new_stream()) {
            rhs = std::make_unique<tarn::test::ShutWatch>(std::move(stream), shut);
        }
    }

    async::Notify shut;
    std::unique_ptr<Connector> connector;
    AnyStream server, client, lhs, rhs;
};

TEST(AmuxStream, ARelayWhoseFramesDiedQueuedFails) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    HandServedLink l(io, 64 * 1024);
    ASSERT_TRUE(l.rhs);
    const std::vector<std::uint8_t> upload(96 * 1024, 'u');
    auto client_side = [&]() -> asio::awaitable<void> {
        co_await l.client->write_all(upload);
        co_await l.client->shutdown();
        (void)co_await read_all(*l.client);
    };
    auto server_side = [&]() -> asio::awaitable<void> {
        // The first frame's head names the stream; the rest stays unread.
        std::array<std::uint8_t, kStreamHeaderLen> head{};
        co_await l.server->read_exact(head);
        const auto id = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
        co_await l.server->write_all(fin_frame(id));
        co_await l.shut.wait();  // the relay's upload is all written and its end sent
        l.server.reset();        // the connection dies
    };
    const tarn::io::RelayLimits limits{std::chrono::seconds(10), std::chrono::seconds(10)};
    auto run = [&]() -> asio::awaitable<tarn::io::RelayResult> {
        auto r = co_await tarn::io::relay(*l.lhs, *l.rhs, 2048, limits);
        l.shut.notify();  // a relay that ended before it shut the stream down wakes the server
        l.lhs.reset();
        l.rhs.reset();
        co_return r;
    };
    const auto result = run_coro(io, [&]() -> asio::awaitable<tarn::io::RelayResult> {
        co_return co_await (run() && client_side() && server_side());
    }());
    ASSERT_FALSE(result.has_value()) << "the link ended well with " << result->uplink << " bytes up";
    EXPECT_EQ(result.error().message(), "mux connection ended with the stream's frames queued");
    end_tasks(io);
}

// ---- what a stream tells of its own bytes ------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The waits for news of a stream's peer (ProxyStream::wait_delivery) that were started, and those that
// returned with news (not cancelled).
struct NewsCount {
    int waits = 0;
    int news = 0;
};

// Passes everything on to the stream under it and counts its waits for news in `count` (which outlives
// it).
class NewsWatch final : public ProxyStream {
public:
    NewsWatch(AnyStream inner, NewsCount& count) : inner_(std::move(inner)), count_(count) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override { co_return co_await inner_->read(buf); }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return co_await inner_->write(buf); }
    asio::awaitable<void> flush() override { co_await inner_->flush(); }
    asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }
    asio::awaitable<void> abort() override { co_await inner_->abort(); }
    std::optional<std::uint64_t> write_progress() noexcept override { return inner_->write_progress(); }
    std::optional<std::uint64_t> write_mark() noexcept override { return inner_->write_mark(); }
    std::expected<bool, IoError> delivered(std::uint64_t mark) override { return inner_->delivered(mark); }
    bool waits_delivery() const noexcept override { return inner_->waits_delivery(); }
    asio::awaitable<void> wait_delivery() override {
        ++count_.waits;
        co_await inner_->wait_delivery();
        ++count_.news;
    }

private:
    AnyStream inner_;
    NewsCount& count_;
};

// A stream hears when the connection has sent its frames, or when the connection's writing has ended
// with them still queued: its wait for news (ProxyStream::wait_delivery) returns then and not before,
// and delivered() tells which. A wait that is cancelled returns at once, with nothing sent.
TEST(AmuxStream, AWaitForDeliveryReturnsWhenTheFramesWentOrCannotGo) {
    enum class Then { ServerReads, ConnectionDies, WaitCancelled };
    struct Case {
        const char* name;
        Then then;  // what happens while the wait is under way
    };
    const Case cases[] = {
        {"the server reads: the frames go", Then::ServerReads},
        {"the connection dies with the frames queued", Then::ConnectionDies},
        {"the wait is cancelled", Then::WaitCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tarn::test::MemoryStreamOptions client_end;
        client_end.capacity = 32 * 1024;  // less than a frame: the connection's write waits for the server
        auto pair = tarn::test::memory_stream_pair(io.get_executor(), client_end);
        AnyStream server = std::move(pair.b);
        auto connector = std::make_unique<Connector>(io.get_executor(), std::move(pair.a), 64, 64);
        auto s = connector->new_stream();
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->waits_delivery());
        const std::vector<std::uint8_t> frame(kMaxStreamFrameDataLen, 'u');
        run_coro(io, s->write_all(frame));
        run_coro(io, s->shutdown());
        const auto mark = s->write_mark();
        ASSERT_TRUE(mark);
        settle(io);
        const auto before = s->delivered(*mark);
        ASSERT_TRUE(before.has_value());
        EXPECT_FALSE(*before) << "delivered while the server has read nothing";

        asio::cancellation_signal cancel;
        bool returned = false;
        std::exception_ptr failure;
        asio::co_spawn(io, s->wait_delivery(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                           returned = true;
                           failure = e;
                       }));
        settle(io);
        EXPECT_FALSE(returned) << "the wait returned while the stream's frames were held";

        switch (c.then) {
            case Then::ServerReads:
                async::spawn(io.get_executor(),
                             [](ProxyStream& srv) -> asio::awaitable<void> { (void)co_await read_all(srv); }(*server));
                break;
            case Then::ConnectionDies: server.reset(); break;
            case Then::WaitCancelled: cancel.emit(asio::cancellation_type::terminal); break;
        }
        EXPECT_TRUE(tarn::test::run_until(io, [&] { return returned; }));
        const auto after = s->delivered(*mark);
        switch (c.then) {
            case Then::ServerReads:
                EXPECT_FALSE(failure);
                ASSERT_TRUE(after.has_value()) << after.error().message();
                EXPECT_TRUE(*after);
                break;
            case Then::ConnectionDies:
                EXPECT_FALSE(failure);
                ASSERT_FALSE(after.has_value());
                EXPECT_EQ(after.error().message(), "mux connection ended with the stream's frames queued");
                break;
            case Then::WaitCancelled:
                EXPECT_TRUE(failure) << "a cancelled wait returned as if it had news";
                ASSERT_TRUE(after.has_value());
                EXPECT_FALSE(*after);
                break;
        }
        s.reset();
        connector.reset();
        end_tasks(io);
    }
}

// A relay over a stream whose frames still wait in the connection's write when the relay has shut the
// stream down: its uplink waits for the news that they went (rather than only looking again at the
// readings of its idle clock), the news comes, and the link ends well.
TEST(AmuxStream, ARelayWaitsForTheNewsThatItsFramesWent) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    HandServedLink l(io, 32 * 1024);
    ASSERT_TRUE(l.rhs);
    NewsCount count;
    l.rhs = std::make_unique<NewsWatch>(std::move(l.rhs), count);
    const std::vector<std::uint8_t> upload(96 * 1024, 'u');
    auto client_side = [&]() -> asio::awaitable<ReadAll> {
        co_await l.client->write_all(upload);
        co_await l.client->shutdown();
        co_return co_await read_all(*l.client);
    };
    auto server_side = [&]() -> asio::awaitable<int> {
        co_await l.shut.wait();  // the relay has written the upload and sent its end: it waits for the frames
        // The first frame's head names the stream: the server ends its side, and reads the rest.
        std::array<std::uint8_t, kStreamHeaderLen> head{};
        co_await l.server->read_exact(head);
        const auto id = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
        co_await l.server->write_all(fin_frame(id));
        async::spawn(io.get_executor(),
                     [](ProxyStream& srv) -> asio::awaitable<void> { (void)co_await read_all(srv); }(*l.server));
        co_return 0;
    };
    const tarn::io::RelayLimits limits{std::chrono::hours(1), std::chrono::hours(1)};
    auto run = [&]() -> asio::awaitable<tarn::io::RelayResult> {
        auto r = co_await tarn::io::relay(*l.lhs, *l.rhs, 2048, limits);
        l.lhs.reset();
        l.rhs.reset();
        co_return r;
    };
    const auto [result, at_client, unused] =
        run_coro(io, [&]() -> asio::awaitable<std::tuple<tarn::io::RelayResult, ReadAll, int>> {
            co_return co_await (run() && client_side() && server_side());
        }());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, (tarn::io::RelayTotals{upload.size(), 0}));
    EXPECT_EQ(at_client.data, "");
    EXPECT_FALSE(at_client.error);
    EXPECT_GE(count.waits, 1) << "the relay did not wait for news of the stream's frames";
    EXPECT_GE(count.news, 1) << "no news of the stream's frames came";
    end_tasks(io);
}

// A link over a stream of a connection, as a session relays it: client <-> lhs | relay | rhs (the stream).
struct MuxLink {
    AnyStream client;
    AnyStream lhs;
    AnyStream rhs;
};

MuxLink link_over(asio::io_context& io, Connector& connector) {
    auto in = tarn::test::memory_stream_pair(io.get_executor());
    return MuxLink{std::move(in.a), std::move(in.b), connector.new_stream()};
}

// Relays a link to its end as the core runs links and drops its streams, as a session does.
asio::awaitable<tarn::io::RelayResult> relayed(MuxLink& l, tarn::io::RelayLimits limits) {
    co_return co_await tarn::test::relayed_link(l.lhs, l.rhs, 2048, limits, std::chrono::seconds(30));
}

// A connector over a TCP connection on loopback, whose streams read the connection's progress at its
// socket, and the connection's other end for the server.
struct TcpCarrier {
    std::unique_ptr<Connector> connector;
    AnyStream server;
};

TcpCarrier tcp_carrier(asio::io_context& io, tarn::test::SocketBuffers buffers = {}) {
    auto [c, s] = tarn::test::connected_tcp_pair(io, buffers);
    return TcpCarrier{std::make_unique<Connector>(io.get_executor(), io::make_tcp_stream(std::move(c)), 64, 64),
                      io::make_tcp_stream(std::move(s))};
}

// The server's end of a connection, reading slowly but steadily: at most `slice` bytes every `every` (by
// its own clock, with no burst to catch up after a late turn). It notes how late its timer fired at worst:
// on a machine too loaded to run it in time, the server did stop reading for that long.
class PacedReads final : public ProxyStream {
public:
    PacedReads(AnyStream inner, const asio::any_io_executor& ex, std::size_t slice, Clock::duration every,
               Clock::duration& most_late)
        : inner_(std::move(inner)), timer_(ex), slice_(slice), every_(every), most_late_(most_late) {}

    asio::awaitable<std::size_t> read(MutableBytes buf) override {
        if (next_ != Clock::time_point{}) {
            timer_.expires_at(next_);
            co_await timer_.async_wait(asio::use_awaitable);
            most_late_ = std::max(most_late_, Clock::now() - next_);
        }
        const std::size_t n = co_await inner_->read(buf.first(std::min(buf.size(), slice_)));
        const auto now = Clock::now();
        next_ = next_ + every_ < now ? now + every_ : next_ + every_;
        co_return n;
    }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return co_await inner_->write(buf); }
    asio::awaitable<void> flush() override { co_await inner_->flush(); }
    asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

private:
    AnyStream inner_;
    asio::steady_timer timer_;
    std::size_t slice_;
    Clock::duration every_;
    Clock::duration& most_late_;
    Clock::time_point next_{};
};

// An idle link beside a busy one on the same connection: once the idle one has its answer and the
// server's end, its client keeps its side open and silent, while the busy one uploads 16 KiB every 20 ms
// until the idle one has ended. Only its own bytes count as its movement: it is cut at its uplink's
// limit (200 ms) as a finished link, with its counts, while the busy one still moves, long before the
// busy one would stop by itself.
TEST(AmuxStream, AnIdleLinkBesideABusyOneIsCutAtItsLimit) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kLimit = std::chrono::milliseconds(200);
    constexpr auto kBound = std::chrono::seconds(5);  // when the busy link stops if the idle one lives on
    asio::io_context io;
    auto carrier = tcp_carrier(io);
    ServerOptions opts;
    opts.fin_first = true;  // each stream's first bytes come back with the server's end; later ones are taken
    async::spawn(io.get_executor(),
                 tarn::test::amux::serve_connection(std::move(carrier.server), opts, std::make_shared<Journal>()));
    MuxLink idle = link_over(io, *carrier.connector);
    MuxLink busy = link_over(io, *carrier.connector);
    ASSERT_TRUE(idle.rhs && busy.rhs);
    const std::string request = "GET";
    const tarn::io::RelayLimits idle_limits{kLimit, kLimit};
    const tarn::io::RelayLimits busy_limits{std::chrono::hours(1), std::chrono::hours(1)};
    bool idle_ended = false;
    bool bound_passed = false;
    std::uint64_t uploaded = 0;
    auto idle_link = [&]() -> asio::awaitable<tarn::io::RelayResult> {
        auto r = co_await relayed(idle, idle_limits);
        idle_ended = true;
        co_return r;
    };
    auto idle_client = [&]() -> asio::awaitable<ReadAll> {
        co_await idle.client->write_all(bytes_of(request));
        co_return co_await read_all(*idle.client);  // the answer and the end; its own side stays open
    };
    auto busy_client = [&]() -> asio::awaitable<int> {
        const std::vector<std::uint8_t> chunk(16 * 1024, 'b');
        asio::steady_timer pace(io);
        const auto until = Clock::now() + kBound;
        while (!idle_ended) {
            if (Clock::now() >= until) {
                bound_passed = true;
                break;
            }
            co_await busy.client->write_all(chunk);
            uploaded += chunk.size();
            pace.expires_after(std::chrono::milliseconds(20));
            co_await pace.async_wait(asio::use_awaitable);
        }
        co_await busy.client->shutdown();
        co_return 0;
    };
    const auto [idle_result, at_idle_client, busy_result, unused] =
        run_coro(io, [&]() -> asio::awaitable<std::tuple<tarn::io::RelayResult, ReadAll, tarn::io::RelayResult, int>> {
            co_return co_await (idle_link() && idle_client() && relayed(busy, busy_limits) && busy_client());
        }());
    ASSERT_TRUE(idle_result.has_value()) << idle_result.error().message();
    EXPECT_EQ(*idle_result, (tarn::io::RelayTotals{request.size(), request.size()}));
    EXPECT_EQ(at_idle_client.data, request);
    EXPECT_FALSE(at_idle_client.error);
    EXPECT_FALSE(bound_passed) << "the idle link lived on for as long as the busy one moved";
    ASSERT_TRUE(busy_result.has_value()) << busy_result.error().message();
    EXPECT_EQ(busy_result->uplink, uploaded);
    carrier.connector.reset();
    end_tasks(io);
}

// A link whose server reads slowly but steadily (16 KiB every 30 ms, far less than one write of the
// connection carries within the limits) beside an idle link on the same connection. The busy link's
// frames wait in long writes of the connection that move all the time: that is its movement, so it is cut
// neither by its idle limit (running from the server's early end) nor by its write limit, and the server
// gets every byte. The idle link has nothing in those writes: it is cut at its limit, as a finished link,
// while the upload still goes on.
TEST(AmuxStream, ALinkWhoseServerReadsSlowlyIsNotCutBesideAnIdleOne) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kLimit = std::chrono::milliseconds(200);
    constexpr std::size_t kTotal = 1536 * 1024;
    const tarn::io::RelayLimits limits{kLimit, kLimit, kLimit};
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        asio::io_context io;
        // Our socket holds 512 KiB, the server's 32 KiB: each of its reads opens its window at once.
        auto carrier = tcp_carrier(io, {256 * 1024, 16 * 1024});
        Clock::duration most_late{};
        ServerOptions opts;
        opts.fin_first = true;  // each stream's first bytes come back with the server's end; later ones are taken
        auto journal = std::make_shared<Journal>();
        async::spawn(io.get_executor(),
                     tarn::test::amux::serve_connection(
                         std::make_unique<PacedReads>(std::move(carrier.server), io.get_executor(), 16 * 1024,
                                                      std::chrono::milliseconds(30), most_late),
                         opts, journal));
        MuxLink idle = link_over(io, *carrier.connector);
        MuxLink slow = link_over(io, *carrier.connector);
        ASSERT_TRUE(idle.rhs && slow.rhs);
        async::Notify answered(io.get_executor());
        bool idle_ended = false;
        bool idle_ended_first = false;
        auto idle_link = [&]() -> asio::awaitable<tarn::io::RelayResult> {
            auto r = co_await relayed(idle, limits);
            idle_ended = true;
            co_return r;
        };
        auto idle_client = [&]() -> asio::awaitable<ReadAll> {
            co_await idle.client->write_all(bytes_of("hi"));
            auto r = co_await read_all(*idle.client);  // the answer and the end; its own side stays open
            answered.notify();
            co_return r;
        };
        auto slow_link = [&]() -> asio::awaitable<tarn::io::RelayResult> {
            auto r = co_await relayed(slow, limits);
            idle_ended_first = idle_ended;
            co_return r;
        };
        auto slow_client = [&]() -> asio::awaitable<ReadAll> {
            co_await answered.wait();  // the idle link is idle from here on
            const std::vector<std::uint8_t> chunk(64 * 1024, 'u');
            for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) co_await slow.client->write_all(chunk);
            co_await slow.client->shutdown();
            co_return co_await read_all(*slow.client);
        };
        const auto [idle_result, at_idle_client, slow_result, at_slow_client] = run_coro(
            io, [&]() -> asio::awaitable<std::tuple<tarn::io::RelayResult, ReadAll, tarn::io::RelayResult, ReadAll>> {
                co_return co_await (idle_link() && idle_client() && slow_link() && slow_client());
            }());
        if (!slow_result && most_late >= kLimit / 2 && attempt < 3) {
            carrier.connector.reset();
            end_tasks(io);
            continue;  // the machine held the server back: it did stop reading for a while
        }
        ASSERT_TRUE(slow_result.has_value())
            << slow_result.error().message() << " (the server's timer fired "
            << std::chrono::duration_cast<std::chrono::milliseconds>(most_late).count() << " ms late at most)";
        EXPECT_EQ(slow_result->uplink, kTotal);
        EXPECT_EQ(at_slow_client.data.size(), slow_result->downlink);
        ASSERT_TRUE(idle_result.has_value()) << idle_result.error().message();
        EXPECT_EQ(*idle_result, (tarn::io::RelayTotals{2, 2}));
        EXPECT_EQ(at_idle_client.data, "hi");
        EXPECT_TRUE(idle_ended_first) << "the idle link lived on for as long as the slow one moved";
        // The server reads the rest of the upload from the socket at its pace.
        const auto ids = journal->streams(1);
        ASSERT_EQ(ids.size(), 2u);
        std::size_t got = 0;
        EXPECT_TRUE(tarn::test::run_until(io,
                                          [&] {
                                              got = 0;
                                              for (const auto& f : journal->frames()) {
                                                  if (f.stream_id == ids[1]) got += f.length;
                                              }
                                              return got == kTotal;
                                          }))
            << got << " bytes reached the server";
        carrier.connector.reset();
        end_tasks(io);
        break;
    }
}

// ---- writers that share the connection's queue -------------------------------------------------------

// The client's end of a memory pair as a connection that tells how far its bytes moved, as a socket
// would: the bytes the server's end has read.
class ProgressAtServer final : public io::WrappedStream {
public:
    ProgressAtServer(AnyStream inner, std::shared_ptr<const tarn::test::MemoryStreamProbe> server)
        : WrappedStream(std::move(inner)), server_(std::move(server)) {}
    asio::awaitable<std::size_t> read(MutableBytes buf) override { return inner_->read(buf); }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { return inner_->write(buf); }
    asio::awaitable<void> shutdown() override { return inner_->shutdown(); }
    std::optional<std::uint64_t> write_progress() noexcept override { return server_->bytes_read; }

private:
    std::shared_ptr<const tarn::test::MemoryStreamProbe> server_;
};

// A connection whose server the test drives by hand: the path holds 64 KiB that the server has not
// read, then the connection's write waits; the server reads only when the test says so, and notes each
// frame it read whole.
struct HeldConnection {
    explicit HeldConnection(asio::io_context& io, ConnectorOptions options = {}) {
        tarn::test::MemoryStreamOptions client_end;
        client_end.capacity = 64 * 1024;
        auto pair = tarn::test::memory_stream_pair(io.get_executor(), client_end);
        connector = std::make_unique<Connector>(
            io.get_executor(), std::make_unique<ProgressAtServer>(std::move(pair.a), pair.probe_b), 64, 64, options);
        server = std::move(pair.b);
    }

    // Reads at most `n` bytes of the connection (waiting for some) and notes the frames they complete.
    asio::awaitable<void> read(std::size_t n) {
        std::vector<std::uint8_t> buf(n);
        const std::size_t got = co_await server->read(buf);
        if (got == 0) throw IoError(IoErrorKind::UnexpectedEof, "the connection ended");
        pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
        std::size_t used = 0;
        for (;;) {
            auto r = decode_frame(ConstBytes(pending).subspan(used));
            const auto* f = std::get_if<FrameView>(&r);
            if (f == nullptr) break;
            frames.push_back(FrameSeen{1, f->type == FrameType::Fin, f->stream_id, f->data.size()});
            used += f->size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }

    // Reads, `slice` bytes at most at a time, until `done()` holds.
    template <typename Pred>
    asio::awaitable<void> read_until(Pred done, std::size_t slice = 16 * 1024) {
        while (!done()) co_await read(slice);
    }

    // Data bytes of a stream the server has read.
    std::size_t data_of(std::uint16_t id) const {
        std::size_t n = 0;
        for (const auto& f : frames) {
            if (f.stream_id == id && !f.fin) n += f.length;
        }
        return n;
    }

    std::unique_ptr<Connector> connector;
    AnyStream server;
    std::vector<FrameSeen> frames;
    std::vector<std::uint8_t> pending;
};

// Each stream writes one byte and the server reads it: the ids of the streams, in order.
std::vector<std::uint16_t> say_hello(asio::io_context& io, HeldConnection& h,
                                     const std::vector<ProxyStream*>& streams) {
    return run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint16_t>> {
        for (auto* s : streams) co_await s->write_all(bytes_of("h"));
        co_await h.read_until([&] { return h.frames.size() >= streams.size(); });
        std::vector<std::uint16_t> ids;
        for (const auto& f : h.frames) ids.push_back(f.stream_id);
        co_return ids;
    }());
}

// A writer of whole frames (writes of the largest frame's data), and how it ended.
struct FrameWriter {
    std::size_t written = 0;
    std::optional<IoError> error;
    bool done = false;
};

asio::awaitable<void> write_frames(ProxyStream& s, std::size_t count, FrameWriter& w,
                                   std::size_t frame = kMaxStreamFrameDataLen) {
    const std::vector<std::uint8_t> data(frame, 'w');
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = co_await s.write(data);
            if (n != data.size()) throw IoError(IoErrorKind::Other, "a short write");
            ++w.written;
        }
    } catch (const IoError& e) {
        w.error = e;
    }
    w.done = true;
}

// A writer that a notification cancels.
asio::awaitable<void> write_frames_until(ProxyStream& s, std::size_t count, FrameWriter& w, std::size_t frame,
                                         async::Notify& cancel) {
    using namespace asio::experimental::awaitable_operators;
    co_await (write_frames(s, count, w, frame) || cancel.wait());
    if (!w.done) {
        w.error = IoError(IoErrorKind::Cancelled, "cancelled");
        w.done = true;
    }
}

// Three streams write whole frames on a connection whose server reads nothing yet: the first fills the
// queue and waits for room, then the second and the third begin to wait, in that order. From then on
// each frame that goes is the next writer's in turn: each gets a frame in every round, in the order
// they began to wait, however fast the first comes back with its next one. A waiter that leaves (its
// write cancelled, its stream ended for a reader that took nothing) holds
// nobody up, and of its frames only those its writes queued before go: the others go on in turn. The
// connection's end fails every waiter. While a writer waits for room, what the connection
// moves is its progress; while the connection is held it shows none, and a stream that writes nothing
// never sees its neighbours' bytes.
TEST(AmuxStream, WritersThatWaitForRoomTakeTurns) {
    enum class Second { Waits, Cancelled, ReaderStalls, ConnectionEnds };
    struct Case {
        const char* name;
        Second second;
        std::size_t frame = kMaxStreamFrameDataLen;  // the data of each frame a writer writes
    };
    const Case cases[] = {
        {"all three wait their turns", Second::Waits},
        // After a round, the queue has room for many more: the writer that comes back first from its
        // write must not take it before the others are back.
        {"all three wait their turns, with small frames", Second::Waits, 1024},
        {"the second's write is cancelled", Second::Cancelled},
        {"the second's stream ends for a reader that took nothing", Second::ReaderStalls},
        {"the connection ends", Second::ConnectionEnds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ConnectorOptions options;
        options.stream_buffer_limit = 1024;
        options.reader_stall_limit = std::chrono::milliseconds(10);
        HeldConnection h(io, options);
        std::vector<AnyStream> streams;
        for (int i = 0; i < 3; ++i) streams.push_back(h.connector->new_stream());
        auto idle = h.connector->new_stream();
        ASSERT_TRUE(streams[0] && streams[1] && streams[2] && idle);
        const auto ids = say_hello(io, h, {streams[0].get(), streams[1].get(), streams[2].get()});
        ASSERT_EQ(ids.size(), 3u);
        const std::size_t hello_frames = h.frames.size();

        // Enough for the first writer to fill the path and the queue and still have frames to write.
        const std::size_t frames = 256 * 1024 / c.frame + 10;
        std::array<FrameWriter, 3> writers{};
        async::Notify cancel(io.get_executor());
        for (std::size_t i = 0; i < 3; ++i) {
            if (i == 1) {
                async::spawn(io.get_executor(), write_frames_until(*streams[i], frames, writers[i], c.frame, cancel));
            } else {
                async::spawn(io.get_executor(), write_frames(*streams[i], frames, writers[i], c.frame));
            }
            settle(io);  // it waits for room before the next one begins
        }
        for (const auto& w : writers) ASSERT_FALSE(w.done);

        if (c.second == Second::Waits) {
            // Held: nothing moves for the waiting writer. Then the server reads: it moves with the
            // connection, and the stream that writes nothing sees none of it.
            const auto waiting_before = streams[2]->write_progress();
            const auto idle_before = idle->write_progress();
            ASSERT_TRUE(waiting_before && idle_before);
            settle(io);
            EXPECT_EQ(streams[2]->write_progress(), waiting_before) << "moved on a held connection";
            run_coro(io, h.read(16 * 1024));
            settle(io);
            const auto waiting_after = streams[2]->write_progress();
            ASSERT_TRUE(waiting_after);
            EXPECT_GT(*waiting_after, *waiting_before) << "no progress while the connection moved";
            EXPECT_EQ(idle->write_progress(), idle_before) << "an idle stream saw its neighbours' bytes";
        } else if (c.second == Second::Cancelled) {
            cancel.notify();
            ASSERT_TRUE(tarn::test::run_until(io, [&] { return writers[1].done; }));
        } else if (c.second == Second::ReaderStalls) {
            // Two frames for the second stream, whose reader takes nothing: past its buffer's bound.
            const std::vector<std::uint8_t> data(1024, 's');
            run_coro(io, [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 2; ++i) {
                    co_await h.server->write_all(stream_frame_head(ids[1], data.size()));
                    co_await h.server->write_all(data);
                }
            }());
            ASSERT_TRUE(tarn::test::run_until(io, [&] { return writers[1].done; }, std::chrono::seconds(2)))
                << "the second's write, waiting for room, was not woken when its stream ended";
            ASSERT_TRUE(writers[1].error);
            EXPECT_EQ(writers[1].error->message(), "mux stream reader stalled");
        } else {
            h.server.reset();
            ASSERT_TRUE(
                tarn::test::run_until(io, [&] { return writers[0].done && writers[1].done && writers[2].done; }));
            for (const auto& w : writers) {
                ASSERT_TRUE(w.error);
                EXPECT_EQ(w.error->message(), "broken pipe");
            }
            h.connector.reset();
            end_tasks(io);
            continue;
        }

        // The server reads everything; every writer that stayed finishes.
        const bool second_stays = c.second == Second::Waits;
        const std::size_t all = 1 + frames * c.frame;
        run_coro(io, h.read_until([&] {
            return h.data_of(ids[0]) == all && h.data_of(ids[2]) == all && (!second_stays || h.data_of(ids[1]) == all);
        }));
        ASSERT_TRUE(tarn::test::run_until(io, [&] { return writers[0].done && writers[2].done; }));
        EXPECT_FALSE(writers[0].error);
        EXPECT_FALSE(writers[2].error);
        if (!second_stays) {
            ASSERT_TRUE(writers[1].done);
            EXPECT_EQ(h.data_of(ids[1]), 1 + writers[1].written * c.frame)
                << "what went of the second is not what its writes that returned queued";
        }

        // From the first frame that is not the first writer's until the first writer's last one, the
        // frames go in turns, in the order the writers began to wait, each for as long as it has frames
        // to go (the second that left, with what its writes queued before).
        std::vector<std::uint16_t> seq;
        for (std::size_t i = hello_frames; i < h.frames.size(); ++i) {
            if (!h.frames[i].fin) seq.push_back(h.frames[i].stream_id);
        }
        auto name_of = [&](std::uint16_t id) {
            return static_cast<char>('a' + (std::find(ids.begin(), ids.end(), id) - ids.begin()));
        };
        std::string sent;  // every frame that went, each writer a letter
        for (auto id : seq) sent += name_of(id);
        const auto first_other = sent.find_first_not_of('a');
        const auto last_first = sent.find_last_of('a');
        if (first_other == std::string::npos || first_other > last_first) {
            ADD_FAILURE() << "the first writer sent everything before the others sent anything: " << sent;
        } else {
            const std::string got = sent.substr(first_other, last_first - first_other + 1);
            // Round after round a, b, c, from b on, skipping a writer once its frames in `got` are used up.
            std::array<std::size_t, 3> left{};
            for (char w : got) ++left[static_cast<std::size_t>(w - 'a')];
            std::string want;
            std::size_t next = 1;
            while (want.size() < got.size()) {
                if (left[next] > 0) {
                    --left[next];
                    want += static_cast<char>('a' + next);
                }
                next = (next + 1) % 3;
            }
            EXPECT_EQ(got, want) << "the frames in the order they went: " << sent;
        }
        h.connector.reset();
        end_tasks(io);
    }
}

// Relays a link as a session does, with larger writes (a frame's worth), and tells its end.
asio::awaitable<void> relay_then_tell(MuxLink& l, tarn::io::RelayLimits limits,
                                      std::optional<tarn::io::RelayResult>& result, async::Notify& ended) {
    result = co_await tarn::test::relayed_link(l.lhs, l.rhs, kMaxStreamFrameDataLen, limits, std::chrono::seconds(30));
    ended.notify();
}

// A link whose uplink shares a slow connection with three streams that upload without end: its frames go
// one a round among theirs, and its last write waits for room in its queue longer than its limit (a
// second), while the connection moves all the time. That wait is on the connection, not on its server:
// neither the write limit nor the idle limit (running once the server's end came first) cuts it, and the
// server gets its upload whole. On a connection that moves nothing, the same wait is a stall, and the
// limit cuts the link. And a link whose request waits its turn the same way, with nothing after it, moves
// with the connection only until its request went: from then on it is idle, and its idle limit cuts it
// (as a finished link, its server having ended first) while its neighbours still move.
TEST(AmuxStream, AnUploadWaitingItsTurnIsCutOnlyWhenTheConnectionStops) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kLimit = std::chrono::seconds(1);
    constexpr auto kLong = std::chrono::hours(1);
    // More than the link's stream queues at once: its last write waits for room.
    constexpr std::size_t kUpload = 4 * kMaxStreamFrameDataLen;
    constexpr std::size_t kRequest = 3;
    enum class Want { Whole, Stalled, IdleAfterRequest };
    struct Case {
        const char* name;
        tarn::io::RelayLimits limits;
        bool server_ends_first;  // the downlink is done before the upload: the uplink's idle limit runs
        bool moving;             // the server reads 16 KiB every 100 ms; else nothing
        std::size_t upload;
        Want want;
    };
    const Case cases[] = {
        {"write limit, moving", {kLong, kLong, kLimit}, false, true, kUpload, Want::Whole},
        {"idle limit, moving", {kLimit, kLong}, true, true, kUpload, Want::Whole},
        {"write limit, held", {kLong, kLong, kLimit}, false, false, kUpload, Want::Stalled},
        {"idle limit, held", {kLimit, kLong}, true, false, kUpload, Want::Stalled},
        {"a request waits its turn, then the link is idle", {kLimit, kLong}, true, true, kRequest,
         Want::IdleAfterRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        HeldConnection h(io);
        MuxLink y = link_over(io, *h.connector);
        std::vector<AnyStream> busy;
        for (int i = 0; i < 3; ++i) busy.push_back(h.connector->new_stream());
        ASSERT_TRUE(y.rhs && busy[0] && busy[1] && busy[2]);

        std::optional<tarn::io::RelayResult> result;
        async::Notify ended(io.get_executor());
        async::spawn(io.get_executor(), relay_then_tell(y, c.limits, result, ended));
        // The link's first byte names its stream to the server.
        const auto id = run_coro(io, [&]() -> asio::awaitable<std::uint16_t> {
            co_await y.client->write_all(bytes_of("h"));
            co_await h.read_until([&] { return !h.frames.empty(); });
            if (c.server_ends_first) co_await h.server->write_all(fin_frame(h.frames[0].stream_id));
            co_return h.frames[0].stream_id;
        }());
        if (c.server_ends_first) {
            std::array<std::uint8_t, 1> end{};
            ASSERT_EQ(run_coro(io, y.client->read(end)), 0u);  // the downlink is done
        }
        std::array<FrameWriter, 3> writers{};
        for (std::size_t i = 0; i < 3; ++i) {
            async::spawn(io.get_executor(), write_frames(*busy[i], 1000000, writers[i]));
        }
        settle(io);  // their queues are full, and they wait for room
        const std::vector<std::uint8_t> upload(c.upload, 'y');
        run_coro(io, y.client->write_all(upload));

        auto wait_end = [&]() -> asio::awaitable<void> {
            if (!result) co_await ended.wait();
        };
        // The server reads 16 KiB every 100 ms, until `done()`.
        auto server = [&](auto done) -> asio::awaitable<void> {
            asio::steady_timer pace(io);
            while (!done()) {
                co_await h.read(16 * 1024);
                pace.expires_after(std::chrono::milliseconds(100));
                co_await pace.async_wait(asio::use_awaitable);
            }
        };
        auto bound = [&](std::chrono::seconds s) -> asio::awaitable<void> {
            asio::steady_timer t(io, s);
            co_await t.async_wait(asio::use_awaitable);
        };
        const auto all_read = [&] { return h.data_of(id) >= 1 + c.upload; };
        if (c.want == Want::Whole) {
            run_coro(io, [&]() -> asio::awaitable<void> { co_await (server(all_read) || wait_end()); }());
            if (result) {
                // A link that ended while its bytes went must have ended well, its bytes all sent.
                if (!result->has_value()) {
                    ADD_FAILURE() << "the link was cut: " << result->error().message();
                    h.connector.reset();
                    end_tasks(io);
                    continue;
                }
                run_coro(io, server(all_read));
            }
            EXPECT_EQ(h.data_of(id), 1 + c.upload);
        } else if (c.want == Want::Stalled) {
            run_coro(io, [&]() -> asio::awaitable<void> { co_await (wait_end() || bound(std::chrono::seconds(20))); }());
            ASSERT_TRUE(result.has_value()) << "a link waiting on a held connection was never cut";
            ASSERT_FALSE(result->has_value()) << "a link cut with its upload unsent ended well";
            EXPECT_EQ(result->error().kind(), IoErrorKind::TimedOut) << result->error().message();
        } else {
            // The server reads on, its pace unchanged, whatever the link does.
            run_coro(io, [&]() -> asio::awaitable<void> {
                co_await (server([] { return false; }) || wait_end() || bound(std::chrono::seconds(15)));
            }());
            EXPECT_TRUE(all_read()) << "the request did not reach the server";
            ASSERT_TRUE(result.has_value()) << "the idle link lived on for as long as its neighbours moved";
            ASSERT_TRUE(result->has_value()) << result->error().message();
            EXPECT_EQ(**result, (tarn::io::RelayTotals{1 + kRequest, 0}));
            EXPECT_FALSE(writers[0].done || writers[1].done || writers[2].done);
        }
        h.connector.reset();
        end_tasks(io);
    }
}

struct EndCase {
    const char* name;
    ServerOptions server;
    std::string logged;  // the debug line of the receiving side
};

class AmuxConnectionEnd : public ::testing::TestWithParam<EndCase> {};

// The server closes the connection, or sends a frame type that does not exist: every stream reads what
// came before and then "broken pipe"; the connector gives no more streams and is done.
TEST_P(AmuxConnectionEnd, StreamsReadBrokenPipe) {
    auto& log = tarn::test::LogCapture::get();
    const auto mark = log.mark();
    Rig rig(GetParam().server);
    auto a = rig.connector->new_stream();
    auto b = rig.connector->new_stream();
    ASSERT_TRUE(a && b);
    const auto got = run_coro(rig.io, [&]() -> asio::awaitable<std::vector<ReadAll>> {
        co_await a->write_all(bytes_of("one"));
        std::vector<ReadAll> out;
        out.push_back(co_await read_all(*a));
        out.push_back(co_await read_all(*b));
        co_return out;
    }());
    for (const auto& r : got) {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), "broken pipe");
        EXPECT_EQ(r.error->kind(), IoErrorKind::Interrupted);
    }
    EXPECT_FALSE(rig.connector->done());
    EXPECT_FALSE(rig.connector->new_stream());
    EXPECT_TRUE(rig.connector->done());
    if (log.active()) {
        EXPECT_TRUE(tarn::test::contains(log.text_since(mark), "receiving frame failed: " + GetParam().logged))
            << log.text_since(mark);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AmuxConnectionEnd,
                         ::testing::Values(EndCase{"close",
                                                   [] {
                                                       ServerOptions o;
                                                       o.close_after_frames = 1;
                                                       return o;
                                                   }(),
                                                   "broken pipe"},
                                           EndCase{"bad_type",
                                                   [] {
                                                       ServerOptions o;
                                                       o.bad_frame_type = 5;
                                                       return o;
                                                   }(),
                                                   "unknown frame type 5"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AmuxConnector, DroppingItClosesTheConnectionUnderLiveStreams) {
    Rig rig;
    auto s = rig.connector->new_stream();
    ASSERT_TRUE(s);
    EXPECT_EQ(run_coro(rig.io, round_trip(*s, "up")), "up");
    rig.connector.reset();
    rig.settle();
    EXPECT_TRUE(rig.server_end->dropped);
    const auto r = run_coro(rig.io, read_all(*s));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "broken pipe");
    const auto w = run_coro(rig.io, write_error(*s, "x"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->message(), "broken pipe");
}

// The limits: how many streams a connection gives in its life and at once.
TEST(AmuxConnector, Limits) {
    {
        SCOPED_TRACE("max_accepts 2, concurrency 8");
        Rig rig({}, 2, 8);
        auto a = rig.connector->new_stream();
        auto b = rig.connector->new_stream();
        ASSERT_TRUE(a && b);
        EXPECT_FALSE(rig.connector->new_stream());
        EXPECT_FALSE(rig.connector->done());
        EXPECT_EQ(rig.connector->accepted(), 2u);
        // Both directions of a end (our Fin and the server's answer): the map still holds b.
        run_coro(rig.io, [&]() -> asio::awaitable<void> {
            co_await a->shutdown();
            co_await read_all(*a);
        }());
        EXPECT_FALSE(rig.connector->new_stream());
        EXPECT_FALSE(rig.connector->done());
        // b leaves the map too while a is still alive: the connector is used up.
        run_coro(rig.io, [&]() -> asio::awaitable<void> {
            co_await b->shutdown();
            co_await read_all(*b);
        }());
        EXPECT_FALSE(rig.connector->new_stream());
        EXPECT_TRUE(rig.connector->done());
    }
    {
        SCOPED_TRACE("all given streams dropped: none, done untouched");
        Rig rig({}, 1, 8);
        auto a = rig.connector->new_stream();
        ASSERT_TRUE(a);
        a.reset();
        EXPECT_TRUE(rig.connector->all_streams_dropped());
        EXPECT_FALSE(rig.connector->new_stream());
        EXPECT_FALSE(rig.connector->done());
    }
    {
        SCOPED_TRACE("concurrency 1");
        Rig rig({}, 8, 1);
        auto a = rig.connector->new_stream();
        ASSERT_TRUE(a);
        EXPECT_FALSE(rig.connector->new_stream());
        a.reset();  // leaves the map at once
        EXPECT_TRUE(rig.connector->new_stream());
    }
    {
        SCOPED_TRACE("max_accepts 0");
        Rig rig({}, 0, 8);
        EXPECT_FALSE(rig.connector->new_stream());
        EXPECT_EQ(rig.connector->accepted(), 0u);
    }
}

// A connection whose server stops reading: once a write has waited past the stall limit the connector
// gives no new stream (its streams go on); a server that reads keeps it open for more, however long the
// writes before waited for it.
TEST(AmuxConnector, AConnectionWhoseWritesStallTakesNoNewStreams) {
    ConnectorOptions options;
    options.write_stall_limit = std::chrono::milliseconds(50);
    for (const bool server_reads : {true, false}) {
        SCOPED_TRACE(server_reads ? "the server reads" : "the server stopped reading");
        asio::io_context io;
        tarn::test::MemoryStreamOptions client_end;
        client_end.capacity = 64 * 1024;  // what the path holds when nobody reads
        auto pair = tarn::test::memory_stream_pair(io.get_executor(), client_end);
        const auto path = pair.probe_a;
        auto journal = std::make_shared<Journal>();
        Connector connector(io.get_executor(), std::move(pair.a), 64, 64, options);
        if (server_reads) {
            async::spawn(io.get_executor(), tarn::test::amux::serve_connection(std::move(pair.b), {}, journal));
        }
        auto s = connector.new_stream();
        ASSERT_TRUE(s);
        // The session uploads 1 MiB while nothing is read back.
        constexpr std::size_t kUpload = 1024 * 1024;
        async::spawn(io.get_executor(), [](ProxyStream& up) -> asio::awaitable<void> {
            const std::vector<std::uint8_t> data(kUpload, 'u');
            co_await up.write_all(data);
        }(*s));
        if (server_reads) {
            // Once the server has every byte, no write of the connection waits.
            ASSERT_TRUE(tarn::test::run_until(io, [&] {
                std::size_t got = 0;
                for (const auto& f : journal->frames()) got += f.length;
                return got == kUpload;
            }));
            io.poll();  // the writer's last step after the server took its bytes
        } else {
            // Once the path is full, the connection's write waits; then the limit passes.
            ASSERT_TRUE(tarn::test::run_until(io, [&] { return path->bytes_written == client_end.capacity; }));
            run_coro(io, [&]() -> asio::awaitable<void> {
                asio::steady_timer t(io, options.write_stall_limit);
                co_await t.async_wait(asio::use_awaitable);
            }());
        }
        auto next = connector.new_stream();
        EXPECT_EQ(static_cast<bool>(next), server_reads);
        EXPECT_EQ(connector.stalled(), !server_reads);
        EXPECT_FALSE(connector.done());
        end_tasks(io);
    }
}

// A connection to a server that reads slowly but steadily (16 KiB every 30 ms, where one batch of writes
// carries up to 512 KiB) moves all the time: however long one write of it takes, it is never taken for
// a stalled one, and sessions keep coming onto it. What moves is read at its socket.
TEST(AmuxConnector, AConnectionThatMovesSlowlyIsNoStalledOne) {
    ConnectorOptions options;
    options.write_stall_limit = std::chrono::milliseconds(200);
    constexpr std::size_t kTotal = 1280 * 1024;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        asio::io_context io;
        // Our socket holds 512 KiB, the server's 32 KiB: each of its reads opens its window at once.
        auto [c, s] = tarn::test::connected_tcp_pair(io, {256 * 1024, 16 * 1024});
        Connector connector(io.get_executor(), io::make_tcp_stream(std::move(c)), 100000, 100000, options);
        auto server = io::make_tcp_stream(std::move(s));
        auto up = connector.new_stream();
        ASSERT_TRUE(up);
        async::spawn(io.get_executor(), [](ProxyStream& stream) -> asio::awaitable<void> {
            const std::vector<std::uint8_t> data(kTotal, 'u');
            co_await stream.write_all(data);
        }(*up));
        // After every read of the server, a session asks for a stream (dropped at once: it never sends).
        bool stalled = false;
        tarn::test::SteadyReader reader;
        reader.on_read = [&] {
            if (!connector.new_stream() && connector.stalled()) stalled = true;
        };
        run_coro(io, tarn::test::read_steadily(*server, reader, kTotal, 16 * 1024, std::chrono::milliseconds(30)));
        end_tasks(io);
        if (stalled && reader.most_late >= options.write_stall_limit / 2 && attempt < 3) {
            continue;  // the machine held the server back: it did stop reading for a while
        }
        EXPECT_FALSE(stalled) << "the server's timers fired "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(reader.most_late).count()
                              << " ms late at most";
        EXPECT_GE(reader.got, kTotal);
        break;
    }
}

// A connection's task destroyed while it is suspended (its context destroyed under it, before the stop
// it was sent could run) destroys the connection's stream with it: a stream of the connection that
// outlives both reads no progress from it any more, instead of from a stream that is gone.
TEST(AmuxConnector, ATaskDestroyedWhileSuspendedLeavesNoCarrier) {
    ConnectorOptions options;
    options.write_stall_limit = std::chrono::steady_clock::duration::zero();  // stalled: a write waits
    AnyStream up;
    {
        asio::io_context io;
        auto [c, s] = tarn::test::connected_tcp_pair(io, {16 * 1024, 16 * 1024});
        auto connector =
            std::make_unique<Connector>(io.get_executor(), io::make_tcp_stream(std::move(c)), 100000, 100000, options);
        up = connector->new_stream();
        ASSERT_TRUE(up);
        // All of it fits the connection's queue, and more than the sockets hold: the session's write
        // returns, and the connection's own write waits for the server, which never reads.
        const std::vector<std::uint8_t> data(128 * 1024, 'u');
        run_coro(io, up->write_all(data));
        // A session asks for a stream (dropped at once) until the connector refuses it for the wait.
        ASSERT_TRUE(tarn::test::run_until(io, [&] { return !connector->new_stream() && connector->stalled(); }));
        EXPECT_TRUE(up->write_progress().has_value());
        connector.reset();  // the task's stop is queued, and never runs
    }
    EXPECT_FALSE(up->write_progress().has_value());
}

// ---- the stream part -----------------------------------------------------------------------------

// An amux outbound towards the test server on loopback.
AmuxTcpHandler handler_for(std::uint16_t port, std::size_t max_accepts, std::size_t concurrency,
                           std::vector<AnyOutboundHandler> actors = {}) {
    return AmuxTcpHandler("127.0.0.1", port, std::move(actors), max_accepts, concurrency, app::DnsClient::make({}));
}

TEST(AmuxOutbound, LimitsOfZeroTakeTheDefaults) {
    struct Case {
        std::size_t max_accepts, concurrency, want_max, want_con;
    };
    for (const auto& c : {Case{0, 0, 8, 2}, Case{3, 0, 3, 2}, Case{0, 5, 8, 5}, Case{1, 1, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.max_accepts) + "/" + std::to_string(c.concurrency));
        auto h = handler_for(1, c.max_accepts, c.concurrency);
        EXPECT_EQ(h.max_accepts(), c.want_max);
        EXPECT_EQ(h.concurrency(), c.want_con);
        EXPECT_EQ(h.connect_addr(), std::nullopt);
        EXPECT_TRUE(h.dials_own_connection());
    }
}

TEST(AmuxOutbound, FourSessionsWithThreePerConnectionUseTwo) {
    asio::io_context io;
    tarn::test::amux::Server server(io, {});
    auto h = handler_for(server.port(), 3, 8);
    std::vector<AnyStream> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(run_coro(io, h.handle(Session(), nullptr)));
        EXPECT_EQ(run_coro(io, round_trip(*streams.back(), "s" + std::to_string(i))), "s" + std::to_string(i));
    }
    EXPECT_EQ(server.journal()->connections(), 2u);
    EXPECT_EQ(server.journal()->streams(1).size(), 3u);
    EXPECT_EQ(server.journal()->streams(2).size(), 1u);
    EXPECT_EQ(h.connector_count(), 2u);

    // A session that asks for a new connection gets one although the second has room.
    Session fresh;
    fresh.new_connection = true;
    auto s = run_coro(io, h.handle(fresh, nullptr));
    EXPECT_EQ(run_coro(io, round_trip(*s, "new")), "new");
    EXPECT_EQ(server.journal()->connections(), 3u);
    EXPECT_EQ(h.connector_count(), 3u);
    end_tasks(io);
}

TEST(AmuxOutbound, AConnectionTheServerClosedIsReplaced) {
    asio::io_context io;
    ServerOptions opts;
    opts.close_after_frames = 1;
    tarn::test::amux::Server server(io, opts);
    auto h = handler_for(server.port(), 8, 8);
    auto a = run_coro(io, h.handle(Session(), nullptr));
    const auto r = run_coro(io, [&]() -> asio::awaitable<ReadAll> {
        co_await a->write_all(bytes_of("x"));
        co_return co_await read_all(*a);
    }());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "broken pipe");
    // The next session finds the first connection done and dials a second one.
    auto b = run_coro(io, h.handle(Session(), nullptr));
    ASSERT_TRUE(b);
    const auto rb = run_coro(io, [&]() -> asio::awaitable<ReadAll> {
        co_await b->write_all(bytes_of("y"));
        co_return co_await read_all(*b);
    }());
    EXPECT_TRUE(rb.error);  // that one is closed after its first frame too
    EXPECT_EQ(server.journal()->connections(), 2u);
    end_tasks(io);
}

// A server that accepts and then stops reading: the session's upload fills the path and its write waits;
// the next session is not put on that connection but on a new one.
TEST(AmuxOutbound, ASessionAfterAStalledWriteGetsANewConnection) {
    asio::io_context io;
    auto acceptor = tarn::test::loopback_acceptor(io);
    std::vector<asio::ip::tcp::socket> accepted;  // held open, never read
    std::function<void()> accept_next = [&] {
        acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            accepted.push_back(std::move(s));
            accept_next();
        });
    };
    accept_next();
    ConnectorOptions options;
    options.write_stall_limit = std::chrono::milliseconds(100);
    AmuxTcpHandler h("127.0.0.1", acceptor.local_endpoint().port(), {}, 8, 8, app::DnsClient::make({}), options);

    auto first = run_coro(io, h.handle(Session(), nullptr));
    ASSERT_TRUE(first);
    async::spawn(io.get_executor(), [](ProxyStream& up) -> asio::awaitable<void> {
        const std::vector<std::uint8_t> chunk(1024 * 1024, 'u');
        for (;;) co_await up.write_all(chunk);  // until the path is full, then waits for ever
    }(*first));
    // Long enough for the socket buffers to fill and the stall limit to pass several times.
    run_coro(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::seconds(2));
        co_await t.async_wait(asio::use_awaitable);
    }());
    ASSERT_EQ(accepted.size(), 1u);
    auto second = run_coro(io, h.handle(Session(), nullptr));
    ASSERT_TRUE(second);
    EXPECT_TRUE(tarn::test::run_until(io, [&] { return accepted.size() == 2; }))
        << "the second session was put on the stalled connection";
    EXPECT_EQ(h.connector_count(), 2u);
    acceptor.close();
    end_tasks(io);
}

TEST(AmuxOutbound, FailuresAddNothingToThePool) {
    asio::io_context io;
    tarn::test::amux::Server server(io, {});
    struct Case {
        const char* name;
        std::string address;
        std::uint16_t port;
        std::string error;
    };
    // A port nothing listens on: the acceptor of a closed server.
    std::uint16_t dead = 0;
    {
        auto a = tarn::test::loopback_acceptor(io);
        dead = a.local_endpoint().port();
    }
    const Case cases[] = {
        {"dial refused", "127.0.0.1", dead, "all attempts failed"},
        {"server name too long", std::string(300, 'a'), server.port(), "domain too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AmuxTcpHandler h(c.address, c.port, {}, 8, 8, app::DnsClient::make({}));
        std::string error;
        try {
            run_coro(io, h.handle(Session(), nullptr));
        } catch (const IoError& e) {
            error = e.message();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(h.connector_count(), 0u);
    }
    end_tasks(io);
}

// Sessions on the threads of a pool, many at once over few connections: each gets its own bytes back.
TEST(AmuxOutbound, ManySessionsOnWorkerThreads) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    tarn::test::amux::Server server(io, {});
    auto h = handler_for(server.port(), 6, 3);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&io] { io.run(); });

    constexpr int kSessions = 24;
    constexpr std::size_t kEach = 256 * 1024;
    std::mutex lock;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::string> failures;
    for (int i = 0; i < kSessions; ++i) {
        asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                std::string failure;
                try {
                    auto s = co_await h.handle(Session(), nullptr);
                    auto r = co_await tarn::test::echo_transfer(*s, kEach);
                    if (r.received != kEach || r.received_sha256 != r.sent_sha256) failure = "echo differs";
                } catch (const IoError& e) {
                    failure = e.message();
                }
                std::lock_guard g(lock);
                if (!failure.empty()) failures.push_back(failure);
                ++finished;
                cv.notify_all();
            },
            asio::detached);
    }
    {
        std::unique_lock g(lock);
        cv.wait_for(g, std::chrono::seconds(60), [&] { return finished == kSessions; });
    }
    std::promise<void> ended;
    asio::co_spawn(io, async::end_all_tasks(io.get_executor(), std::chrono::seconds(10)),
                   [&](std::exception_ptr, std::size_t) { ended.set_value(); });
    ended.get_future().wait_for(std::chrono::seconds(20));
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();
    EXPECT_EQ(finished, kSessions);
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Six streams a connection at most: at least four connections.
    EXPECT_GE(server.journal()->connections(), 4u);
}

// Through the layers of a connection (TLS, WebSocket, or WebSocket inside TLS) to a server behind which
// each stream is forwarded to an echo backend: several sessions at once, megabytes each, compared by
// hash, all on one connection.
struct LayerCase {
    const char* name;
    bool tls;
    bool ws;
};

class AmuxLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(AmuxLayers, ForwardedSessionsCarryTheirBytes) {
    const auto& layers = GetParam();
    if (!tarn::test::have_openssl()) TARN_SKIP_MISSING("openssl is not installed");
    tarn::test::TestPki pki;
    asio::io_context io;
    auto backend = tarn::test::loopback_acceptor(io);
    asio::co_spawn(io, tarn::test::echo_server(backend), asio::detached);
    ServerOptions opts;
    opts.forward.emplace("127.0.0.1", backend.local_endpoint().port());
    std::vector<AnyOutboundHandler> actors;
    if (layers.tls) {
        opts.tls_chain = pki.file("chain.pem");
        opts.tls_key = pki.file("server.key");
        auto tls = tls::TlsTcpHandler::create("localhost", {}, pki.file("ca.pem"));
        ASSERT_TRUE(tls) << tls.error().message();
        actors.push_back(OutboundHandler::create("t", std::move(*tls), nullptr, TermColor::Named::Magenta));
    }
    if (layers.ws) {
        opts.ws_path = "/mux";
        actors.push_back(OutboundHandler::create(
            "w", std::make_unique<ws::WsTcpHandler>("mux", std::map<std::string, std::string>{}), nullptr,
            TermColor::Named::Magenta));
    }
    tarn::test::amux::Server server(io, opts);
    auto h = handler_for(server.port(), 8, 8, actors);

    constexpr std::size_t kEach = 3 * 1024 * 1024;
    const auto results = run_coro(
        io,
        [&]() -> asio::awaitable<std::vector<tarn::test::EchoTransfer>> {
            using namespace asio::experimental::awaitable_operators;
            auto s1 = co_await h.handle(Session(), nullptr);
            auto s2 = co_await h.handle(Session(), nullptr);
            auto s3 = co_await h.handle(Session(), nullptr);
            auto all = co_await (tarn::test::echo_transfer(*s1, kEach) && tarn::test::echo_transfer(*s2, kEach) &&
                                 tarn::test::echo_transfer(*s3, kEach));
            std::vector<tarn::test::EchoTransfer> out;
            out.push_back(std::get<0>(all));
            out.push_back(std::get<1>(all));
            out.push_back(std::get<2>(all));
            co_return out;
        }(),
        std::chrono::seconds(120));
    for (const auto& r : results) {
        EXPECT_EQ(r.received, kEach);
        EXPECT_EQ(r.received_sha256, r.sent_sha256);
    }
    EXPECT_EQ(server.journal()->connections(), 1u);
    EXPECT_EQ(server.journal()->streams(1).size(), 3u);
    end_tasks(io);
}

INSTANTIATE_TEST_SUITE_P(Cases, AmuxLayers,
                         ::testing::Values(LayerCase{"tls", true, false}, LayerCase{"ws", false, true},
                                           LayerCase{"tls_ws", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An actor that fails (a TLS handshake with a server that speaks no TLS) fails the session; nothing joins
// the pool.
TEST(AmuxOutbound, AFailingActorFailsTheSession) {
    if (!tarn::test::have_openssl()) TARN_SKIP_MISSING("openssl is not installed");
    tarn::test::TestPki pki;
    asio::io_context io;
    tarn::test::amux::Server plain(io, {});
    auto tls = tls::TlsTcpHandler::create("localhost", {}, pki.file("ca.pem"));
    ASSERT_TRUE(tls);
    auto h = handler_for(plain.port(), 8, 8,
                         {OutboundHandler::create("t", std::move(*tls), nullptr, TermColor::Named::Magenta)});
    EXPECT_THROW(run_coro(io, h.handle(Session(), nullptr)), IoError);
    EXPECT_EQ(h.connector_count(), 0u);
    end_tasks(io);
}

}  // namespace
}  // namespace tarn::proxy::amux
