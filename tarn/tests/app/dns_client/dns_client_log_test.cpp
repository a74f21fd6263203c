// What the resolver tells the operator: warnings for server entries it cannot use, and the progress
// lines of a lookup. Logging is set up once per process (LogCapture), at trace level into a file.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "app/dns_client/dns_client.hpp"
#include "config.pb.h"
#include "dns_test_support.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "support/log_capture.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;

// Substring search, not a whole-line match: several expectations below check only the start of an
// entry, such as the timing after " in " or the first address of a multi-line trace.
bool has_line(const std::string& log, const std::string& part) {
    return log.find(part) != std::string::npos;
}

TEST(DnsClientLog, WarningsAndLookupProgress) {
    // The script below answers a single received query, so a lookup that also asked an AAAA
    // question would not be fully served.
    if (option::ENABLE_IPV6()) GTEST_SKIP() << "one A question expected";
    auto& capture = tarn::test::LogCapture::get();
    ASSERT_TRUE(capture.active());
    // Capture is process-wide and other tests log into it too, so only the text written after this
    // mark is checked.
    const auto mark = capture.mark();

    config::Dns dns;
    // The expectations below show the entry with a port and the HTTPS entry named by an IPv4
    // address being warned about, while create still succeeds: unusable entries produce warnings,
    // not a failed creation.
    for (const char* s : {"192.0.2.53", "192.0.2.54:53", "https://192.0.2.1/dns-query"}) dns.add_servers(s);
    ASSERT_TRUE(DnsClient::create(&dns).has_value());
    config::Dns doh;
    doh.add_servers("https://dns.example/dns-query");
    ASSERT_TRUE(DnsClient::create(&doh).has_value());

    asio::io_context io;
    test::ScriptedServer server(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto q = co_await server.receive();
            // Two A records, both with TTL 60: they give the "return 2 ips (ttl 60)" line and the
            // order .80 then .81 that the trace lines expect.
            auto answer = test::make_answer(
                q.bytes, {.records = {"log.test. 60 IN A 192.0.2.80", "log.test. 60 IN A 192.0.2.81"}});
            co_await server.send(answer, q.from);
        },
        asio::detached);
    auto client = DnsClient::make({.servers = {server.addr()}, .cache_size = 8});
    EXPECT_EQ(test::run_lookup(io, client, "log.test").ips, (std::vector<std::string>{"192.0.2.80", "192.0.2.81"}));
    // Moving .81 to the front rewrites the cached entry, which logs the "updates DNS cache item
    // from" (.80 first) and "to" (.81 first) trace lines.
    client->promote_address("log.test", *parse_ip("192.0.2.81"));

    const std::string log = capture.text_since(mark);
    // The debug lines name the server in its to_string form, so the expected text is built from
    // the same conversion.
    const std::string at = tarn::to_string(server.addr());
    EXPECT_TRUE(has_line(log, "[WARN] unusable dns server [192.0.2.54:53]: invalid IP address syntax")) << log;
    EXPECT_TRUE(has_line(log, "[WARN] no plain dns server is used: invalid IP address syntax")) << log;
    EXPECT_TRUE(has_line(log,
                         "[WARN] unusable dns server [https://192.0.2.1/dns-query]: a dns-over-https server "
                         "named by an IPv4 address"))
        << log;
    EXPECT_FALSE(has_line(log, "dns over https is not served")) << log;
    EXPECT_TRUE(has_line(log, "[DEBUG] looking up host log.test on " + at)) << log;
    EXPECT_TRUE(has_line(log, "[DEBUG] return 2 ips (ttl 60) for log.test from " + at + " in ")) << log;
    EXPECT_TRUE(has_line(log, "[TRACE] ips for log.test:\nCacheEntry {\n    ips: [\n        192.0.2.80,\n")) << log;
    EXPECT_TRUE(has_line(log, "[TRACE] updates DNS cache item from\nCacheEntry {\n    ips: [\n        192.0.2.80,"))
        << log;
    EXPECT_TRUE(has_line(log, "[TRACE] to\nCacheEntry {\n    ips: [\n        192.0.2.81,")) << log;
    EXPECT_TRUE(has_line(log, "[TRACE] updated cache")) << log;
}

}  // namespace
}  // namespace tarn::app
