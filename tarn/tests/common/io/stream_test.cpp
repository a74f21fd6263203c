#include "common/io/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "common/io/socks_addr_io.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "support/memory_stream.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace tarn::io {
namespace {

using test::run_coro;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

asio::awaitable<std::vector<std::uint8_t>> read_to_end(ProxyStream& s) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    for (;;) {
        std::size_t n = co_await s.read(MutableBytes(buf, sizeof(buf)));
        if (n == 0) co_return out;
        out.insert(out.end(), buf, buf + n);
    }
}

template <typename F>
IoError expect_io_error(F&& f) {
    try {
        f();
    } catch (const IoError& e) {
        return e;
    }
    ADD_FAILURE() << "no IoError";
    return IoError::other("none");
}

TEST(TcpStream, ReadsWritesVectoredAndShutsDown) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    TcpStream a(std::move(c));
    TcpStream b(std::move(s));
    auto got = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto one = bytes_of("head|");
        auto two = bytes_of("body|");
        auto three = bytes_of("tail");
        ConstBytes slices[] = {one, ConstBytes{}, two, three};
        co_await a.write_all_vectored(slices);
        co_await a.write_all(bytes_of("!"));
        co_await a.shutdown();
        co_return co_await read_to_end(b);
    }());
    EXPECT_EQ(std::string(got.begin(), got.end()), "head|body|tail!");
    // The read side of the end that shut down still works.
    auto back = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        co_await b.write_all(bytes_of("reply"));
        co_await b.shutdown();
        co_return co_await read_to_end(a);
    }());
    EXPECT_EQ(std::string(back.begin(), back.end()), "reply");
}

TEST(TcpStream, ResetIsAnErrorNotTheEnd) {
    asio::io_context io;
    auto [c, s] = test::connected_tcp_pair(io);
    test::set_linger_zero(c);
    c.close();
    TcpStream b(std::move(s));
    auto e = expect_io_error([&] {
        run_coro(io, [&]() -> asio::awaitable<void> {
            std::uint8_t buf[16];
            co_await b.read(MutableBytes(buf, sizeof(buf)));
        }());
    });
    EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
}

TEST(ProxyStreamHelpers, WholeWritesAndExactReadsOverShortOperations) {
    asio::io_context io;
    test::MemoryStreamOptions small;
    small.read_chunk = 3;
    small.write_chunk = 2;
    auto p = test::memory_stream_pair(io.get_executor(), small, small);
    std::vector<std::uint8_t> data(100);
    std::iota(data.begin(), data.end(), 0);
    auto got = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        // A stream without vectored writes takes the slices one after another.
        ConstBytes slices[] = {ConstBytes(data).first(40), ConstBytes(data).subspan(40)};
        EXPECT_FALSE(p.a->is_write_vectored());
        co_await p.a->write_all_vectored(slices);
        std::vector<std::uint8_t> out(100);
        co_await p.b->read_exact(out);
        co_return out;
    }());
    EXPECT_EQ(got, data);

    auto early = expect_io_error([&] {
        run_coro(io, [&]() -> asio::awaitable<void> {
            co_await p.a->write_all(bytes_of("abc"));
            co_await p.a->shutdown();
            std::uint8_t buf[4];
            co_await p.b->read_exact(MutableBytes(buf, 4));
        }());
    });
    EXPECT_EQ(early.kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(early.message(), "early eof");
}

TEST(ProxyStreamHelpers, WriteAllFailsWhenTheStreamTakesNothing) {
    asio::io_context io;
    test::MemoryStreamOptions zero;
    zero.write_zero = true;
    auto p = test::memory_stream_pair(io.get_executor(), zero);
    auto e = expect_io_error([&] { run_coro(io, p.a->write_all(bytes_of("x"))); });
    EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(e.message(), "write zero");
}

struct AddrCase {
    const char* name;
    SocksAddrWireType layout;
    std::vector<std::uint8_t> wire;
    std::string expect;  // text form, or the error text
    bool ok;
};

TEST(ReadSocksAddr, BothLayoutsAndBadInput) {
    using enum SocksAddrWireType;
    const std::vector<AddrCase> cases = {
        {"v4 last", PortLast, {0x01, 1, 2, 3, 4, 0x00, 0x50}, "1.2.3.4:80", true},
        {"v4 first", PortFirst, {0x00, 0x50, 0x01, 1, 2, 3, 4}, "1.2.3.4:80", true},
        {"domain last", PortLast, {0x03, 0x03, 'a', '.', 'b', 0x01, 0xBB}, "a.b:443", true},
        {"domain first", PortFirst, {0x01, 0xBB, 0x02, 0x03, 'a', '.', 'b'}, "a.b:443", true},
        {"v6 last", PortLast, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}, "[::1]:443", true},
        {"v6 first", PortFirst, {0x01, 0xBB, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[::1]:443", true},
        {"empty domain", PortLast, {0x03, 0x00, 0x00, 0x35}, ":53", true},
        {"type 2 is not valid port-last", PortLast, {0x02, 1, 2, 3, 4, 0, 80}, "invalid address type", false},
        {"type 4 is not valid port-first", PortFirst, {0, 80, 0x04, 1, 2, 3, 4}, "invalid address type", false},
        {"bad utf-8 name", PortLast, {0x03, 0x02, 0xFF, 'a', 0x00, 0x50}, "invalid domain", false},
        {"cut in the port", PortLast, {0x01, 1, 2, 3, 4, 0x00}, "early eof", false},
        {"cut in the name", PortFirst, {0x00, 0x50, 0x02, 0x05, 'a', 'b'}, "early eof", false},
        {"nothing", PortLast, {}, "early eof", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto p = test::memory_stream_pair(io.get_executor());
        // One byte more than the address: it must still be there afterwards.
        std::vector<std::uint8_t> wire = c.wire;
        if (c.ok) wire.push_back(0xEE);
        try {
            auto [addr, next] = run_coro(io, [&]() -> asio::awaitable<std::pair<SocksAddr, std::uint8_t>> {
                co_await p.a->write_all(wire);
                co_await p.a->shutdown();
                auto a = co_await read_socks_addr(*p.b, c.layout);
                std::uint8_t b = 0;
                co_await p.b->read_exact(MutableBytes(&b, 1));
                co_return std::pair{a, b};
            }());
            EXPECT_TRUE(c.ok);
            EXPECT_EQ(addr.to_string(), c.expect);
            EXPECT_EQ(next, 0xEE);
        } catch (const IoError& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(e.message(), c.expect);
        }
    }
}

TEST(ReadSocksAddr, DomainReadFromTheWireKeepsItsVariant) {
    asio::io_context io;
    auto p = test::memory_stream_pair(io.get_executor());
    const std::vector<std::uint8_t> wire = {0x03, 8, '1', '0', '.', '0', '.', '0', '.', '1', 0, 80};
    auto addr = run_coro(io, [&]() -> asio::awaitable<SocksAddr> {
        co_await p.a->write_all(wire);
        co_return co_await read_socks_addr(*p.b, SocksAddrWireType::PortLast);
    }());
    EXPECT_TRUE(addr.is_domain());
    EXPECT_TRUE(addr.clone().is_ip());
}

}  // namespace
}  // namespace tarn::io
