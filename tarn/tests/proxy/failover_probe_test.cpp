// The health-check probes of the failover outbound, through a direct actor to servers on loopback: an
// HTTP HEAD request answered by any first byte, a DNS query answered by any packet, and the failure mark
// of each way a probe can fail.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "app/dns_client/dns_client.hpp"
#include "proxy/direct/tcp.hpp"
#include "proxy/direct/udp.hpp"
#include "proxy/failover/health.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using failover::ProbeValue;
using tarn::test::run_coro;

// A direct actor, so the probes below reach the loopback servers themselves with no proxy in
// between.
AnyOutboundHandler direct_actor() {
    return OutboundHandler::create("direct", std::make_unique<direct::TcpHandler>(),
                                   std::make_unique<direct::UdpHandler>(), TermColor::Named::Green);
}

enum class Server { Replies, ClosesSilently, NeverAnswers };

// Accepts one connection, reads the 19-byte request into `got`, then answers as told. The socket of a
// server that never answers stays open until the test ends.
asio::awaitable<void> http_server(tcp::acceptor& acceptor, Server how, std::string* got,
                                  std::shared_ptr<tcp::socket> keep) {
    *keep = co_await acceptor.async_accept(asio::use_awaitable);
    // The buffer is sized to the expected request, "HEAD / HTTP/1.1\r\n\r\n", which is exactly 19
    // bytes.
    got->resize(19);
    // With as_tuple, an early end arrives as an error code instead of an exception; the server
    // still answers, and n counts the bytes that came.
    auto [ec, n] = co_await asio::async_read(*keep, asio::buffer(*got), asio::as_tuple(asio::use_awaitable));
    // Keeps only the bytes that came, so a short request shows up in the comparison.
    got->resize(n);
    if (how == Server::Replies) {
        // A 400 status reply on purpose: the probe only waits for a first byte and never reads the
        // status.
        co_await asio::async_write(*keep, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")),
                                   asio::use_awaitable);
    }
    // A server that never answers keeps its socket open through the shared pointer the test holds,
    // so the probe sees neither a byte nor an end and runs into its limit.
    if (how != Server::NeverAnswers) keep->close();
}

std::string mark_name(ProbeValue v) {
    if (v == failover::kProbeConnectFailed) return "connect failed";
    if (v == failover::kProbeTimedOut) return "timed out";
    if (v == failover::kProbeSendFailed) return "send failed";
    if (v == failover::kProbeRecvFailed) return "recv failed";
    // Values that are none of the four failure marks count as a pass below 10'000 and as slow at
    // or above it.
    return v < 10'000 ? "passed" : "slow";
}

TEST(FailoverProbe, Http) {
    struct Case {
        const char* name;
        std::optional<Server> server;  // none: nothing listens
        std::chrono::milliseconds limit;
        std::string want;
    };
    const Case cases[] = {
        {"any reply passes, an error status too", Server::Replies, 10s, "passed"},
        {"the end before any byte", Server::ClosesSilently, 10s, "recv failed"},
        {"no answer within the limit", Server::NeverAnswers, 200ms, "timed out"},
        {"connection refused", std::nullopt, 10s, "connect failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto acceptor = tarn::test::loopback_acceptor(io);
        // The address is taken while the acceptor still listens, so the refused case targets a
        // loopback port that was just open.
        const SocketAddr target = acceptor.local_endpoint();
        std::string got;
        auto keep = std::make_shared<tcp::socket>(io);
        if (c.server) {
            asio::co_spawn(io, http_server(acceptor, *c.server, &got, keep), asio::detached);
        } else {
            // With the acceptor closed, nothing listens on that port, so the connect is refused.
            acceptor.close();
        }
        const auto r = run_coro(
            io, failover::probe_tcp(3, direct_actor(), app::DnsClient::make({}), 0ms, c.limit, SocksAddr(target)));
        // The probe returns the index it was given, 3 here, next to its mark.
        EXPECT_EQ(r.index, 3u);
        EXPECT_EQ(mark_name(r.value), c.want);
        if (c.server) {
            // Each case that had a server must have received the full HEAD request, the timed-out
            // one included.
            EXPECT_EQ(got, "HEAD / HTTP/1.1\r\n\r\n");
        }
    }
}

// Receives one datagram into `got` and, when told, answers with a packet that is not DNS at all.
asio::awaitable<void> udp_server(udp::socket& socket, bool answer, std::vector<std::uint8_t>* got) {
    got->resize(1500);
    udp::endpoint from;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(*got), from, asio::use_awaitable);
    got->resize(n);
    // A single byte "x" is no DNS message, yet it passes: any packet counts as an answer.
    if (answer) co_await socket.async_send_to(asio::buffer(std::string_view("x")), from, asio::use_awaitable);
}

TEST(FailoverProbe, Dns) {
    tarn::test::LogCapture& log = tarn::test::LogCapture::get();
    // The warning checks below read the captured log, so a capture that is not active would make
    // them meaningless.
    ASSERT_TRUE(log.active());
    struct Case {
        const char* name;
        std::string qname;
        bool answer;
        std::chrono::milliseconds limit;
        std::string want;
        std::string warning;
    };
    // In the last case the first label has 64 characters, one more than DNS allows in a label, so
    // the probe fails with the connect-failed mark and logs a warning.
    const Case cases[] = {
        {"any packet passes", "probe.test", true, 10s, "passed", ""},
        {"an absolute name asks the same", "probe.test.", true, 10s, "passed", ""},
        {"no answer within the limit", "probe.test", false, 200ms, "timed out", ""},
        {"a name that is no DNS name", std::string(64, 'a') + ".test", true, 10s, "connect failed",
         "[WARN] invalid domain name: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only log lines written after this mark are searched, so a warning left by an earlier
        // case cannot satisfy a later one.
        const std::size_t mark = log.mark();
        asio::io_context io;
        auto server = tarn::test::loopback_udp_socket(io);
        std::vector<std::uint8_t> got;
        asio::co_spawn(io, udp_server(server, c.answer, &got), asio::detached);
        const auto r = run_coro(io, failover::probe_udp(1, direct_actor(), app::DnsClient::make({}), 0ms, c.limit,
                                                        from_udp(server.local_endpoint()), c.qname));
        EXPECT_EQ(r.index, 1u);
        EXPECT_EQ(mark_name(r.value), c.want);
        if (!c.warning.empty()) {
            EXPECT_TRUE(tarn::test::contains(log.text_since(mark), c.warning)) << log.text_since(mark);
            // A case with a warning skips the byte check below.
            continue;
        }
        // A standard query with recursion desired and one question: probe.test, type A, class IN.
        const std::vector<std::uint8_t> tail{0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 5, 'p', 'r',
                                             'o',  'b',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
        // The first two bytes are left out of the comparison; every byte after them must match, so
        // "probe.test" and "probe.test." must produce the same query.
        ASSERT_EQ(got.size(), 2 + tail.size());
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 2, got.end()), tail);
    }
}

}  // namespace
}  // namespace tarn::proxy
