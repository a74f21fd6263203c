// Stream dispatch over in-memory inbound streams and a loopback upstream server: sniffing, route
// choice and its fallbacks, connect and handler failures, statistics and the log lines of each step.
#include "app/dispatcher/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/dispatcher/dispatcher_test_outbounds.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/dns_resolver.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/sniff/sniff_test_util.hpp"
#include "config.pb.h"
#include "option/option.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/stream_bytes.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Puts a backslash before each regex metacharacter so that log text holding brackets or dots
// matches as written; "[drop]" becomes "\[drop\]".
std::string escape(std::string_view text) {
    std::string re;
    for (char ch : text) {
        if (std::string_view("[]().*+?^$\\|{}").find(ch) != std::string_view::npos) re += '\\';
        re += ch;
    }
    return re;
}

// The search is not anchored: a pattern has to include "\n" itself to pin a line's end.
bool has_line(const std::string& log, const std::string& re) {
    return std::regex_search(log, std::regex(re));
}

// An upstream server on 127.0.0.1: takes one connection at a time, reads to its end and answers
// "reply:" followed by what it read.
struct Upstream {
    // serve only runs while the test runs `io`.
    explicit Upstream(asio::io_context& io) : acceptor(test::loopback_acceptor(io)) {
        asio::co_spawn(io, serve(), asio::detached);
    }
    asio::awaitable<void> serve() {
        // Connections are handled one after another: a second connection is accepted only once the
        // first has been answered.
        for (;;) {
            auto s = co_await acceptor.async_accept(asio::use_awaitable);
            // Counted on accept, before any byte is read: the tests use it to prove that no dial
            // reached the server.
            ++connections;
            std::string got;
            char buf[4096];
            boost::system::error_code ec;
            // Reading stops at the first error, which is the end of the stream once the client
            // shuts its side; so the answer is only sent after the whole uplink has arrived, which
            // is why run's client shuts down after writing.
            for (;;) {
                auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (e) break;
                got.append(buf, n);
            }
            received.push_back(got);
            const std::string reply = "reply:" + got;
            // Write errors are ignored; the socket is closed when `s` goes out of scope at the end
            // of the iteration.
            co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
            // Shutting the send side gives the client a clean end of stream after the reply.
            s.shutdown(tcp::socket::shutdown_send, ec);
        }
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    tcp::acceptor acceptor;
    int connections = 0;
    std::vector<std::string> received;
};

// A port on which nothing listens: bound, then closed.
std::uint16_t closed_port(asio::io_context& io) {
    // The port was free a moment ago and nothing listens on it now, so the "refused" outbound's
    // dial to it is expected to fail.
    auto a = test::loopback_acceptor(io);
    auto p = a.local_endpoint().port();
    a.close();
    return p;
}

struct Rig {
    // `io` is declared before `upstream`, so it is already built when the server's acceptor is
    // made from it.
    Rig() : upstream(io) {
        DnsClient::Settings dns;
        // Every name the tests use resolves to loopback; up.test matches no rule and so reaches
        // the upstream through the default route.
        for (const char* name : {"up.test", "sniffed.test", "refused.test", "blocked.test", "ghost.test"}) {
            dns.hosts[name] = {asio::ip::make_address("127.0.0.1")};
        }
        dns.cache_size = 16;
        dns_cell = std::make_shared<Snapshot<DnsClient>>(DnsClient::make(std::move(dns)));

        config::Router section;
        auto rule = [&](const char* name, const char* target) {
            auto* r = section.add_rules();
            r->set_target_tag(target);
            auto* d = r->add_domains();
            d->set_field_type(config::Router_Rule_Domain_Type_FULL);
            d->set_value(name);
        };
        rule("sniffed.test", "direct");
        rule("blocked.test", "drop");
        rule("refused.test", "refused");
        rule("ghost.test", "nowhere");
        router_cell = std::make_shared<Snapshot<Router>>(
            std::make_shared<const Router>(&section, std::make_shared<const SnapshotDomainResolver>(dns_cell)));
        // "refused" redirects to closed_port, so any flow routed to it fails at connect time.
        outbound_cell = std::make_shared<Snapshot<OutboundManager>>(
            test_outbounds::make({test_outbounds::direct("direct"), test_outbounds::drop("drop"),
                                  test_outbounds::redirect("refused", "127.0.0.1", closed_port(io))},
                                 dns_cell));
        stats = std::make_shared<StatManager>();
        dispatcher = std::make_shared<const Dispatcher>(outbound_cell, router_cell, dns_cell, stats, nullptr);
    }

    // Dispatches one connection whose client sends `sent` and then ends its side; the client reads
    // until the end of the stream. Returns what the client read.
    std::string run(Session sess, std::vector<std::uint8_t> sent, test::MemoryStreamOptions inbound = {}) {
        auto pair = test::memory_stream_pair(io.get_executor(), {}, inbound);
        // Kept so tests can read how the dispatcher ended the inbound side (shutdowns, aborts)
        // after run returns; each run replaces it.
        probe = pair.probe_b;
        std::string got;
        auto client = [&]() -> asio::awaitable<void> {
            // A failed write or shutdown is swallowed so the client still reads; tests with a
            // failing inbound stream need the read loop to run.
            try {
                co_await pair.a->write_all(sent);
                co_await pair.a->shutdown();
            } catch (const IoError&) {
            }
            std::vector<std::uint8_t> buf(4096);
            // Reads until a read returns 0 bytes (end of stream) or throws; what arrived until
            // then is the result.
            for (;;) {
                std::size_t n = 0;
                try {
                    n = co_await pair.a->read(buf);
                } catch (const IoError&) {
                    break;
                }
                if (n == 0) break;
                got.append(reinterpret_cast<const char*>(buf.data()), n);
            }
        };
        test::run_coro(io, [&]() -> asio::awaitable<void> {
            // The && operator runs the dispatch and the client at the same time and waits for
            // both; if one throws, the other is cancelled.
            co_await (dispatcher->dispatch_stream(std::move(sess), std::move(pair.b)) && client());
        }());
        // The relay runs on a task of its own and writes the link line at its end.
        EXPECT_EQ(test::wait_tasks(io), 0u);
        return got;
    }

    Session session_to(SocksAddr dest) const {
        Session s;
        s.source = SocketAddr(asio::ip::make_address("127.0.0.1"), 5555);
        s.destination = std::move(dest);
        s.inbound_tag = "in";
        return s;
    }
    // A literal IP for the upstream, which sniffing may replace with a name it finds.
    SocksAddr ip_dest() const { return SocketAddr(asio::ip::make_address("127.0.0.1"), upstream.port()); }
    SocksAddr name_dest(const char* name) const { return SocksAddr::domain(name, upstream.port()); }

    asio::io_context io;
    Upstream upstream;
    std::shared_ptr<Snapshot<DnsClient>> dns_cell;
    std::shared_ptr<Snapshot<Router>> router_cell;
    std::shared_ptr<Snapshot<OutboundManager>> outbound_cell;
    std::shared_ptr<StatManager> stats;
    std::shared_ptr<const Dispatcher> dispatcher;
    std::shared_ptr<const test::MemoryStreamProbe> probe;
};

using test::bytes_of;

class DispatchStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log.active());
        mark = log.mark();
    }
    std::string logged() const { return log.text_since(mark); }

    test::LogCapture& log = test::LogCapture::get();
    std::size_t mark = 0;
    Rig rig;
};

TEST_F(DispatchStream, DomainDestinationGoesStraightToTheDefaultOutbound) {
    // "hello" is sent, so the upstream answers "reply:hello" after the client ends its side.
    EXPECT_EQ(rig.run(rig.session_to(rig.name_dest("up.test")), bytes_of("hello")), "reply:hello");
    ASSERT_EQ(rig.upstream.received, std::vector<std::string>{"hello"});
    const std::string port = std::to_string(rig.upstream.port());
    const std::string log = logged();
    // A domain destination is not sniffed: no sniff line appears at all.
    EXPECT_FALSE(has_line(log, "sniff")) << log;
    EXPECT_TRUE(has_line(log, escape("[TRACE] pick route failed: no matching rules"))) << log;
    EXPECT_TRUE(has_line(log, escape("[DEBUG] picked default route [direct] for 127.0.0.1:5555 -> up.test:" + port)))
        << log;
    // (5, 11): 5 bytes of "hello" went up and 11 bytes of "reply:hello" came back; the INFO line's
    // 16.00byte is their sum.
    EXPECT_TRUE(has_line(log, escape("[DEBUG] tcp link 127.0.0.1:5555 <-> up.test:" + port +
                                     " done, (5, 11) bytes transfered [direct]")))
        << log;
    EXPECT_TRUE(has_line(
        log, R"(\[INFO\] \[OK\] \[tcp\] \[in\] \[direct\] \[\d+ms\] \[\d+ms\] \[16\.00byte\] up\.test:)" + port + "\n"))
        << log;
    // A counter only exists when statistics are on.
    EXPECT_EQ(rig.stats->size(), option::ENABLE_STATS() ? 1u : 0u);
}

TEST_F(DispatchStream, SniffedNamesReplaceAnIpDestination) {
    // The Host header carries port 9999, yet the routed destination below keeps the upstream's
    // port: only the name is taken from the sniffed header.
    const std::string http = "GET /x HTTP/1.1\r\nHost: sniffed.test:9999\r\nUser-Agent: t\r\n\r\n";
    const auto hello = sniff::testing::make_client_hello({.name = "sniffed.test"}).bytes;
    // Bytes that open neither an HTTP request nor a TLS hello, so nothing is sniffed and the IP
    // destination takes the default route.
    const std::vector<std::uint8_t> other{0x01, 0x02, 'h', 'i'};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> sent;
        std::string sniff_line;  // empty: nothing sniffed
        std::string routed_to;   // destination in the route line
    };
    // The sniff lines name the IP destination, and the route lines of sniffed cases name the new
    // domain destination.
    const std::string ip = "127.0.0.1:" + std::to_string(rig.upstream.port());
    const std::string named = "sniffed.test:" + std::to_string(rig.upstream.port());
    const Case cases[] = {
        {"http host", bytes_of(http), "[DEBUG] sniffed http domain sniffed.test for tcp link 127.0.0.1:5555 <-> " + ip,
         "[DEBUG] picked route [direct] for 127.0.0.1:5555 -> " + named},
        {"tls server name", hello, "[DEBUG] sniffed tls domain sniffed.test for tcp link 127.0.0.1:5555 <-> " + ip,
         "[DEBUG] picked route [direct] for 127.0.0.1:5555 -> " + named},
        {"neither", other, "", "[DEBUG] picked default route [direct] for 127.0.0.1:5555 -> " + ip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = log.mark();
        const std::string sent(c.sent.begin(), c.sent.end());
        // The outbound gets the sniffed bytes unchanged, once, in order.
        EXPECT_EQ(rig.run(rig.session_to(rig.ip_dest()), c.sent), "reply:" + sent);
        // The same upstream serves all cases, so only the last connection's bytes belong to this
        // case.
        ASSERT_FALSE(rig.upstream.received.empty());
        EXPECT_EQ(rig.upstream.received.back(), sent);
        const std::string log_text = log.text_since(m);
        if (c.sniff_line.empty()) {
            EXPECT_FALSE(has_line(log_text, "sniffed")) << log_text;
        } else {
            EXPECT_TRUE(has_line(log_text, escape(c.sniff_line))) << log_text;
        }
        EXPECT_TRUE(has_line(log_text, escape(c.routed_to))) << log_text;
    }
}

TEST_F(DispatchStream, SniffedNamesThatCannotBeDestinationsEndTheConnection) {
    // 300 characters are too long for a domain destination, so converting the sniffed name fails.
    const std::string long_name(300, 'a');
    const std::string http = "GET / HTTP/1.1\r\nHost: " + long_name + "\r\n\r\n";
    EXPECT_EQ(rig.run(rig.session_to(rig.ip_dest()), bytes_of(http)), "");
    const auto hello = sniff::testing::make_client_hello({.name = long_name}).bytes;
    EXPECT_EQ(rig.run(rig.session_to(rig.ip_dest()), hello), "");
    // Neither the HTTP nor the TLS run dials: the conversion failure ends the connection before
    // any outbound.
    EXPECT_EQ(rig.upstream.connections, 0);
    const std::string log = logged();
    EXPECT_TRUE(has_line(
        log, escape("[DEBUG] convert sniffed domain " + long_name + " to destination failed: domain too long")))
        << log;
    EXPECT_TRUE(
        has_line(log, escape("[WARN] convert sniffed domain " + long_name + " to destination failed: domain too long")))
        << log;
    EXPECT_FALSE(has_line(log, R"(\[INFO\] \[)")) << log;
}

TEST_F(DispatchStream, ASniffReadErrorEndsTheConnectionBeforeAnyOutbound) {
    test::MemoryStreamOptions failing;
    // With 0 the very first read of the inbound stream fails, which is the sniff read for this IP
    // destination.
    failing.fail_read_after = 0;
    rig.run(rig.session_to(rig.ip_dest()), bytes_of("x"), failing);
    EXPECT_EQ(rig.upstream.connections, 0);
    const std::string log = logged();
    EXPECT_TRUE(has_line(log, escape("[DEBUG] sniff tcp uplink 127.0.0.1:5555 -> 127.0.0.1:" +
                                     std::to_string(rig.upstream.port()) + " failed: connection reset by peer")))
        << log;
}

// A client's name can hold a line feed, a carriage return, escape sequences and NUL bytes: none of them
// reaches the log as it is, so no line can be forged or rewritten and none is cut short.
TEST_F(DispatchStream, NamesFromTheClientCannotForgeLogLines) {
    using namespace std::string_literals;
    const std::string forged =
        "[2001-01-01 00:00:00][INFO] [OK] [tcp] [in] [direct] [1ms] [1ms] [1 byte] bank.test:443";
    // The std::string literal (suffix s) keeps the embedded NUL and everything after it; a plain
    // char literal would end the name at the NUL.
    const std::string name = "evil.test\n"s + forged + "\r\x1b[2K\0tail\xff\xc2\x85"s;
    rig.run(rig.session_to(SocksAddr::domain(name, rig.upstream.port())), bytes_of("a"));
    const std::string log = logged();
    // The forged line must not begin a line of the log; inside the escaped name it may still
    // appear, after "\x0a".
    EXPECT_FALSE(has_line(log, "(^|\n)" + escape(forged))) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos) << log;
    // The link line carries the whole name, escaped.
    const std::string shown = "evil.test\\x0a" + forged + "\\x0d\\x1b[2K\\x00tail\\xff\\xc2\\x85";
    // The test expects the direct outbound to fail on this name, so an Err line is written; its
    // reason is left open with ".*".
    EXPECT_TRUE(has_line(log, escape("[INFO] [Err] [tcp] [in] [direct] [failed] [failed] [") + ".*" +
                                  escape("] " + shown + ":" + std::to_string(rig.upstream.port()) + "\n")))
        << log;
}

TEST_F(DispatchStream, RefusalsBeforeAHandlerShutTheClient) {
    // No rule for the name and no default outbound: no tag, no link line.
    rig.outbound_cell->store(test_outbounds::make({}, rig.dns_cell));
    EXPECT_EQ(rig.run(rig.session_to(rig.name_dest("up.test")), bytes_of("a")), "");
    // The client's inbound end is shut down exactly once, which is why the client reads an empty
    // answer.
    EXPECT_EQ(rig.probe->shutdowns, 1u);
    EXPECT_TRUE(has_line(logged(), escape("[WARN] can not find any handlers"))) << logged();
    EXPECT_FALSE(has_line(logged(), R"(\[INFO\] \[)")) << logged();

    // A rule whose target names no outbound: the failed link's line names the tag and the destination.
    rig.outbound_cell->store(test_outbounds::make({test_outbounds::direct("direct")}, rig.dns_cell));
    EXPECT_EQ(rig.run(rig.session_to(rig.name_dest("ghost.test")), bytes_of("a")), "");
    // A new probe comes with each run, so this count is again 1 and not 2.
    EXPECT_EQ(rig.probe->shutdowns, 1u);
    EXPECT_TRUE(has_line(logged(), escape("[DEBUG] picked route [nowhere] for 127.0.0.1:5555 -> ghost.test:")))
        << logged();
    EXPECT_TRUE(has_line(logged(), escape("[WARN] handler not found"))) << logged();
    EXPECT_TRUE(has_line(logged(), escape("[INFO] [Err] [tcp] [in] [nowhere] [failed] [failed] [handler not found] "
                                          "ghost.test:" +
                                          std::to_string(rig.upstream.port()) + "\n")))
        << logged();
    // Neither refusal reaches the upstream.
    EXPECT_EQ(rig.upstream.connections, 0);
}

// A route lookup cancelled by the tear-down ends the session: no default route, no dial, no link line.
TEST_F(DispatchStream, ACancelledRouteLookupEndsTheSessionWithoutADial) {
    // false makes the resolver itself report a cancelled lookup; true passes the signal so that
    // the session's task is cancelled while its lookup waits.
    for (const bool task_cancelled : {false, true}) {
        SCOPED_TRACE(task_cancelled ? "the session's task is cancelled while it waits"
                                    : "the resolver reports the cancellation");
        Rig r;
        asio::cancellation_signal signal;
        r.router_cell->store(test_outbounds::router_with_cancelled_lookup(task_cancelled ? &signal : nullptr));
        auto pair = test::memory_stream_pair(r.io.get_executor(), {}, {});
        const auto m = log.mark();
        test::run_coro(r.io, [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // The signal's slot is bound to the spawned dispatch, so emitting the signal cancels
            // that task.
            co_await asio::co_spawn(
                ex, r.dispatcher->dispatch_stream(r.session_to(r.name_dest("up.test")), std::move(pair.b)),
                asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
        }());
        const auto text = log.text_since(m);
        EXPECT_EQ(r.upstream.connections, 0);
        EXPECT_TRUE(has_line(text, escape("[DEBUG] route choice for 127.0.0.1:5555 -> up.test:" +
                                          std::to_string(r.upstream.port()) + " ended: route lookup cancelled")))
            << text;
        EXPECT_FALSE(has_line(text, "picked default route")) << text;
        EXPECT_FALSE(has_line(text, R"(\[INFO\] \[)")) << text;
    }
}

TEST_F(DispatchStream, ConnectAndHandlerFailuresWriteAnErrLine) {
    // Connect failure: the client connection is dropped without a shutdown.
    EXPECT_EQ(rig.run(rig.session_to(rig.name_dest("refused.test")), bytes_of("a")), "");
    // A failed connect leaves the client end without a shutdown, unlike the handler failure below.
    EXPECT_EQ(rig.probe->shutdowns, 0u);
    const std::string port = std::to_string(rig.upstream.port());
    // The reason is matched with ".+" because the connect error text comes from the system.
    EXPECT_TRUE(has_line(logged(), R"(\[DEBUG\] dispatch tcp 127\.0\.0\.1:5555 -> refused\.test:)" + port +
                                       R"( to \[refused\] failed: .+\n)"))
        << logged();
    EXPECT_TRUE(has_line(
        logged(),
        R"(\[INFO\] \[Err\] \[tcp\] \[in\] \[refused\] \[failed\] \[failed\] \[.+\] refused\.test:)" + port + "\n"))
        << logged();

    // Handler failure: the line, then the client connection is shut down.
    EXPECT_EQ(rig.run(rig.session_to(rig.name_dest("blocked.test")), bytes_of("a")), "");
    // The drop handler's failure, after the line is written, shuts the client end down once.
    EXPECT_EQ(rig.probe->shutdowns, 1u);
    EXPECT_TRUE(has_line(
        logged(), escape("[DEBUG] dispatch tcp 127.0.0.1:5555 -> blocked.test:" + port + " to [drop] failed: dropped")))
        << logged();
    EXPECT_TRUE(has_line(
        logged(), escape("[INFO] [Err] [tcp] [in] [drop] [failed] [failed] [dropped] blocked.test:" + port + "\n")))
        << logged();
    // The refused dial went to the closed port, not to the upstream, and drop never dials, so the
    // upstream saw no connection.
    EXPECT_EQ(rig.upstream.connections, 0);
    // Failed links get no counter even with statistics on.
    EXPECT_EQ(rig.stats->size(), 0u);
}

TEST_F(DispatchStream, ARelayErrorIsLoggedWithBothTimes) {
    // The client resets its side once its request has gone: the uplink read fails.
    test::MemoryStreamOptions failing;
    failing.fail_read_after = 5;
    // "hello world" is longer than 5 bytes, so the inbound stream fails in the middle of the
    // uplink.
    rig.run(rig.session_to(rig.name_dest("up.test")), bytes_of("hello world"), failing);
    const std::string port = std::to_string(rig.upstream.port());
    EXPECT_TRUE(has_line(
        logged(),
        R"(\[INFO\] \[Err\] \[tcp\] \[in\] \[direct\] \[\d+ms\] \[\d+ms\] \[connection reset by peer\] up\.test:)" +
            port + "\n"))
        << logged();
    EXPECT_TRUE(has_line(logged(), escape("[DEBUG] tcp link 127.0.0.1:5555 <-> up.test:" + port +
                                          " error: connection reset by peer [direct]")))
        << logged();
}

// A link cut by the tear-down of the runtime (a stop of the core, a reload's end of its tasks) in the
// middle of a transfer ends both of its connections abortively, at once: the server reads a reset, not
// a clean end that would pass the cut upload off as whole, and so does the client. The tear-down ends
// the task as it ends any: its link line says so, and nothing is logged as a fault.
TEST_F(DispatchStream, ALinkCutByTheTearDownResetsBothOfItsConnections) {
    // A server of its own that reads without answering, counting the bytes it gets and keeping the
    // error that ends its connection.
    tcp::acceptor upload_server = test::loopback_acceptor(rig.io);
    std::size_t server_got = 0;
    std::optional<boost::system::error_code> server_end;
    asio::co_spawn(
        rig.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await upload_server.async_accept(asio::use_awaitable);
            std::vector<std::uint8_t> buf(16384);
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                // Bytes of the last read are counted before its error is checked, so server_got
                // holds everything that arrived.
                server_got += n;
                if (ec) {
                    server_end = ec;
                    co_return;
                }
            }
        },
        asio::detached);
    test::MemoryStreamOptions client_end;
    client_end.capacity = 64 * 1024;  // the client's writes wait for the relay
    auto pair = test::memory_stream_pair(rig.io.get_executor(), client_end, {});
    const auto probe = pair.probe_b;
    const auto port = upload_server.local_endpoint().port();
    // dispatch_stream returns once the link is set up, while the relay keeps running on a task of
    // its own.
    test::run_coro(
        rig.io, rig.dispatcher->dispatch_stream(rig.session_to(SocksAddr::domain("up.test", port)), std::move(pair.b)));
    // The client uploads until the server has taken a part of it; the relay runs meanwhile.
    test::run_coro(rig.io, [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> chunk(16384, 'u');
        while (server_got < 256 * 1024) co_await pair.a->write_all(chunk);
    }());
    EXPECT_EQ(test::end_tasks(rig.io), 0u);
    // Runs `io` until the server's read has ended; a clean end of stream would show up below as an
    // error other than connection_reset.
    ASSERT_TRUE(test::run_until(rig.io, [&] { return server_end.has_value(); })) << "the server's connection lives on";
    EXPECT_EQ(*server_end, asio::error::connection_reset) << server_end->message();
    EXPECT_EQ(probe->aborts, 1u) << "the client's connection was not reset";
    const std::string log = logged();
    EXPECT_TRUE(has_line(
        log, R"(\[INFO\] \[Err\] \[tcp\] \[in\] \[direct\] \[\d+ms\] \[\d+ms\] \[relay cancelled\] up\.test:)" +
                 std::to_string(port) + "\n"))
        << log;
    // A cut made by the tear-down is an ordinary end: no ERROR line.
    EXPECT_FALSE(has_line(log, R"(\[ERROR\])")) << log;
}

// Runs in its own ctest entry with ENABLE_STATS=true.
TEST(DispatchStreamStats, EachConnectedLinkGetsOneCounter) {
    if (!option::ENABLE_STATS()) GTEST_SKIP() << "runs under its own ctest entry";
    Rig rig;
    EXPECT_EQ(rig.run(rig.session_to(rig.name_dest("up.test")), bytes_of("hello")), "reply:hello");
    // blocked.test fails in its drop handler and must add no second counter.
    rig.run(rig.session_to(rig.name_dest("blocked.test")), bytes_of("a"));
    ASSERT_EQ(rig.stats->size(), 1u);
    auto snap = rig.stats->snapshot();
    EXPECT_EQ(snap[0].sess.outbound_tag, "direct");
    // 5 bytes of "hello" sent upstream and 11 bytes of "reply:hello" received.
    EXPECT_EQ(snap[0].bytes_sent, 5u);
    EXPECT_EQ(snap[0].bytes_recvd, 11u);
}

}  // namespace
}  // namespace tarn::app
