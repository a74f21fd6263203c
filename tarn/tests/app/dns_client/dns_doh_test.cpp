// DNS over HTTPS against a real server: unbound with its HTTPS listener on loopback, a certificate made
// by the test with openssl, and the test's CA given to the client through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/doh_exchange.hpp"
#include "common/io_error.hpp"
#include "dns_test_support.hpp"
#include "option/option.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"
#include "support/test_pki.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using tarn::test::LoggedProcess;
using tarn::test::TempDir;
using tarn::test::TestPki;
using test::ManualClock;

// unbound serving DNS over HTTPS only, on 127.0.0.1 and a free port, answering from its local data;
// every other name is refused, so it never asks anyone else.
class Unbound {
public:
    // `cert` and `key`: the certificate chain the server sends and its key.
    Unbound(const std::string& cert, const std::string& key, const std::vector<std::string>& records)
        : port_(tarn::test::free_port()) {
        std::string conf = "server:\n";
        conf += "  interface: 127.0.0.1@" + std::to_string(port_) + "\n";
        conf += "  https-port: " + std::to_string(port_) + "\n";
        conf += "  tls-service-key: \"" + key + "\"\n";
        conf += "  tls-service-pem: \"" + cert + "\"\n";
        conf += "  http-endpoint: \"/dns-query\"\n";
        conf += "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  username: \"\"\n  chroot: \"\"\n";
        conf += "  pidfile: \"\"\n  directory: \"" + dir_.path() + "\"\n";
        conf +=
            "  rrset-roundrobin: no\n  do-ip6: no\n  do-udp: no\n  access-control: 127.0.0.0/8 allow\n  module-config: "
            "\"iterator\"\n";
        conf += "  local-zone: \".\" refuse\n  local-zone: \"test.\" static\n";
        for (const auto& r : records) conf += "  local-data: \"" + r + "\"\n";
        conf += "remote-control:\n  control-enable: no\n";
        tarn::test::write_file(dir_.file("unbound.conf"), conf);
        process_.emplace(std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", dir_.file("unbound.conf")});
        // It binds its ports before it reports the start of service.
        if (!process_->wait_for("start of service") || !tarn::test::accepts_tcp(port_)) {
            throw std::runtime_error("unbound did not start: " + process_->output());
        }
    }
    std::uint16_t port() const { return port_; }
    std::string entry(const std::string& path = "/some/path?x=1") const {
        return "https://localhost:" + std::to_string(port_) + path;
    }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::optional<LoggedProcess> process_;
};

const std::vector<std::string> kRecords = {
    "a.test. 300 IN A 192.0.2.7",        "both.test. 1 IN A 192.0.2.8",   "both.test. 1 IN AAAA 2001:db8::8",
    "six.test. 300 IN AAAA 2001:db8::6", "many.test. 300 IN A 192.0.2.1", "many.test. 300 IN A 192.0.2.2",
};

// Hosts file of the tests: none, unless a test writes one.
std::shared_ptr<const DnsClient> doh_client(const std::string& entry, const ManualClock& clock,
                                            std::string hosts_file = "/nonexistent/hosts") {
    return DnsClient::make(
        {.doh_servers = {entry}, .cache_size = 64, .now = clock.fn(), .hosts_file = std::move(hosts_file)});
}

struct DohResult {
    std::vector<std::string> ips;
    std::string error;
};

DohResult run_doh(asio::io_context& io, const std::shared_ptr<const DnsClient>& c, std::string host,
                  std::string entry) {
    return tarn::test::run_coro(
        io, [](std::shared_ptr<const DnsClient> c, std::string h, std::string e) -> asio::awaitable<DohResult> {
            DohResult r;
            try {
                auto entry = co_await c->lookup_with_doh(nullptr, std::move(h), std::move(e));
                r.ips = test::texts(entry.ips);
            } catch (const IoError& err) {
                r.error = err.message();
            }
            co_return r;
        }(c, std::move(host), std::move(entry)));
}

class DnsDoh : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki();
        ::setenv("SSL_CERT_FILE", pki->file("ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        if (!tarn::test::have_program("/usr/sbin/unbound") || !tarn::test::have_openssl()) {
            TARN_SKIP_MISSING("needs unbound and openssl (scripts/install-deps)");
        }
    }
    static inline TestPki* pki = nullptr;
    asio::io_context io;
    ManualClock clock;
};

TEST_F(DnsDoh, FirstByDohThenByCacheAnswersLiveSixThousandSeconds) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    Unbound server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    auto client = doh_client(server.entry(), clock);

    ::testing::internal::CaptureStdout();
    auto first = test::run_lookup(io, client, "a.test");
    const std::string out1 = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.ips, std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(out1, "find by doh\n");
    // The server's own address is cached under its host name, without the port.
    auto server_ip = client->get_cached("localhost");
    ASSERT_TRUE(server_ip);
    EXPECT_EQ(test::texts(*server_ip), std::vector<std::string>{"127.0.0.1"});

    ::testing::internal::CaptureStdout();
    auto second = test::run_lookup(io, client, "many.test");
    const std::string out2 = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(second.ips, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(out2, "find by cache\n");

    // The answers live 6000 s whatever their TTL (300 here).
    clock.advance(std::chrono::seconds(5999));
    EXPECT_TRUE(client->get_cached("a.test"));
    EXPECT_TRUE(client->get_cached("localhost"));
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(client->get_cached("a.test").error(), "entry expired");
}

TEST_F(DnsDoh, ARecordsFirstAaaaOnlyWithoutThem) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    Unbound server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    auto client = doh_client(server.entry("/"), clock);
    const struct {
        const char* name;
        std::vector<std::string> ips;
        std::string error;
    } rows[] = {
        {"both.test", {"192.0.2.8"}, ""},
        {"six.test", {"2001:db8::6"}, ""},
        {"none.test", {}, "no records"},
    };
    ::testing::internal::CaptureStdout();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = run_doh(io, client, r.name, server.entry());
        EXPECT_EQ(got.ips, r.ips);
        EXPECT_EQ(got.error, r.error);
    }
    ::testing::internal::GetCapturedStdout();
}

// The hosts file is consulted before the server, by every attempt; its answers live like the server's.
TEST_F(DnsDoh, TheHostsFileComesFirst) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    Unbound server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    TempDir dir;
    const std::string hosts = dir.file("hosts");
    tarn::test::write_file(hosts,
                           "# a comment line\n"
                           "192.0.2.50\thosts.test   Alias.Test # the canonical name and an alias\n"
                           "2001:db8::50 hosts.test\n"
                           "192.0.2.52 hosts.test\n"
                           "2001:db8::51 six-only.test\n"
                           "# 192.0.2.99 commented.test\n"
                           "not-an-address skipped.test\n"
                           "192.0.2.51 a.test.\n");
    auto client = doh_client(server.entry(), clock, hosts);
    const struct {
        const char* name;
        std::vector<std::string> ips;
    } rows[] = {
        {"hosts.test", {"192.0.2.50", "192.0.2.52"}},  // IPv4 first: the IPv6 line is not taken
        {"alias.test", {"192.0.2.50"}},                // an alias, in another case
        {"six-only.test", {"2001:db8::51"}},           // no IPv4 line: the IPv6 one
        {"a.test", {"192.0.2.51"}},                    // the file wins over the server's 192.0.2.7
        {"commented.test", {}},                        // not in the file, nor on the server
        {"skipped.test", {}},
        {"both.test", {"192.0.2.8"}},  // the server answers what the file does not list
    };
    ::testing::internal::CaptureStdout();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = test::run_lookup(io, client, r.name);
        EXPECT_EQ(got.ips, r.ips) << got.error;
    }
    ::testing::internal::GetCapturedStdout();

    // A file answer is cached by the lookup for 6000 s like any answer: a changed file is seen after that.
    tarn::test::write_file(hosts, "192.0.2.60 hosts.test\n");
    clock.advance(std::chrono::seconds(5999));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(test::run_lookup(io, client, "hosts.test").ips, (std::vector<std::string>{"192.0.2.50", "192.0.2.52"}));
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(test::run_lookup(io, client, "hosts.test").ips, std::vector<std::string>{"192.0.2.60"});
    ::testing::internal::GetCapturedStdout();
}

// The trace line of an answer shows the name escaped: a name holding control characters writes no
// line of its own into the log.
TEST_F(DnsDoh, TheAnswerTraceEscapesTheName) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    auto& log = tarn::test::LogCapture::get();
    ASSERT_TRUE(log.active());
    Unbound server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    TempDir dir;
    const std::string name = "evil\x1b[2K\x7f.test";
    tarn::test::write_file(dir.file("hosts"), "192.0.2.70 " + name + "\n");
    auto client = doh_client(server.entry(), clock, dir.file("hosts"));
    const auto mark = log.mark();
    ::testing::internal::CaptureStdout();
    auto r = run_doh(io, client, name, server.entry());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.ips, std::vector<std::string>{"192.0.2.70"}) << r.error;
    const std::string text = log.text_since(mark);
    EXPECT_NE(text.find("[TRACE] ips for evil\\x1b[2K\\x7f.test:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// A fully qualified name is asked as the name itself.
TEST_F(DnsDoh, FullyQualifiedNames) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    Unbound server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    auto client = doh_client(server.entry(), clock);
    ::testing::internal::CaptureStdout();
    auto got = run_doh(io, client, "a.test.", server.entry());
    auto bad = run_doh(io, client, "a.test..", server.entry());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.ips, std::vector<std::string>{"192.0.2.7"}) << got.error;
    EXPECT_EQ(bad.error.rfind("invalid domain name [a.test..]: ", 0), 0u) << bad.error;
}

TEST_F(DnsDoh, RefusesACertificateForAnotherNameOrFromAnotherCa) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    Unbound other_name(pki->file("wrong_name.pem"), pki->file("wrong_name.key"), kRecords);
    auto client = doh_client(other_name.entry(), clock);
    ::testing::internal::CaptureStdout();
    auto r = run_doh(io, client, "a.test", other_name.entry());
    EXPECT_EQ(r.error, "send failed: certificate verify failed: hostname mismatch");
    EXPECT_TRUE(r.ips.empty());

    // The right name, but the client trusts another CA only.
    Unbound good_server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    ::setenv("SSL_CERT_FILE", pki->file("other_ca.pem").c_str(), 1);
    auto distrusting = doh_client(good_server.entry(), clock);
    ::setenv("SSL_CERT_FILE", pki->file("ca.pem").c_str(), 1);
    auto r2 = run_doh(io, distrusting, "a.test", good_server.entry());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r2.error.rfind("send failed: certificate verify failed: ", 0), 0u) << r2.error;
    EXPECT_TRUE(r2.ips.empty());
}

TEST_F(DnsDoh, ServerAddressFromTheCacheNeedsNoSystemResolver) {
    if (option::MAX_DNS_RETRIES() == 0) GTEST_SKIP() << "needs attempts";
    Unbound server(pki->file("chain.pem"), pki->file("server.key"), kRecords);
    // A host name that the system cannot resolve: only the cache knows it, and the certificate is
    // checked for it, so the lookup fails at the handshake, after "find by cache".
    const std::string entry = "https://doh.invalid:" + std::to_string(server.port()) + "/dns-query";
    auto client = doh_client(entry, clock);
    client->cache_insert("doh.invalid", CacheEntry{{*parse_ip("127.0.0.1")}, clock.now() + std::chrono::hours(1)});
    ::testing::internal::CaptureStdout();
    auto r = run_doh(io, client, "a.test", entry);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 14), "find by cache\n");
    EXPECT_NE(r.error.find("hostname mismatch"), std::string::npos) << r.error;
}

TEST(DnsNoAttempts, DohMakesNoAttempt) {
    if (option::MAX_DNS_RETRIES() != 0) GTEST_SKIP() << "needs MAX_DNS_RETRIES=0";
    asio::io_context io;
    ManualClock clock;
    auto client = doh_client("https://localhost:1/dns-query", clock);
    ::testing::internal::CaptureStdout();
    auto r = run_doh(io, client, "a.test", "https://localhost:1/dns-query");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.error, "all lookup attempts failed");
}

TEST(DohServerEntry, HostAndPort) {
    const struct {
        const char* entry;
        const char* host;
        std::uint16_t port;
    } rows[] = {
        {"https://dns.example/dns-query", "dns.example", 443},
        {"https://dns.example/other/path?x=1", "dns.example", 443},
        {"https://dns.example", "dns.example", 443},
        {"https://dns.example:8443/dns-query", "dns.example", 8443},
        {"https://dns.example:0/", "dns.example:0", 443},
        {"https://dns.example:99999/", "dns.example:99999", 443},
        {"https://dns.example:x/", "dns.example:x", 443},
        {"https://[2001:db8::1]:853/q", "2001:db8::1", 853},
        {"https://[2001:db8::1]/q", "2001:db8::1", 443},
        {"xhttps://https://dns.example/q", "xdns.example", 443},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.entry);
        auto s = dns_client::parse_doh_server(r.entry);
        EXPECT_EQ(s.host, r.host);
        EXPECT_EQ(s.port, r.port);
    }
}

}  // namespace
}  // namespace tarn::app
