/*
 * Tests read_request, the server side of the SOCKS5 greeting and request, over an in-memory stream
 * pair driven by one io_context. run_handshake writes the client's bytes, may close the client
 * side, runs read_request on the server end, and then collects every byte the server wrote back.
 * After a successful request on a closed stream, it also collects the bytes the handshake left
 * unread. The table test pairs each input with the expected reply and the parsed destination text
 * or error message, and runs each case with whole reads and with one byte per read. Further tests
 * cover UDP ASSOCIATE, bytes that follow the request, and write_connect_reply's encoding.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "proxy/socks/inbound/tcp.hpp"
#include "support/memory_stream.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy::socks::inbound {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::run_coro;

// The client writes `sent` (then closes its side when `close`), the server runs read_request; the
// outcome and every byte the server wrote back.
struct Outcome {
    // Set when read_request returns; error is set instead when it throws an IoError.
    std::optional<Request> request;
    std::optional<IoError> error;
    Bytes replied;
    Bytes left;  // bytes the client sent that the handshake left in the stream
};

// server_opts go to the stream read_request reads, so a small read_chunk makes every field arrive
// in pieces.
Outcome run_handshake(const Bytes& sent, bool close, test::MemoryStreamOptions server_opts = {}) {
    asio::io_context io;
    auto pair = test::memory_stream_pair(io.get_executor(), {}, server_opts);
    Outcome out;
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await pair.a->write_all(sent);
        // With the client side closed, a truncated input ends in an "early eof" error instead of
        // leaving read_request waiting for bytes that never come.
        if (close) co_await pair.a->shutdown();
        try {
            out.request = co_await read_request(*pair.b);
        } catch (const IoError& e) {
            out.error = e;
        }
        // What the server wrote: end its side so the client reads to the end.
        co_await pair.b->shutdown();
        Bytes buf(512);
        for (;;) {
            std::size_t n = co_await pair.a->read(buf);
            if (n == 0) break;
            out.replied.insert(out.replied.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Only after success and a closed client side: the earlier client shutdown is what makes
        // this read reach 0 once the leftover bytes are drained.
        if (out.request && close) {
            for (;;) {
                std::size_t n = co_await pair.b->read(buf);
                if (n == 0) break;
                out.left.insert(out.left.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
    }());
    return out;
}

// Takes a by value so it can append to it and return it; used to put a greeting in front of a
// request.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Version 5 offering one method, 0 (no authentication); kAccept is the server choosing method 0.
const Bytes kGreeting{0x05, 0x01, 0x00};
const Bytes kAccept{0x05, 0x00};

TEST(SocksHandshake, GreetingsAndRequests) {
    struct Case {
        const char* name;
        Bytes sent;
        Bytes replied;
        const char* destination_or_error;
    };
    // replied is the server's whole output: {0x05, 0xFF} when no offered method is usable, nothing
    // when the greeting is rejected or cut, and kAccept once the greeting passes, even if the
    // request then fails.
    const Case cases[] = {
        {"no auth after user/password",
         cat({0x05, 0x02, 0x02, 0x00}, {0x05, 0x01, 0x00, 0x03, 3, 'a', 'b', 'c', 0, 80}), kAccept, "abc:80"},
        {"ipv4", cat(kGreeting, {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90}), kAccept, "127.0.0.1:8080"},
        {"only user/password", {0x05, 0x01, 0x02}, {0x05, 0xFF}, "unsupported socks5 authentication methods"},
        {"socks4 greeting", {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0}, {}, "unknown socks version 4"},
        {"no methods", {0x05, 0x00}, {}, "no socks5 authentication method specified"},
        {"bind", cat(kGreeting, {0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), kAccept, "unsupported socks5 cmd 2"},
        {"request version", cat(kGreeting, {0x04, 0x01, 0x00}), kAccept, "unknown socks version 4"},
        {"reserved", cat(kGreeting, {0x05, 0x01, 0x02}), kAccept, "non-zero socks5 reserved field"},
        {"address type", cat(kGreeting, {0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80}), kAccept, "invalid address type"},
        {"domain not utf-8", cat(kGreeting, {0x05, 0x01, 0x00, 0x03, 2, 0xFF, 0xFE, 0, 80}), kAccept, "invalid domain"},
        {"domain holding a NUL", cat(kGreeting, {0x05, 0x01, 0x00, 0x03, 3, 'a', 0, 'b', 0, 80}), kAccept,
         "invalid domain: NUL byte in name"},
        {"closed in the greeting", {0x05, 0x02, 0x00}, {}, "early eof"},
        {"closed in the request", cat(kGreeting, {0x05, 0x01, 0x00, 0x01, 127}), kAccept, "early eof"},
        {"closed before the request", kGreeting, kAccept, "early eof"},
    };
    for (const auto& c : cases) {
        // 0 keeps the stream's default reads; 1 hands over one byte per read, so every multi-byte
        // field must gather several reads.
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (chunk ? " (one byte per read)" : ""));
            test::MemoryStreamOptions opts;
            opts.read_chunk = chunk;
            auto out = run_handshake(c.sent, true, opts);
            EXPECT_EQ(out.replied, c.replied);
            // E.g. length 3 with "abc" and port bytes 0, 80 give "abc:80"; port bytes 0x1F, 0x90
            // give 8080.
            if (out.request) {
                EXPECT_EQ(out.request->destination.to_string(), c.destination_or_error);
                EXPECT_FALSE(out.error);
            } else {
                ASSERT_TRUE(out.error);
                EXPECT_EQ(out.error->message(), c.destination_or_error);
            }
        }
    }
}

TEST(SocksHandshake, UdpAssociateIsReadAsSuch) {
    auto out = run_handshake(cat(kGreeting, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), true);
    ASSERT_TRUE(out.request);
    EXPECT_EQ(out.request->command, Command::UdpAssociate);
}

// Greeting and request are 3 + 8 = 11 bytes. With 3-byte reads, the read at offset 9 also holds
// the payload's first byte, and read_request must still leave that byte in the stream.
TEST(SocksHandshake, BytesAfterTheRequestStayInTheStream) {
    const Bytes payload{'G', 'E', 'T', ' ', '/', '\r', '\n'};
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(chunk);
        test::MemoryStreamOptions opts;
        opts.read_chunk = chunk;
        auto out = run_handshake(cat(cat(kGreeting, {0x05, 0x01, 0x00, 0x03, 1, 'x', 0, 80}), payload), true, opts);
        ASSERT_TRUE(out.request);
        EXPECT_EQ(out.left, payload);
    }
}

TEST(SocksHandshake, ConnectReplyCarriesTheBindAddress) {
    asio::io_context io;
    auto pair = test::memory_stream_pair(io.get_executor());
    auto got = run_coro(io, [&]() -> asio::awaitable<Bytes> {
        co_await write_connect_reply(*pair.b, SocketAddr(boost::asio::ip::make_address("0.0.0.0"), 0));
        Bytes buf(64);
        std::size_t n = co_await pair.a->read(buf);
        buf.resize(n);
        co_return buf;
    }());
    EXPECT_EQ(got, (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tarn::proxy::socks::inbound
