// The SOCKS5 road in one process: the conf text's DNS client, router and outbounds, the dispatcher and a
// SOCKS5 listener, driven by curl against a local HTTP server (python's http.server) and by raw
// sockets for the handshake. Everything listens on 127.0.0.1 with system-picked ports; names resolve
// through the conf's [Host] section only.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher/dispatcher.hpp"
#include "app/dns_client/dns_client.hpp"
#include "app/dns_client/dns_resolver.hpp"
#include "app/inbound/accept_loop.hpp"
#include "app/inbound/network_listener.hpp"
#include "app/outbound/manager.hpp"
#include "app/router/router.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "config/conf/config.hpp"
#include "proxy/socks/inbound/tcp.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace tarn::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// python's http.server on 127.0.0.1 serving `dir`; it writes its port to a file once it listens.
class HttpServer {
public:
    explicit HttpServer(const std::string& dir, const std::string& port_file)
        : proc_({"python3", "-c", kScript, dir, port_file}) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(port_file)) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("http server did not start");
            std::this_thread::sleep_for(20ms);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(test::read_file(port_file)));
    }
    std::uint16_t port() const { return port_; }

private:
    static constexpr const char* kScript = R"(
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
)";
    test::ChildProcess proc_;
    std::uint16_t port_ = 0;
};

std::string conf_text() {
    return R"([General]
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = 1080
[Proxy]
Direct = direct
Reject = reject
[Rule]
DOMAIN, blocked.test, Reject
DOMAIN, sniffed.test, Sniffed
FINAL, Direct
[Host]
static.test = 127.0.0.1
)";
}

// The core's pieces, built from the conf text as the runtime builds them, with the SOCKS5 listener
// bound to a system-picked port of the conf's address. The core runs on a thread of its own.
class Core {
public:
    explicit Core(std::uint16_t http_port) {
        // The "Sniffed" outbound sends everything to the HTTP server, so only a connection routed by its
        // sniffed name reaches it.
        std::string text = conf_text();
        text.replace(text.find("Reject = reject\n"), 0,
                     "Sniffed = redirect, 127.0.0.1, " + std::to_string(http_port) + "\n");
        auto cfg = config::conf::to_internal(config::conf::from_lines(config::conf::split_lines(text)));
        if (!cfg) throw std::runtime_error("conf: " + cfg.error().message);

        auto dns = DnsClient::create(&cfg->dns());
        if (!dns) throw std::runtime_error("dns: " + dns.error());
        dns_ = std::make_shared<Snapshot<DnsClient>>(*dns);
        router_ = std::make_shared<Snapshot<Router>>(
            std::make_shared<const Router>(&cfg->router(), std::make_shared<const SnapshotDomainResolver>(dns_)));
        auto outbounds = OutboundManager::create(cfg->outbounds(), dns_->load());
        if (!outbounds) throw std::runtime_error("outbounds: " + outbounds.error());
        outbounds_ = std::make_shared<Snapshot<OutboundManager>>(*outbounds);
        stats_ = std::make_shared<StatManager>();
        dispatcher_ = std::make_shared<const Dispatcher>(outbounds_, router_, dns_, stats_, nullptr);

        const auto& in = cfg->inbounds(0);
        auto handler = proxy::InboundHandler::create(
            in.tag(), std::make_shared<const proxy::socks::inbound::SocksInboundStreamHandler>(), nullptr);
        NetworkInboundListener listener{in.address(), static_cast<std::uint16_t>(in.port()), handler, dispatcher_,
                                        nullptr};
        auto addr = listener.socket_addr();
        if (!addr) throw std::runtime_error(addr.error());
        addr->port(0);
        auto acceptor = network_listener::bind_tcp(io_.get_executor(), *addr);
        if (!acceptor) throw std::runtime_error(acceptor.error().message());
        socks_ = acceptor->local_endpoint();
        asio::co_spawn(io_, network_listener::serve_tcp(std::move(*acceptor), handler, dispatcher_, nullptr),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Core() {
        work_.reset();
        io_.stop();
        thread_.join();
        // Then as the runtime ends: sessions still under way (a link whose end has not reached the core
        // yet, on a loaded machine) are cancelled and awaited before the context goes, rather than left
        // suspended holding one another.
        test::end_tasks(io_);
    }

    const SocketAddr& socks() const { return socks_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<Snapshot<DnsClient>> dns_;
    std::shared_ptr<Snapshot<Router>> router_;
    std::shared_ptr<Snapshot<OutboundManager>> outbounds_;
    std::shared_ptr<StatManager> stats_;
    std::shared_ptr<const Dispatcher> dispatcher_;
    SocketAddr socks_;
    std::thread thread_;
};

std::string sha256_of(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

class SocksRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_ = &test::LogCapture::get();
        dir_ = new test::TempDir();
        std::filesystem::create_directory(dir_->file("www"));
        std::mt19937 rng(7);
        std::string blob(1 << 20, '\0');
        for (auto& c : blob) c = static_cast<char>(rng());
        test::write_file(dir_->file("www/blob"), blob);
        blob_sha_ = new std::string(sha256_of(blob));
        test::write_file(dir_->file("www/small"), "small file\n");
        http_ = new HttpServer(dir_->file("www"), dir_->file("http.port"));
        core_ = new Core(http_->port());
    }
    static void TearDownTestSuite() {
        delete core_;
        delete http_;
        delete blob_sha_;
        delete dir_;
    }

    // Runs curl with the arguments (after the common ones); its exit code.
    static int curl(std::vector<std::string> args) {
        std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "30", "--noproxy", ""};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildProcess p(argv);
        const int status = p.wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string socks() { return tarn::to_string(core_->socks()); }
    static std::string http_port() { return std::to_string(http_->port()); }

    // Waits until the log holds a line matching `re` written after `mark` (lines are written when the
    // link ends, which may come just after the client has its answer).
    static std::string wait_for_line(std::size_t mark, const std::string& re) {
        const std::regex pattern(re);
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const std::string text = log_->text_since(mark);
            std::smatch m;
            if (std::regex_search(text, m, pattern)) return m.str();
            if (std::chrono::steady_clock::now() > end) return "";
            std::this_thread::sleep_for(10ms);
        }
    }

    static test::LogCapture* log_;
    static test::TempDir* dir_;
    static std::string* blob_sha_;
    static HttpServer* http_;
    static Core* core_;
};

test::LogCapture* SocksRoad::log_ = nullptr;
test::TempDir* SocksRoad::dir_ = nullptr;
std::string* SocksRoad::blob_sha_ = nullptr;
HttpServer* SocksRoad::http_ = nullptr;
Core* SocksRoad::core_ = nullptr;

TEST_F(SocksRoad, FetchesAFileByteExactThroughAStaticHost) {
    ASSERT_TRUE(log_->active());
    const auto mark = log_->mark();
    const std::string out = dir_->file("blob.out");
    ASSERT_EQ(curl({"--socks5-hostname", socks(), "-o", out, "http://static.test:" + http_port() + "/blob"}), 0);
    EXPECT_EQ(sha256_of(test::read_file(out)), *blob_sha_);

    // The link line: status, network, inbound tag, outbound tag, two times, the byte count, destination.
    const std::string line = wait_for_line(
        mark, R"(\]\[INFO\] \[OK\] \[tcp\] \[socks\] \[Direct\] \[\d+ms\] \[\d+ms\] \[1\.00mb\] static\.test:)" +
                  http_port() + "\n");
    EXPECT_FALSE(line.empty()) << log_->text_since(mark);
    EXPECT_FALSE(
        wait_for_line(
            mark, R"(\[DEBUG\] picked default route \[Direct\] for 127\.0\.0\.1:\d+ -> static\.test:)" + http_port())
            .empty());
}

TEST_F(SocksRoad, RoutesAnIpDestinationByItsSniffedHost) {
    const auto mark = log_->mark();
    const std::string out = dir_->file("small.out");
    // curl resolves the name itself (to 127.0.0.1, port 1, where nothing listens) and sends the
    // address; only the Host header carries the name.
    ASSERT_EQ(
        curl({"--socks5", socks(), "--resolve", "sniffed.test:1:127.0.0.1", "-o", out, "http://sniffed.test:1/small"}),
        0);
    EXPECT_EQ(test::read_file(out), "small file\n");
    EXPECT_FALSE(
        wait_for_line(
            mark, R"(\[DEBUG\] sniffed http domain sniffed\.test for tcp link 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:1\n)")
            .empty())
        << log_->text_since(mark);
    EXPECT_FALSE(
        wait_for_line(mark, R"(\[DEBUG\] picked route \[Sniffed\] for 127\.0\.0\.1:\d+ -> sniffed\.test:1\n)").empty());
    EXPECT_FALSE(
        wait_for_line(
            mark,
            R"(\[INFO\] \[OK\] \[tcp\] \[socks\] \[Sniffed\] \[\d+ms\] \[\d+ms\] \[[0-9.]+byte\] sniffed\.test:1\n)")
            .empty())
        << log_->text_since(mark);
}

TEST_F(SocksRoad, DropRuleFailsTheRequest) {
    const auto mark = log_->mark();
    EXPECT_NE(curl({"--socks5-hostname", socks(), "-o", dir_->file("blocked.out"),
                    "http://blocked.test:" + http_port() + "/small"}),
              0);
    EXPECT_FALSE(
        wait_for_line(
            mark, R"(\[INFO\] \[Err\] \[tcp\] \[socks\] \[Reject\] \[failed\] \[failed\] \[dropped\] blocked\.test:)" +
                      http_port() + "\n")
            .empty())
        << log_->text_since(mark);
}

// A raw client: writes `sent`, then reads until the server closes (or 64 KiB arrived).
Bytes raw_exchange(const SocketAddr& server, const Bytes& sent, bool reset_after_write = false) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(server);
    asio::write(s, asio::buffer(sent));
    if (reset_after_write) {
        test::set_linger_zero(s);
        s.close();
        return {};
    }
    Bytes got;
    Bytes buf(4096);
    boost::system::error_code ec;
    while (got.size() < (64u << 10)) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes connect_to_domain(const std::string& name, std::uint16_t port) {
    Bytes b{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    b.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return b;
}

TEST_F(SocksRoad, HandshakeRepliesOnTheWire) {
    const Bytes greeting{0x05, 0x01, 0x00};
    const Bytes accept{0x05, 0x00};
    const Bytes connected{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes sent;
        Bytes replied;    // the whole answer up to the server's close
        const char* log;  // the listener's debug line
    };
    // Each client sends no byte past the one the server refuses, so the server's close is a plain end
    // (a close with unread bytes would reset the connection and could discard the reply).
    const Case cases[] = {
        {"only user/password offered",
         {0x05, 0x01, 0x02},
         {0x05, 0xFF},
         "handle inbound tcp failed: unsupported socks5 authentication methods"},
        {"socks4 greeting", {0x04, 0x01}, {}, "handle inbound tcp failed: unknown socks version 4"},
        {"no methods", {0x05, 0x00}, {}, "handle inbound tcp failed: no socks5 authentication method specified"},
        {"bind", cat(greeting, {0x05, 0x02, 0x00}), accept, "handle inbound tcp failed: unsupported socks5 cmd 2"},
        {"address type 5", cat(greeting, {0x05, 0x01, 0x00, 0x05}), accept,
         "handle inbound tcp failed: invalid address type"},
        {"reserved byte", cat(greeting, {0x05, 0x01, 0x01}), accept,
         "handle inbound tcp failed: non-zero socks5 reserved field"},
        {"domain not utf-8", cat(greeting, {0x05, 0x01, 0x00, 0x03, 2, 0xC3, 0x28}), accept,
         "handle inbound tcp failed: invalid domain"},
        // The success reply goes out before the outbound is tried: a dropped destination still gets it.
        {"connect to a dropped name", cat(greeting, connect_to_domain("blocked.test", 80)), cat(accept, connected),
         "[INFO] [Err] [tcp] [socks] [Reject] [failed] [failed] [dropped] blocked.test:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mark = log_->mark();
        EXPECT_EQ(raw_exchange(core_->socks(), c.sent), c.replied);
        std::string re;
        for (char ch : std::string(c.log)) {
            if (std::string("[]().*+?^$\\|{}").find(ch) != std::string::npos) re += '\\';
            re += ch;
        }
        EXPECT_FALSE(wait_for_line(mark, re).empty()) << log_->text_since(mark);
    }
}

TEST_F(SocksRoad, PayloadSentWithTheRequestIsRelayed) {
    const std::string get = "GET /small HTTP/1.0\r\nHost: static.test\r\n\r\n";
    Bytes sent{0x05, 0x01, 0x00};
    sent = cat(sent, connect_to_domain("static.test", http_->port()));
    sent.insert(sent.end(), get.begin(), get.end());
    const Bytes got = raw_exchange(core_->socks(), sent);
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 12), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    const std::string body(got.begin() + 12, got.end());
    EXPECT_TRUE(body.starts_with("HTTP/1.0 200")) << body;
    EXPECT_TRUE(body.ends_with("small file\n")) << body;
}

TEST_F(SocksRoad, KeepsAcceptingAfterAClientResetsMidHandshake) {
    const auto mark = log_->mark();
    for (int i = 0; i < 3; ++i) raw_exchange(core_->socks(), {0x05, 0x02, 0x00}, true);
    EXPECT_FALSE(wait_for_line(mark, R"(\[DEBUG\] handle inbound tcp failed: )").empty());
    const std::string out = dir_->file("after-reset.out");
    ASSERT_EQ(curl({"--socks5-hostname", socks(), "-o", out, "http://static.test:" + http_port() + "/small"}), 0);
    EXPECT_EQ(test::read_file(out), "small file\n");
}

}  // namespace
}  // namespace tarn::app
