/*
 * Tests the HTTP sniffer at two levels. parse_http_request runs on fixed byte strings and is
 * checked for the host it returns, the protocol it sets on a Session and the attributes it
 * records; is_partial_request_head runs on prefixes of requests. The stream tests stack an HTTP
 * SniffingStream on a TLS SniffingStream over an in-memory pair and call sniff_tls before
 * sniff_http. They then check that every sniffed byte is still read out once and in order. Timed
 * segment writes show when sniff_http reads again, and a last test parses a real request sent by
 * curl over loopback.
 */
#include "common/sniff/http_sniff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/io/tcp_stream.hpp"
#include "common/sniff/sniffing_stream.hpp"
#include "support/memory_stream.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarn::sniff {
namespace {

using namespace std::chrono_literals;
using test::run_coro;
using Attrs = std::map<std::string, std::string>;

// Views the text's chars as bytes without copying, so the text must outlive the call; the result
// is the host the parser found, or nullopt.
std::optional<std::string> parse(std::string_view text, Session& sess) {
    return parse_http_request(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), sess);
}

// Copies the session's attributes into an ordered map so a whole set compares with one EXPECT_EQ.
Attrs attrs_of(const Session& s) {
    return Attrs(s.attrs.begin(), s.attrs.end());
}

// Only a first line that starts with a method makes the session Http; otherwise it is Other with
// no host and no attributes. A method followed by anything but a space gives an empty path, while
// a path with no space after it still counts.
TEST(HttpParse, Requests) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> host;
        SniffedProtocol protocol;
        Attrs attrs;
    };
    using enum SniffedProtocol;
    // The cases pin the header rules. Names and values are lower-cased, and a value runs from the
    // first colon to the next one, trimmed of blanks. Only a name spelled exactly Host sets the
    // host, which drops any port or IPv6 brackets, and the last Host wins; it is never kept as an
    // attribute. Lines end at CRLF or a bare LF and stop at the first empty line. Any other line
    // with a colon becomes an attribute, even the absolute-form request line, and a line without
    // one is skipped.
    const std::vector<Case> cases = {
        {"request with port, mixed-case header",
         "GET /a/b HTTP/1.1\r\nHost: example.com:8080\r\nAccept: Text/HTML\r\n\r\n",
         "example.com",
         Http,
         {{"method", "GET"}, {"path", "/a/b"}, {"accept", "text/html"}}},
        {"value up to the line's second colon",
         "POST /form HTTP/1.1\r\nReferer: https://x.test/p\r\nHost: x.test\r\n\r\n",
         "x.test",
         Http,
         {{"method", "POST"}, {"path", "/form"}, {"referer", "https"}}},
        {"lower-case host is only a header",
         "GET / HTTP/1.1\r\nhost: lower.test\r\n\r\n",
         std::nullopt,
         Http,
         {{"method", "GET"}, {"path", "/"}, {"host", "lower.test"}}},
        {"not a request line first", "HELLO there\r\nHost: x.test\r\n\r\n", std::nullopt, Other, {}},
        {"host of blanks is no host",
         "GET / HTTP/1.1\r\nHost:   \r\n\r\n",
         std::nullopt,
         Http,
         {{"method", "GET"}, {"path", "/"}}},
        {"the later host wins",
         "GET / HTTP/1.1\r\nHost: first.test\r\nHost: second.test\r\n\r\n",
         "second.test",
         Http,
         {{"method", "GET"}, {"path", "/"}}},
        {"bracketed IPv6 host",
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
         "::1",
         Http,
         {{"method", "GET"}, {"path", "/"}}},
        {"only a method", "GET", std::nullopt, Http, {{"method", "GET"}, {"path", ""}}},
        {"method then a multi-byte character",
         "GET\xC3\xA9/x HTTP/1.1\nHost: a.test\n",
         "a.test",
         Http,
         {{"method", "GET"}, {"path", ""}}},
        {"method then an invalid byte", "GET\xFF/x\nHost: b.test", "b.test", Http, {{"method", "GET"}, {"path", ""}}},
        {"no space after the path", "OPTIONS *", std::nullopt, Http, {{"method", "OPTIONS"}, {"path", "*"}}},
        {"bare line feeds and a last line without one",
         "PUT /up HTTP/1.1\nHost: c.test",
         "c.test",
         Http,
         {{"method", "PUT"}, {"path", "/up"}}},
        {"the empty line ends the headers",
         "GET / HTTP/1.1\r\n\r\nHost: late.test\r\n",
         std::nullopt,
         Http,
         {{"method", "GET"}, {"path", "/"}}},
        {"absolute-form request line",
         "GET http://d.test/ HTTP/1.1\r\nHost: d.test\r\n",
         "d.test",
         Http,
         {{"method", "GET"}, {"path", "http://d.test/"}, {"get http", "//d.test/ http/1.1"}}},
        {"names and values in lower case beyond ASCII",
         "GET / HTTP/1.1\r\nX-Ort: \xC3\x84RGER \xC3\x9C"
         "BER Stra\xC3\x9F"
         "e\r\n\xC3\x84-Name: \xCE\xA3\xCE\x9F\r\n",
         std::nullopt,
         Http,
         {{"method", "GET"},
          {"path", "/"},
          {"x-ort",
           "\xC3\xA4rger \xC3\xBC"
           "ber stra\xC3\x9F"
           "e"},
          {"\xC3\xA4-name", "\xCF\x83\xCE\xBF"}}},
        {"a line without a colon is skipped",
         "DELETE /x HTTP/1.1\r\nnonsense\r\nX-A: 1\r\n",
         std::nullopt,
         Http,
         {{"method", "DELETE"}, {"path", "/x"}, {"x-a", "1"}}},
    };
    // Each case starts from a fresh Session, so attributes from one case cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session sess;
        EXPECT_EQ(parse(c.text, sess), c.host);
        EXPECT_EQ(sess.protocol, c.protocol);
        EXPECT_EQ(attrs_of(sess), c.attrs);
    }
}

// A session already marked Tls keeps that protocol and gets no host from an HTTP head, yet the
// method and path are still recorded.
TEST(HttpParse, ATlsSessionStaysTls) {
    Session sess;
    sess.protocol = SniffedProtocol::Tls;
    EXPECT_EQ(parse("GET /t HTTP/1.1\r\nHost: t.test\r\n\r\n", sess), std::nullopt);
    EXPECT_EQ(sess.protocol, SniffedProtocol::Tls);
    EXPECT_EQ(attrs_of(sess), (Attrs{{"method", "GET"}, {"path", "/t"}}));
}

TEST(SniffHttp, OneReadThroughTheTlsSniffer) {
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> host;
    };
    // The request line and the "X-Pad: " prefix take 23 bytes, so with 2100 padding bytes and its
    // CRLF the Host line starts at byte 2125, past the first 2048.
    std::string long_request = "GET / HTTP/1.1\r\nX-Pad: " + std::string(2100, 'p') + "\r\nHost: far.test\r\n\r\n";
    const Case cases[] = {
        {"host found", "GET /x HTTP/1.1\r\nHost: near.test\r\n\r\n", "near.test"},
        {"host after the first 2048 bytes is not seen", long_request, std::nullopt},
        {"silent client", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto p = test::memory_stream_pair(io.get_executor());
        // The TLS sniffer sits inside the HTTP one; tls_ptr keeps it reachable after ownership
        // moves into http.
        auto tls = std::make_unique<SniffingStream>(std::move(p.b));
        auto* tls_ptr = tls.get();
        SniffingStream http(std::move(tls));
        Session sess;
        std::vector<std::uint8_t> request(c.request.begin(), c.request.end());
        auto [name, host] =
            run_coro(io, [&]() -> asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> {
                co_await p.a->write_all(request);
                // No case starts with a TLS record, so sniff_tls is expected to find no name
                // before sniff_http reads through it.
                auto n = co_await tls_ptr->sniff_tls(20ms);
                auto h = co_await http.sniff_http(sess, 20ms);
                co_return std::pair{n, h};
            }());
        EXPECT_EQ(name, std::nullopt);
        EXPECT_EQ(host, c.host);
        // Every byte read while sniffing is still delivered, once and in order.
        auto delivered = run_coro(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            // Shutting down the writing side gives the read loop an end of stream, so it stops at
            // n == 0 instead of waiting.
            co_await p.a->shutdown();
            std::vector<std::uint8_t> out;
            std::uint8_t buf[1000];
            for (;;) {
                std::size_t n = co_await http.read(MutableBytes(buf, sizeof(buf)));
                if (n == 0) co_return out;
                out.insert(out.end(), buf, buf + n);
            }
        }());
        EXPECT_EQ(delivered, request);
    }
}

// Prefixes of a method name, and heads not yet ended by an empty line, count as partial; a
// finished head, empty input and bytes that cannot start a method do not. "GET" alone is partial
// because its request line is still open.
TEST(HttpParse, PartialRequestHeads) {
    const struct {
        std::string text;
        bool partial;
    } rows[] = {
        {"G", true},
        {"GE", true},
        {"OPTI", true},
        {"CONNEC", true},
        {"GET", true},
        {"GET / HTTP/1.1\r\nHost: a.test", true},
        {"POST /f HTTP/1.1\r\nHost: a.test\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", false},
        {"GET / HTTP/1.1\nHost: a.test\n\nbody", false},
        {"", false},
        {"X", false},
        {"GX", false},
        {"SSH-2.0-OpenSSH_9.2\r\n", false},
        {"\x16\x03", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(
            is_partial_request_head(std::span(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size())),
            r.partial);
    }
}

// A client may send the start of its request in a segment of its own: the sniffer reads on while it
// holds the start of a request head, within its time limit, and never waits for anything else.
TEST(SniffHttp, ARequestHeadInPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> segments;  // the first at once, each later one 30 ms after the one before
        std::chrono::milliseconds limit;
        std::optional<std::string> host;
        std::size_t inbound_reads;  // reads of the inbound stream that returned bytes, both sniffers
    };
    // Worked read counts: "GE" cannot be parsed, so a second read 30 ms later brings the rest; the
    // three-piece head takes three reads. A whole head is parsed at once and "body" is never
    // waited for. The SSH banner is no request start, so one read. With a 60 ms limit the
    // unfinished head sees no later segment and is parsed when the limit ends.
    const Case cases[] = {
        {"method cut short", {"GE", "T / HTTP/1.1\r\nHost: late.test\r\n\r\n"}, 5000ms, "late.test", 2},
        {"request line first, headers later",
         {"GET / HTTP/1.1\r\n", "Host: ", "later.test\r\n\r\n"},
         5000ms,
         "later.test",
         3},
        {"a whole head at once", {"GET / HTTP/1.1\r\nHost: once.test\r\n\r\n", "body"}, 5000ms, "once.test", 1},
        {"not http: no wait", {"SSH-2.0-x\r\n", "Host: no.test\r\n\r\n"}, 5000ms, std::nullopt, 1},
        {"an unfinished head at the time limit is parsed",
         {"GET / HTTP/1.1\r\nHost: cut.test\r\n"},
         60ms,
         "cut.test",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto p = test::memory_stream_pair(io.get_executor());
        auto probe = p.probe_b;
        auto tls = std::make_unique<SniffingStream>(std::move(p.b));
        auto* tls_ptr = tls.get();
        SniffingStream http(std::move(tls));
        Session sess;
        auto host = run_coro(io, [&]() -> asio::awaitable<std::optional<std::string>> {
            auto ex = co_await asio::this_coro::executor;
            // The writer runs detached on the same executor, so the sniffers read while segments
            // are still arriving.
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer timer(ex);
                    for (std::size_t i = 0; i < c.segments.size(); ++i) {
                        if (i > 0) {
                            timer.expires_after(30ms);
                            co_await timer.async_wait(asio::use_awaitable);
                        }
                        const std::vector<std::uint8_t> seg(c.segments[i].begin(), c.segments[i].end());
                        co_await p.a->write_all(seg);
                    }
                },
                asio::detached);
            auto n = co_await tls_ptr->sniff_tls(c.limit);
            EXPECT_EQ(n, std::nullopt);
            co_return co_await http.sniff_http(sess, c.limit);
        }());
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(probe->reads, c.inbound_reads);
        // The detached writer may still hold a pending segment, such as "body" 30 ms on, and
        // refers to c and p; running the context again drains it before they go out of scope.
        io.restart();
        io.run();  // the writer's last segments
    }
}

// A real request: curl asks a loopback listener of the test (the name is resolved by --resolve).
TEST(SniffHttp, CurlRequest) {
    asio::io_context io;
    auto acc = test::loopback_acceptor(io);
    const std::string port = std::to_string(acc.local_endpoint().port());
    // curl runs as a child process, so the test needs it installed; --noproxy * keeps a proxy from
    // the environment off the loopback connection.
    test::ChildProcess curl({"curl", "-s", "-m", "30", "--noproxy", "*", "--resolve",
                             "sniff.example.test:" + port + ":127.0.0.1", "-H", "Accept: Text/HTML",
                             "http://sniff.example.test:" + port + "/a/b?c=1"});
    Session sess;
    std::vector<std::uint8_t> delivered;
    auto host = run_coro(io, [&]() -> asio::awaitable<std::optional<std::string>> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        auto tls = std::make_unique<SniffingStream>(io::make_tcp_stream(std::move(sock)));
        auto* tls_ptr = tls.get();
        EXPECT_EQ(co_await tls_ptr->sniff_tls(30s), std::nullopt);
        SniffingStream http(std::move(tls));
        auto h = co_await http.sniff_http(sess, 30s);
        // The request as the outbound would read it, up to its empty line.
        std::uint8_t buf[512];
        const std::string end = "\r\n\r\n";
        // Reading stops at the empty line rather than at end of stream, because curl keeps the
        // connection open while it waits for a response.
        while (delivered.size() < end.size() ||
               !std::equal(end.begin(), end.end(), delivered.end() - static_cast<std::ptrdiff_t>(end.size()))) {
            std::size_t n = co_await http.read(MutableBytes(buf, sizeof(buf)));
            if (n == 0) break;
            delivered.insert(delivered.end(), buf, buf + n);
        }
        co_return h;
    }());
    // The port is dropped from the sniffed host and Host is not among the attributes, while the
    // delivered bytes still carry the header with its port.
    EXPECT_EQ(host, "sniff.example.test");
    EXPECT_EQ(sess.protocol, SniffedProtocol::Http);
    EXPECT_EQ(sess.attrs["method"], "GET");
    EXPECT_EQ(sess.attrs["path"], "/a/b?c=1");
    EXPECT_EQ(sess.attrs["accept"], "text/html");
    EXPECT_TRUE(sess.attrs["user-agent"].starts_with("curl/"));
    EXPECT_EQ(sess.attrs.count("host"), 0u);
    std::string text(delivered.begin(), delivered.end());
    EXPECT_TRUE(text.starts_with("GET /a/b?c=1 HTTP/1.1\r\nHost: sniff.example.test:" + port + "\r\n")) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace tarn::sniff
