// The stream contract across the wrappers over a transport: each query a wrapper does not answer
// itself reaches the stream under it, whatever the wrapper does with the bytes. A wrapper that missed
// one (the WebSocket stream once missed waits_delivery() and wait_delivery()) leaves its caller with
// ProxyStream's answer for a stream with nothing under it: a relay over it never heard of its peer.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/stat_manager/counting.hpp"
#include "common/io/held_header.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/sniff/sniffing_stream.hpp"
#include "proxy/shadowsocks/shadow/keys.hpp"
#include "proxy/shadowsocks/shadow/stream.hpp"
#include "proxy/vless/tcp.hpp"
#include "proxy/vmess/body.hpp"
#include "proxy/vmess/stream.hpp"
#include "proxy/ws/stream.hpp"
#include "session/session.hpp"
#include "support/query_probe.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using test::bytes_of;
using test::ProbeAnswers;
using test::Query;

// Builds a wrapper over the probe and brings it to the state a case looks at.
using MakeWrapper = std::function<asio::awaitable<AnyStream>(AnyStream probe, asio::any_io_executor ex)>;

struct Case {
    const char* name;
    MakeWrapper make;
    std::vector<std::uint8_t> incoming;  // what the probe hands to reads
    // What the wrapper answers itself in that state; every other query must reach the probe.
    bool passes_plain;    // it passes bytes unchanged: plain_tcp() and the notes reach the probe; else
                          // plain_tcp() is null
    bool holds_readable;  // a read would not wait: read_ready() is true and wait_readable() returns,
                          // without the probe
    bool cannot_wait;     // waits_readable() is false, without the probe
};

asio::awaitable<AnyStream> vmess_over(AnyStream probe) {
    const proxy::vmess::Block16 key{1, 2, 3};
    const proxy::vmess::Block16 iv{4, 5, 6};
    using Mode = crypto::AeadCipher::Mode;
    auto seal = proxy::vmess::BodyCipher::make("aes-128-gcm", key, iv, Mode::Seal);
    auto open = proxy::vmess::BodyCipher::make("aes-128-gcm", key, iv, Mode::Open);
    if (!seal || !open) throw std::runtime_error("no vmess body cipher");
    co_return std::make_unique<proxy::vmess::VmessStream>(std::move(probe),
                                                          proxy::vmess::ChunkSealer(std::move(*seal), iv),
                                                          proxy::vmess::ChunkOpener(std::move(*open), iv));
}

// A VLESS stream as the outbound makes it (its request header held for the first payload), after
// `payload` was written and, when `read`, after a read took the server's response header.
asio::awaitable<AnyStream> vless_over(AnyStream probe, bool read) {
    const proxy::vless::VlessTcpHandler handler("127.0.0.1", "0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c", nullptr, 1);
    Session sess;
    sess.destination = *SocksAddr::try_from("127.0.0.1", 9);
    auto s = co_await handler.handle(sess, std::move(probe));
    co_await s->write_all(bytes_of("payload"));
    if (read) {
        std::vector<std::uint8_t> buf(16);
        (void)co_await s->read(buf);
    }
    co_return s;
}

// (The TLS stream is left out: it exists only after a real handshake. Its delivery reaching the socket
// is shown by the relay's tests over TLS.)
std::vector<Case> cases() {
    return {
        {"counting",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> {
             co_return std::make_unique<app::CountingStream>(std::move(p), std::make_shared<app::CounterCells>());
         },
         {},
         true,
         false,
         false},
        {"sniffing, nothing sniffed",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> {
             co_return std::make_unique<sniff::SniffingStream>(std::move(p));
         },
         {},
         true,
         false,
         false},
        {"sniffing, holding the sniffed bytes",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> {
             auto s = std::make_unique<sniff::SniffingStream>(std::move(p));
             (void)co_await s->sniff_tls();
             co_return s;
         },
         bytes_of("not a tls record"), false, true, false},
        {"held header, the header held",
         [](AnyStream p, asio::any_io_executor ex) -> asio::awaitable<AnyStream> {
             auto s = hold_header(std::move(p), ex);
             co_await s->write_all(bytes_of("header"));
             co_return s;
         },
         {},
         false,
         true,
         true},
        {"held header, the header sent",
         [](AnyStream p, asio::any_io_executor ex) -> asio::awaitable<AnyStream> {
             auto s = hold_header(std::move(p), ex);
             co_await s->write_all(bytes_of("header"));
             co_await s->write_all(bytes_of("payload"));
             co_return s;
         },
         {},
         true,
         false,
         false},
        {"websocket",
         [](AnyStream p, asio::any_io_executor ex) -> asio::awaitable<AnyStream> {
             co_return proxy::ws::make_ws_stream(std::move(p), {}, ex);
         },
         {},
         false,
         false,
         false},
        {"shadowsocks",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> {
             auto key = proxy::shadowsocks::CipherKey::make("aes-128-gcm", "secret");
             if (!key) throw std::runtime_error(key.error());
             co_return std::make_unique<proxy::shadowsocks::ShadowsocksStream>(std::move(p), *key);
         },
         {},
         false,
         false,
         false},
        {"vmess",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> { return vmess_over(std::move(p)); },
         {},
         false,
         false,
         false},
        {"vless, the response header not read yet",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> {
             return vless_over(std::move(p), false);
         },
         {},
         false,
         true,
         true},
        {"vless, the response header read",
         [](AnyStream p, asio::any_io_executor) -> asio::awaitable<AnyStream> {
             return vless_over(std::move(p), true);
         },
         {0, 0},
         false,
         false,
         false},
    };
}

// Every query of the contract, asked of each wrapper over a probe with answers of its own: each one
// the wrapper does not answer itself reaches the probe, and the probe's answer comes back unchanged.
TEST(StreamWrappers, PassEveryQueryTheyDoNotAnswerToTheStreamUnder) {
    asio::io_context io;
    TcpStream plain(asio::ip::tcp::socket{io});  // what the probe gives for its socket
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<test::ProbeLog>();
        auto s = test::run_coro(io, c.make(test::probe_alone(log, c.incoming, &plain), io.get_executor()));
        log->counts = {};
        // Whether asking `ask` reached the probe with query `q`.
        const auto reaches = [&](Query q, const std::function<void()>& ask) {
            const std::size_t before = (*log)[q];
            ask();
            return (*log)[q] > before;
        };
        const auto awaited = [&](asio::awaitable<void> (ProxyStream::*op)()) {
            return [&s, &io, op] { test::run_coro(io, ((*s).*op)()); };
        };

        std::optional<std::uint64_t> progress, mark;
        EXPECT_TRUE(reaches(Query::WriteProgress, [&] { progress = s->write_progress(); }));
        EXPECT_EQ(progress, ProbeAnswers::kProgress);
        EXPECT_TRUE(reaches(Query::WriteMark, [&] { mark = s->write_mark(); }));
        EXPECT_EQ(mark, ProbeAnswers::kMark);
        std::expected<bool, IoError> taken = true;
        EXPECT_TRUE(reaches(Query::Delivered, [&] { taken = s->delivered(ProbeAnswers::kMark); }));
        EXPECT_TRUE(taken.has_value());
        EXPECT_EQ(taken.value_or(true), ProbeAnswers::kDelivered);
        bool waits = false;
        EXPECT_TRUE(reaches(Query::WaitsDelivery, [&] { waits = s->waits_delivery(); }));
        EXPECT_EQ(waits, ProbeAnswers::kWaitsDelivery);
        EXPECT_TRUE(reaches(Query::WaitDelivery, awaited(&ProxyStream::wait_delivery)));

        const bool asks_waits = reaches(Query::WaitsReadable, [&] { waits = s->waits_readable(); });
        EXPECT_EQ(asks_waits, !c.cannot_wait);
        EXPECT_EQ(waits, c.cannot_wait ? false : ProbeAnswers::kWaitsReadable);
        bool ready = false;
        const bool asks_ready = reaches(Query::ReadReady, [&] { ready = s->read_ready(); });
        EXPECT_EQ(asks_ready, !c.holds_readable);
        EXPECT_EQ(ready, c.holds_readable ? true : ProbeAnswers::kReadReady);
        EXPECT_EQ(reaches(Query::WaitReadable, awaited(&ProxyStream::wait_readable)), !c.holds_readable);

        EXPECT_EQ(s->plain_tcp(), c.passes_plain ? &plain : nullptr);
        if (c.passes_plain) {
            EXPECT_TRUE(reaches(Query::NotePlainRead, [&] { s->note_plain_read(5); }));
            EXPECT_TRUE(reaches(Query::NotePlainWritten, [&] { s->note_plain_written(6); }));
            EXPECT_TRUE(reaches(Query::NotePlainShutdown, [&] { s->note_plain_shutdown(); }));
        }

        EXPECT_TRUE(reaches(Query::Flush, awaited(&ProxyStream::flush)));
        EXPECT_TRUE(reaches(Query::Abort, awaited(&ProxyStream::abort)));  // last: then it is only fit to go
    }
}

}  // namespace
}  // namespace tarn::io
