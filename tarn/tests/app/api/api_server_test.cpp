// The control API of a running core: a runtime started from a conf file by tarn::start on a thread of
// its own, with API_LISTEN pointing at a free loopback port, asked over real connections.
#include "app/api/api_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "app/api/stats.hpp"
#include "app/outbound/manager.hpp"
#include "app/outbound/selector.hpp"
#include "app/router/router.hpp"
#include "common/async/tasks.hpp"
#include "config/proto/settings_codec.hpp"
#include "lib/runtime.hpp"
#include "settings.pb.h"
#include "support/test_support.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::uint16_t g_port = 0;

// A port that was free a moment ago: the API address is an option, read once per process.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

std::string host_header() {
    return "127.0.0.1:" + std::to_string(g_port);
}

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.contains(name); }
};

// Sends `raw` (a whole request, or the start of one) and reads one reply; `head` for a reply to HEAD.
Reply http_exchange(const std::string& raw, bool head = false) {
    asio::io_context io;
    tcp::socket s(io);
    Reply r;
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port), ec);
    if (!ec) asio::write(s, asio::buffer(raw), ec);
    if (ec) return r;  // status 0: no server
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(s, buf, parser, ec);
    if (ec) return r;
    auto& res = parser.get();
    r.status = res.result_int();
    for (auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
}

Reply request(const std::string& method, const std::string& target, const std::string& extra = "",
              const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host_header() + "\r\n" + extra;
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return http_exchange(raw, method == "HEAD");
}

std::string conf(const std::string& rules) {
    return "[General]\nloglevel = info\ndns-server = 127.0.0.1\n"
           "[Proxy]\nDirect = direct\nReject = reject\n[Proxy Group]\nPick = select, Direct, Reject\n[Rule]\n" +
           rules + "FINAL, Direct\n";
}

std::size_t rule_count(RuntimeId id) {
    return RUNTIME_MANAGER().with_runtime(id, [](const std::shared_ptr<RuntimeManager>& m) -> std::size_t {
        return m ? m->router->load()->rules().size() : 0;
    });
}

test::TempDir& cache_dir() {
    static test::TempDir dir;
    return dir;
}

const std::string& core_log() {
    static const std::string path = cache_dir().file("core.log");
    return path;
}

// One runtime started from a conf file, serving the API; shut down at the end if the test did not.
class RunningCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_port == 0) {
            g_port = free_port();
            ::setenv("API_LISTEN", host_header().c_str(), 1);
            ::setenv("IS_ENCRYPT_CONF", "false", 1);
            ::setenv("CACHE_LOCATION", cache_dir().path().c_str(), 1);
            // The runtimes of this process log to a file the tests read.
            ::setenv("LOG_FILE_OUT", core_log().c_str(), 1);
        }
    }

    void SetUp() override {
        path_ = dir_.file("core.conf");
        test::write_file(path_, conf("DOMAIN, a.test, Reject\n"));
        start_core();
    }

    void start_core() {
        done_ = false;
        thread_ = std::thread([this] {
            result_ = start(kId, {ConfigSource{ConfigSource::File{path_}}, option_});
            done_ = true;
        });
        // The API socket is bound before the runtime is registered.
        for (int i = 0; i < 1000 && !done_ && !RUNTIME_MANAGER().with_runtime(kId, [](auto m) { return m != nullptr; });
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(RUNTIME_MANAGER().contains(kId));
    }

    // Waits for the start to return (at most 10 s); false when it did not.
    bool ended() {
        for (int i = 0; i < 2000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done_ && thread_.joinable()) thread_.join();
        return done_;
    }

    void TearDown() override {
        if (!done_) request_shutdown(kId);
        if (thread_.joinable()) thread_.join();
    }

    static constexpr RuntimeId kId = 61;
    RuntimeOption option_{RuntimeOption::SingleThread{}};
    test::TempDir dir_;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::expected<void, Error> result_ = std::unexpected(Error::channel_recv());
};

TEST_F(RunningCore, RequestsAndTheirReplies) {
    const std::string web = "Origin: http://page.test\r\n";
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string headers;
        unsigned status;
        std::string body;
        std::optional<std::string> content_type;  // none: no Content-Type header
        std::optional<std::string> allow_origin;  // none: no Access-Control-Allow-Origin
    };
    const std::string json = "application/json";
    const std::string text = "text/plain; charset=utf-8";
    const std::string zeros = R"({"download":0,"upload":0})";
    const Case cases[] = {
        {"totals", "GET", "/api/v1/app/stat", "", 200, zeros, json, {}},
        {"trailing slash", "GET", "/api/v1/app/stat/", "", 200, zeros, json, {}},
        {"query ignored", "GET", "/api/v1/app/stat?x=1&x=2&%zz", "", 200, zeros, json, {}},
        {"total", "GET", "/api/v1/app/stat/total", "", 200, R"({"total":0})", json, {}},
        {"two slashes", "GET", "/api/v1/app/stat//", "", 404, "", {}, {}},
        {"upper case", "GET", "/API/v1/app/stat", "", 404, "", {}, {}},
        {"escaped letter", "GET", "/api/v1/app/%73tat", "", 404, "", {}, {}},
        {"root", "GET", "/", "", 404, "", {}, {}},
        {"prefix", "GET", "/api/v1", "", 404, "", {}, {}},
        {"POST to a GET route", "POST", "/api/v1/app/stat", "", 405, "HTTP method not allowed", text, {}},
        {"GET to a POST route", "GET", "/api/v1/runtime/reload", "", 405, "HTTP method not allowed", text, {}},
        {"HEAD is not GET", "HEAD", "/api/v1/app/stat", "", 405, "", text, {}},
        {"PUT", "PUT", "/api/v1/runtime/shutdown", "", 405, "HTTP method not allowed", text, {}},
        {"preflight for DELETE",
         "OPTIONS",
         "/api/v1/app/stat",
         web + "Access-Control-Request-Method: DELETE\r\n",
         403,
         "CORS request forbidden: request-method not allowed",
         text,
         {}},
        {"preflight without a method",
         "OPTIONS",
         "/api/v1/app/stat",
         web,
         403,
         "CORS request forbidden: request-method not allowed",
         text,
         {}},
        {"preflight for GET",
         "OPTIONS",
         "/anything",
         web + "Access-Control-Request-Method: GET\r\n",
         200,
         "",
         {},
         "http://page.test"},
        {"preflight with headers",
         "OPTIONS",
         "/api/v1/app/stat",
         web + "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-a\r\n",
         403,
         "CORS request forbidden: header not allowed",
         text,
         {}},
        {"preflight for POST from a page",
         "OPTIONS",
         "/api/v1/runtime/shutdown",
         web + "Access-Control-Request-Method: POST\r\n",
         403,
         "CORS request forbidden: origin not allowed",
         text,
         {}},
        {"preflight for POST from an app",
         "OPTIONS",
         "/api/v1/runtime/shutdown",
         "Origin: app://front-end\r\nAccess-Control-Request-Method: POST\r\n",
         200,
         "",
         {},
         "app://front-end"},
        {"OPTIONS without Origin", "OPTIONS", "/api/v1/app/stat", "", 405, "HTTP method not allowed", text, {}},
        {"OPTIONS without Origin elsewhere", "OPTIONS", "/nothing", "", 404, "", {}, {}},
        {"GET from a page", "GET", "/api/v1/app/stat", web, 200, zeros, json, "http://page.test"},
        {"GET from a page, no route", "GET", "/nothing", web, 404, "", {}, {}},
        {"shutdown from a page",
         "POST",
         "/api/v1/runtime/shutdown",
         web,
         403,
         "CORS request forbidden: origin not allowed",
         text,
         {}},
        {"reload from a sandboxed page",
         "POST",
         "/api/v1/runtime/reload",
         "Origin: null\r\n",
         403,
         "CORS request forbidden: origin not allowed",
         text,
         {}},
        {"shutdown from an https page",
         "POST",
         "/api/v1/runtime/shutdown",
         "Origin: https://page.test\r\n",
         403,
         "CORS request forbidden: origin not allowed",
         text,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRAFFIC_TOTALS()->download = 0;
        TRAFFIC_TOTALS()->upload = 0;
        TRAFFIC_TOTALS()->total = 0;
        auto r = request(c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.has("content-type"), c.content_type.has_value());
        if (c.content_type && r.has("content-type")) {
            EXPECT_EQ(r.headers["content-type"], *c.content_type);
        }
        EXPECT_EQ(r.has("access-control-allow-origin"), c.allow_origin.has_value());
        if (c.allow_origin && r.has("access-control-allow-origin")) {
            EXPECT_EQ(r.headers["access-control-allow-origin"], *c.allow_origin);
        }
    }
    // The refused shutdown left the runtime running.
    EXPECT_TRUE(RUNTIME_MANAGER().contains(kId));
}

TEST_F(RunningCore, HostMustBeTheListenAddress) {
    const std::string port = std::to_string(g_port);
    struct Case {
        std::string raw;
        unsigned status;
    };
    const Case cases[] = {
        {"GET /api/v1/app/stat HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n", 200},
        {"GET /api/v1/app/stat HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n", 200},
        // DNS rebinding: the page's own name, resolved to this address.
        {"GET /api/v1/app/stat HTTP/1.1\r\nHost: rebound.page.test:" + port + "\r\nConnection: close\r\n\r\n", 403},
        {"POST /api/v1/runtime/shutdown HTTP/1.1\r\nHost: rebound.page.test:" + port + "\r\nConnection: close\r\n\r\n",
         403},
        {"GET /api/v1/app/stat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403},
        {"GET /api/v1/app/stat HTTP/1.0\r\n\r\n", 403},
        {"GET /api/v1/app/stat HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nHost: evil.test\r\nConnection: close\r\n\r\n",
         403},
        {"NOT A REQUEST\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = http_exchange(c.raw);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "Forbidden: host not allowed");
        }
    }
    EXPECT_TRUE(RUNTIME_MANAGER().contains(kId));
}

TEST_F(RunningCore, TotalsAreReadAndResetPerCounter) {
    auto totals = TRAFFIC_TOTALS();
    totals->download = 1536;
    totals->upload = 0;
    totals->total = 1536;
    EXPECT_EQ(request("GET", "/api/v1/app/stat").body, R"({"download":1536,"upload":0})");
    EXPECT_EQ(request("GET", "/api/v1/app/stat").body, R"({"download":0,"upload":0})");
    // Reading download and upload left total alone; reading it resets only it.
    totals->download = 7;
    EXPECT_EQ(request("GET", "/api/v1/app/stat/total").body, R"({"total":1536})");
    EXPECT_EQ(request("GET", "/api/v1/app/stat/total").body, R"({"total":0})");
    EXPECT_EQ(totals->download.load(), 7u);

    totals->download = UINT64_MAX;
    totals->upload = UINT64_MAX - 1;
    totals->total = UINT64_MAX;
    EXPECT_EQ(request("GET", "/api/v1/app/stat").body,
              R"({"download":18446744073709551615,"upload":18446744073709551614})");
    EXPECT_EQ(request("GET", "/api/v1/app/stat/total").body, R"({"total":18446744073709551615})");

    // A new runtime of the same process keeps the counters: only the reads reset them.
    totals->total = 99;
    EXPECT_EQ(request("POST", "/api/v1/runtime/shutdown").status, 200u);
    ASSERT_TRUE(ended());
    start_core();
    EXPECT_EQ(request("GET", "/api/v1/app/stat/total").body, R"({"total":99})");
}

TEST_F(RunningCore, SelectorRoutesReadAndChangeTheSelectOutbound) {
    const std::string cache = cache_dir().file("selector.cache");
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    } cases[] = {
        {"GET", "/api/v1/app/outbound/selects?outbound=Pick", 200, R"(["Direct","Reject"])"},
        {"GET", "/api/v1/app/outbound/select?outbound=Pick&select=Reject", 200, R"({"selected":"Direct"})"},
        {"GET", "/api/v1/app/outbound/select", 200, R"({"selected":null})"},
        {"GET", "/api/v1/app/outbound/selects?outbound=pick", 200, R"({"selected":null})"},
        {"GET", "/api/v1/app/outbound/select?outbound=Direct", 200, R"({"selected":null})"},
        {"POST", "/api/v1/app/outbound/select?outbound=Pick&select=Nope", 202, ""},
        {"POST", "/api/v1/app/outbound/select?outbound=Pick", 202, ""},
        {"POST", "/api/v1/app/outbound/select?outbound=Direct&select=Direct", 202, ""},
        {"GET", "/api/v1/app/outbound/select?outbound=Pick", 200, R"({"selected":"Direct"})"},
        {"POST", "/api/v1/app/outbound/select?outbound=Pick&select=Reject", 200, ""},
        {"GET", "/api/v1/app/outbound/select?outbound=Pick", 200, R"({"selected":"Reject"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = request(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // The choice is in the cache file by the time the POST has been answered.
    const std::string stored = test::read_file(cache);
    EXPECT_NE(stored.find("Pick"), std::string::npos);
    EXPECT_NE(stored.find("Reject"), std::string::npos);

    // A new start restores it from the file.
    request_shutdown(kId);
    ASSERT_TRUE(ended());
    start_core();
    EXPECT_EQ(request("GET", "/api/v1/app/outbound/select?outbound=Pick").body, R"({"selected":"Reject"})");
    EXPECT_EQ(request("POST", "/api/v1/app/outbound/select?outbound=Pick&select=Direct").status, 200u);
}

// Selections whose cache write waits (the writer is held by an earlier change) when the runtime stops:
// every request ends with the runtime, and once the writer goes on, nothing of the runtime that has gone
// is touched.
TEST_F(RunningCore, StopWhileSelectionsWaitForTheCacheWriter) {
    auto selector = RUNTIME_MANAGER().with_runtime(kId, [](const std::shared_ptr<RuntimeManager>& m) {
        return m->outbound_manager->load()->get_selector("Pick");
    });
    ASSERT_TRUE(selector);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(selector->set_selected("Direct", [released] { released.wait(); }));

    asio::io_context io;
    std::vector<tcp::socket> posts;
    const std::string post =
        "POST /api/v1/app/outbound/select?outbound=Pick&select=Reject HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n";
    for (int i = 0; i < 60; ++i) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port));
        asio::write(s, asio::buffer(post));
        posts.push_back(std::move(s));
    }
    // The requests were read before this one is answered: the runtime serves them in turn on its one
    // thread.
    EXPECT_EQ(request("GET", "/api/v1/app/stat/total").status, 200u);
    const std::size_t log_mark = test::read_file(core_log()).size();

    EXPECT_TRUE(request_shutdown(kId));
    const bool stopped = ended();
    release.set_value();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(result_.has_value());
    const std::string log = test::read_file(core_log()).substr(log_mark);
    EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
    // The writer works through the queued changes (their requests are gone) and then this one.
    EXPECT_TRUE(selector->set_selected("Direct").has_value());
    for (auto& s : posts) {
        boost::system::error_code ec;
        std::array<char, 256> buf{};
        s.read_some(asio::buffer(buf), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
}

TEST_F(RunningCore, StatisticsRoutesAskForThePassword) {
    const std::string pw = app::api_server::expected_password(
        app::api_server::local_date(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())), "");
    for (const char* q : {"", "?password=", "?password=wrong", "?password=A"}) {
        SCOPED_TRACE(q);
        auto json = request("GET", std::string("/api/v1/runtime/stat/json") + q);
        EXPECT_EQ(json.status, 200u);
        EXPECT_EQ(json.body, "[]");
        EXPECT_EQ(json.headers["content-type"], "application/json");
        auto html = request("GET", std::string("/api/v1/runtime/stat/html") + q);
        EXPECT_EQ(html.status, 200u);
        EXPECT_EQ(html.body, "");
        EXPECT_EQ(html.headers["content-type"], "text/html; charset=utf-8");
    }
    auto page = request("GET", "/api/v1/runtime/stat/html?password=" + pw);
    EXPECT_NE(page.body.find("Total 0<br>Active 0<br>"), std::string::npos);
    EXPECT_TRUE(page.body.ends_with("</table></html>"));
    EXPECT_EQ(request("GET", "/api/v1/runtime/stat/json?password=" + pw).body, "[]");
    EXPECT_EQ(request("GET", "/api/v1/runtime/stat/json?password=a&password=a").status, 400u);

    // A web page may not read the links across origins; the totals stay readable.
    const std::string web = "Origin: http://page.test\r\n";
    EXPECT_FALSE(request("GET", "/api/v1/runtime/stat/json?password=" + pw, web).has("access-control-allow-origin"));
    EXPECT_FALSE(request("GET", "/api/v1/runtime/stat/html?password=" + pw, web).has("access-control-allow-origin"));
    EXPECT_TRUE(request("GET", "/api/v1/app/stat", web).has("access-control-allow-origin"));
}

TEST_F(RunningCore, ReloadFromTheFile) {
    EXPECT_EQ(rule_count(kId), 1u);
    test::write_file(path_, conf("DOMAIN, a.test, Reject\nDOMAIN-SUFFIX, b.test, Reject\nDOMAIN, c.test, Direct\n"));
    // A body sent with the request is ignored.
    auto r = request("POST", "/api/v1/runtime/reload", "", "ignored body");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("content-type"));
    EXPECT_EQ(rule_count(kId), 3u);

    // A file that does not convert, then a file that is gone: 202, and the routing stays as it was.
    test::write_file(path_, "[Proxy]\nV = vless, 192.0.2.1, 443\n");
    EXPECT_EQ(request("POST", "/api/v1/runtime/reload").status, 202u);
    EXPECT_EQ(rule_count(kId), 3u);
    std::remove(path_.c_str());
    r = request("POST", "/api/v1/runtime/reload");
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(rule_count(kId), 3u);
}

TEST_F(RunningCore, ShutdownEndsTheRuntime) {
    // Keep-alive: the reply arrives before the runtime ends and closes the connection.
    auto r = http_exchange("POST /api/v1/runtime/shutdown HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(ended());
    EXPECT_TRUE(result_.has_value());
    EXPECT_FALSE(RUNTIME_MANAGER().contains(kId));
    // The API went with it.
    EXPECT_EQ(http_exchange("GET /api/v1/app/stat HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n").status, 0u);

    // With the address held by another socket, the start fails and names it.
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port));
    auto failed = start(kId, {ConfigSource{ConfigSource::File{path_}}, RuntimeOption{RuntimeOption::SingleThread{}}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Error::Kind::Config);
    EXPECT_EQ(failed.error().message(), "error binding to " + host_header() + ": Address already in use");
    EXPECT_FALSE(RUNTIME_MANAGER().contains(kId));
}

TEST_F(RunningCore, HalfSentRequestHoldsOnlyItsConnection) {
    asio::io_context io;
    tcp::socket slow(io);
    slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port));
    asio::write(slow, asio::buffer(std::string("GET /api/v1/app/stat HTTP/1.1\r\nHost: 127.")));
    // Meanwhile other requests are served on the single runtime thread, and the slow one is answered
    // once it is complete.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request("GET", "/api/v1/app/stat/total").status, 200u);
    asio::write(slow, asio::buffer("0.0.1:" + std::to_string(g_port) + "\r\nConnection: close\r\n\r\n"));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(slow, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
}

// ---- what one client may hold --------------------------------------------------------------------

// A server with small limits on a context of the test's own, asked by clients on the same context.
class ApiLimits : public ::testing::Test {
protected:
    static constexpr auto kLimit = std::chrono::milliseconds(200);

    void serve(std::size_t max_connections, std::chrono::steady_clock::duration limit = kLimit) {
        app::ApiServer server(std::make_shared<app::api::RuntimeControl>(), TRAFFIC_TOTALS());
        auto s = server.serve(io_.get_executor(), *parse_socket_addr("127.0.0.1:0"),
                              app::ApiServer::Limits{limit, max_connections});
        ASSERT_TRUE(s.has_value()) << s.error();
        addr_ = s->local_addr;
        async::spawn(io_.get_executor(), std::move(s->runner));
    }
    void TearDown() override { test::end_tasks(io_); }

    asio::awaitable<tcp::socket> connect() {
        tcp::socket s(io_);
        co_await s.async_connect(addr_, asio::use_awaitable);
        co_return s;
    }
    asio::awaitable<void> send(tcp::socket& s, const std::string& bytes) {
        co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    }
    // What the server sends until it closes the connection, and how long that took; a server that
    // keeps the connection past `give_up` leaves `closed` false.
    struct Until {
        std::string got;
        bool closed = false;
        std::chrono::steady_clock::duration after{};
    };
    asio::awaitable<Until> until_closed(tcp::socket& s, std::chrono::steady_clock::duration give_up) {
        Until u;
        const auto start = std::chrono::steady_clock::now();
        asio::steady_timer guard(io_, give_up);
        guard.async_wait([&](boost::system::error_code ec) {
            if (!ec) s.cancel();
        });
        std::array<char, 4096> buf{};
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            u.got.append(buf.data(), n);
            if (ec) {
                u.closed = ec != asio::error::operation_aborted;
                break;
            }
        }
        guard.cancel();
        u.after = std::chrono::steady_clock::now() - start;
        co_return u;
    }

    std::string get(const std::string& connection) const {
        return "GET /api/v1/app/stat/total HTTP/1.1\r\nHost: " + to_string(addr_) + "\r\n" + connection + "\r\n";
    }

    asio::io_context io_;
    SocketAddr addr_;
};

// Connections that send nothing, or part of a request, or stay open after a reply are closed once the
// request time has passed; a client that sends its request in time is answered.
TEST_F(ApiLimits, SlowAndIdleConnectionsAreClosed) {
    serve(8);
    struct Case {
        const char* name;
        std::string sent;
        bool answered;
    } cases[] = {
        {"nothing sent", "", false},
        {"half a request head", "GET /api/v1/app/stat HTTP/1.1\r\nHo", false},
        {"a head whose body never comes",
         "POST /api/v1/runtime/reload HTTP/1.1\r\nHost: " + to_string(addr_) + "\r\nContent-Length: 10\r\n\r\nabc",
         false},
        {"idle after a keep-alive reply", get(""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto u = test::run_coro(io_, [&]() -> asio::awaitable<Until> {
            auto s = co_await connect();
            if (!c.sent.empty()) co_await send(s, c.sent);
            co_return co_await until_closed(s, std::chrono::seconds(20));
        }());
        EXPECT_TRUE(u.closed) << "the connection was held for 20 s";
        EXPECT_GE(u.after, kLimit / 2);
        EXPECT_EQ(u.got.starts_with("HTTP/1.1 200 OK"), c.answered) << u.got;
    }
    // A request that comes whole within the limit, in pieces, is served.
    const auto u = test::run_coro(io_, [&]() -> asio::awaitable<Until> {
        auto s = co_await connect();
        const std::string request = get("Connection: close\r\n");
        co_await send(s, request.substr(0, 10));
        asio::steady_timer pause(io_, kLimit / 4);
        co_await pause.async_wait(asio::use_awaitable);
        co_await send(s, request.substr(10));
        co_return co_await until_closed(s, std::chrono::seconds(20));
    }());
    EXPECT_TRUE(u.got.starts_with("HTTP/1.1 200 OK")) << u.got;
}

// Above the cap, a new connection is closed at once while the others are held; once one of them ends,
// a new connection is served again.
TEST_F(ApiLimits, ConnectionsAboveTheCapAreClosedAtOnce) {
    serve(2, std::chrono::seconds(30));  // the held connections outlive the test
    const auto r = test::run_coro(io_, [&]() -> asio::awaitable<std::vector<Until>> {
        auto a = co_await connect();
        auto b = co_await connect();
        co_await send(a, "GET /api/v1/app/stat/total HTTP/1.1\r\n");  // both held, half-sent
        co_await send(b, "GET /api/v1/app/stat/total HTTP/1.1\r\n");
        std::vector<Until> out;
        auto c = co_await connect();
        co_await send(c, get(""));
        out.push_back(co_await until_closed(c, std::chrono::seconds(5)));
        a.close();
        // The server sees `a` go at its next read; the new connection may come just before that.
        for (int i = 0; i < 50; ++i) {
            auto d = co_await connect();
            co_await send(d, get("Connection: close\r\n"));
            auto u = co_await until_closed(d, std::chrono::seconds(5));
            const bool served = !u.got.empty();
            out.push_back(std::move(u));
            if (served) break;
        }
        co_return out;
    }());
    ASSERT_GE(r.size(), 2u);
    EXPECT_TRUE(r[0].closed) << "a third connection was held";
    EXPECT_EQ(r[0].got, "");
    EXPECT_TRUE(r.back().got.starts_with("HTTP/1.1 200 OK")) << r.back().got;
}

TEST(ApiServer, BindFailureNamesTheAddress) {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const SocketAddr taken = holder.local_endpoint();
    app::ApiServer server(std::make_shared<app::api::RuntimeControl>(), TRAFFIC_TOTALS());
    auto r = server.serve(io.get_executor(), taken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "error binding to " + to_string(taken) + ": Address already in use");

    // Port 0: the system picks one.
    auto ok = server.serve(io.get_executor(), *parse_socket_addr("127.0.0.1:0"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_NE(ok->local_addr.port(), 0);
}

// The same core with worker threads: API connections are served on the worker loops, beside the
// reloads on the main loop.
class RunningCoreWithThreads : public RunningCore {
protected:
    RunningCoreWithThreads() { option_.value = RuntimeOption::MultiThread{3, 0}; }
};

// A select POST answered 200 keeps its choice whatever reload runs at the same moment: in the outbounds
// the API shows afterwards and in the cache file.
TEST_F(RunningCoreWithThreads, SelectRacingAReloadKeepsTheChoice) {
    const std::string cache = cache_dir().file("selector.cache");
    auto stored_choice = [&] {
        auto msg = config::parse_from_bytes<config::SelectorCache>(test::read_file(cache));
        if (!msg) return std::string("<undecodable>");
        auto it = msg->selected().find("Pick");
        return it == msg->selected().end() ? std::string("<none>") : it->second;
    };
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const std::string actor = i % 2 ? "Reject" : "Direct";
        std::int32_t reloaded = -1;
        std::thread reload([&] { reloaded = request_reload(kId); });
        auto r = request("POST", "/api/v1/app/outbound/select?outbound=Pick&select=" + actor);
        reload.join();
        ASSERT_EQ(r.status, 200u);
        ASSERT_EQ(reloaded, 0);
        ASSERT_EQ(request("GET", "/api/v1/app/outbound/select?outbound=Pick").body,
                  R"({"selected":")" + actor + R"("})");
        ASSERT_EQ(stored_choice(), actor);
    }
}

}  // namespace
}  // namespace tarn
