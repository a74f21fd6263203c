// The control interface over real HTTP on loopback, with the stand-in core behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TunnelService/QNTunnelService.hpp"
#include "WebService/App/Controllers/QNMediaController.hpp"
#include "WebService/App/configure.hpp"
#include "WebService/QNHttpServer.hpp"
#include "WebService/QNRoutes.hpp"
#include "fake_core/tarn_fake.hpp"

namespace tarn::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The parts of a reply the tests compare: status code, body text and Content-Type.
struct Reply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
};

class ControlInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::hold_starts(false);
        fake::clear_journal();
        // Routes must be configured before start so that requests find them; server_ keeps a
        // reference to routes_.
        configure(routes_, tunnel_);
        auto started = server_.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        port_ = server_.port();
        socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
    }

    void TearDown() override {
        // The gate is opened first so that a route reset still held by a test cannot keep server
        // stop and tunnel shutdown waiting.
        open_gate();
        server_.stop();
        // Ends any core a test left running before the fixture is destroyed.
        tunnel_.shutdown(std::chrono::seconds(60));
    }

    // Host value the guard accepts; port_ is known only after start.
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Sends raw request bytes on the test's connection and reads one reply.
    Reply exchange(const std::string& raw) {
        asio::write(socket_, asio::buffer(raw));
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        // buffer_ is shared by every read on socket_, so bytes read past one reply are kept for
        // the next on the same connection.
        return Reply{res.result_int(), res.body(), std::string(res[http::field::content_type])};
    }

    // A POST with the service's own Host, extra header lines and an optional body.
    Reply post(const std::string& target, std::optional<std::string> body = std::nullopt,
               const std::string& extra_headers = "") {
        std::string raw = "POST " + target + " HTTP/1.1\r\nHost: " + own_host() + "\r\n" + extra_headers;
        // Without a body, neither Content-Type nor Content-Length is sent; an empty string still
        // sends Content-Length: 0.
        if (body) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
        raw += "\r\n";
        if (body) raw += *body;
        return exchange(raw);
    }

    // Another connection to the service, whose reads give up after `timeout`.
    tcp::socket connect_with_timeout(std::chrono::seconds timeout) {
        tcp::socket s(client_io_);
        s.connect({asio::ip::make_address("127.0.0.1"), port_});
        // SO_RCVTIMEO makes a blocking read fail after the timeout, so a request that never gets
        // an answer fails the test instead of hanging it.
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }
    // Unlike post, this always sends Content-Length, 0 included, and returns the bytes instead of
    // sending them.
    std::string raw_post(const std::string& target, const std::string& body = "") {
        return "POST " + target + " HTTP/1.1\r\nHost: " + own_host() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }

    // While the gate is closed, a route reset waits for it to open.
    void close_gate() {
        std::lock_guard lk(gate_mu_);
        gate_open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard lk(gate_mu_);
            gate_open_ = true;
        }
        gate_cv_.notify_all();
    }

    // The counter is incremented by the tunnel's route-reset callback on the tunnel's side, and is
    // read by the test thread.
    std::atomic<int> resets_{0};
    // The result every route reset reports; tests set it false to make the reset fail.
    std::atomic<bool> reset_ok_{true};
    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    bool gate_open_ = true;
    // The gate members above must be declared first because this lambda uses them. A reset counts
    // itself, then waits up to 60 s for the gate before reporting reset_ok_.
    QNTunnelService tunnel_{[this] {
        ++resets_;
        std::unique_lock lk(gate_mu_);
        gate_cv_.wait_for(lk, std::chrono::seconds(60), [&] { return gate_open_; });
        return reset_ok_.load();
    }};
    // Declared before server_, so it is built earlier and destroyed later, as the server's
    // constructor requires.
    QNRoutes routes_;
    QNHttpServer server_{routes_, 0};
    std::uint16_t port_ = 0;
    // Declared before the sockets that use it, so it outlives them.
    asio::io_context client_io_;
    tcp::socket socket_{client_io_};
    beast::flat_buffer buffer_;
};

// The exact refusal body the server sends, e.g. {"error":true,"reason":"Forbidden"}.
std::string error_json(const char* reason) {
    return std::string(R"({"error":true,"reason":")") + reason + "\"}";
}

TEST_F(ControlInterfaceTest, RefusalsAndTheirStatuses) {
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> body;
        std::string headers;
        unsigned status;
        std::string reply;
    };
    // Expected order of checks on /media/start: no body or an empty one is 400, JSON that is not
    // an object is 412, an object without a string "data" is 422. Unknown paths are 404, and a web
    // Origin or a second foreign Host is 403.
    const Case cases[] = {
        {"no body", "/media/start", std::nullopt, "", 400, error_json("Bad Request")},
        {"empty body", "/media/start", "", "", 400, error_json("Bad Request")},
        {"array", "/media/start", "[1]", "", 412, error_json("Precondition Failed")},
        {"string", "/media/start", "\"x\"", "", 412, error_json("Precondition Failed")},
        {"not json", "/media/start", "hello", "", 412, error_json("Precondition Failed")},
        {"empty object", "/media/start", "{}", "", 422, error_json("Unprocessable Entity")},
        {"number data", "/media/start", R"({"data":1})", "", 422, error_json("Unprocessable Entity")},
        {"unknown path", "/media/pause", R"({"data":"x"})", "", 404, error_json("Not Found")},
        {"root", "/", std::nullopt, "", 404, error_json("Not Found")},
        {"web page", "/media/start", R"({"data":"x"})", "Origin: http://evil.example\r\n", 403,
         error_json("Forbidden")},
        {"sandboxed page", "/media/start", R"({"data":"x"})", "Origin: null\r\n", 403, error_json("Forbidden")},
        {"second Host", "/media/stop", std::nullopt, "Host: evil.example\r\n", 403, error_json("Forbidden")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
        // A refusal before the body closes the connection; start a new one for the next case.
        socket_.close();
        socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
    }
    // No refused request may reach the core or the route reset.
    EXPECT_EQ(fake::count_lines("run "), 0u);
    EXPECT_EQ(resets_, 0);
}

TEST_F(ControlInterfaceTest, ForeignHostAndOtherMethodsAreRefused) {
    struct Case {
        const char* name;
        std::string raw;
        unsigned status;
    };
    auto port = std::to_string(port_);
    // The "other port" case shows that a loopback name with the wrong port is still foreign. The
    // HTTP/1.0 request sends no Host and is refused too. GET on a POST route is 404.
    const std::vector<Case> cases = {
        {"foreign host", "POST /media/stop HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", 403},
        {"other port", "POST /media/stop HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 403},
        {"no host", "POST /media/stop HTTP/1.0\r\n\r\n", 403},
        {"GET", "GET /media/start HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 404},
        {"declared body above the limit",
         "POST /media/start HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 52428801\r\n\r\n", 413},
        {"not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = exchange(c.raw);
        EXPECT_EQ(r.status, c.status);
        socket_.close();
        socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
    }
    EXPECT_EQ(resets_, 0);
}

TEST_F(ControlInterfaceTest, StartAndStopTheCore) {
    auto r = post("/media/start", R"({"data":"[General]\nloglevel = info"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");
    // The start is answered before the core has registered, so the test waits for the journal
    // instead of checking it at once.
    ASSERT_TRUE(fake::wait_for_lines("registered 2"));
    EXPECT_EQ(fake::count_lines(R"(run 2 "[General]\nloglevel = info")"), 1u);

    // The same connection carries the next request; the stop answers once the core has ended.
    r = post("/media/stop");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");
    EXPECT_EQ(fake::count_lines("ended 2 0"), 1u);
    // One route reset for the start and one for the stop.
    EXPECT_EQ(resets_, 2);

    // A stop with nothing running still answers ok, and delivers no second shutdown, so the count
    // stays at one.
    r = post("/game/stop");
    EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");
    EXPECT_EQ(fake::count_lines("shutdown 2 true"), 1u);
}

// The start's reply does not wait for the core's verdict on the text; the failure is seen only in
// the journal.
TEST_F(ControlInterfaceTest, AStartTheCoreCannotUseIsStillAnsweredOk) {
    auto r = post("/media/start", R"({"data":"fail: not a configuration"})");
    EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");
    ASSERT_TRUE(fake::wait_for_lines("fail 2 2"));
}

TEST_F(ControlInterfaceTest, FailedRouteResetAnswers406) {
    reset_ok_ = false;
    auto r = post("/media/start", R"({"data":"x"})");
    EXPECT_EQ(r.status, 406u);
    EXPECT_EQ(r.body, error_json("Not Acceptable"));
    r = post("/media/stop");
    EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");
    EXPECT_TRUE(fake::journal().empty());
}

// The one HTTP thread serves HTTP only: while a start's route reset is still running (held here until
// the test lets it go), other requests are answered, and a stop answers within its bound.
TEST_F(ControlInterfaceTest, ASlowStartDoesNotHoldUpOtherRequests) {
    // Holds the start's route reset until open_gate, so the start request stays unanswered.
    close_gate();
    auto starter = connect_with_timeout(std::chrono::seconds(60));
    asio::write(starter, asio::buffer(raw_post("/media/start", R"({"data":"[General]"})")));
    // Polls for up to 30 s (6000 × 5 ms) for the reset to begin.
    for (int i = 0; i < 6000 && resets_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(resets_, 1) << "the start's route reset did not begin";

    const auto read_reply = [](tcp::socket& s) {
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        boost::system::error_code ec;
        http::read(s, buf, res, ec);
        return ec ? "error: " + ec.message() : std::to_string(res.result_int()) + " " + res.body();
    };
    // A 5 s read timeout: the interface request must be answered while the start is still held.
    auto other = connect_with_timeout(std::chrono::seconds(5));
    asio::write(other, asio::buffer(raw_post("/tools/interface")));
    EXPECT_TRUE(read_reply(other).starts_with("200 ")) << "the interface request waited for the start";

    // The stop queues behind the held start; it answers by its bound all the same.
    auto stopper =
        connect_with_timeout(std::chrono::duration_cast<std::chrono::seconds>(QNMediaController::kStopReplyBound) +
                             std::chrono::seconds(10));
    asio::write(stopper, asio::buffer(raw_post("/media/stop")));
    EXPECT_EQ(read_reply(stopper), R"(200 {"msg":"ok","code":0})");

    // Releasing the reset lets the start finish and send its delayed answer.
    open_gate();
    EXPECT_EQ(read_reply(starter), R"(200 {"msg":"ok","code":0})");
}

TEST_F(ControlInterfaceTest, InterfaceReplyCarriesData) {
    auto r = post("/tools/interface");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.starts_with(R"({"msg":"ok","code":0,"data":")")) << r.body;
}

// 51 chunks of 1 MiB (51 MiB) exceed the 50 MiB limit, so the server must refuse while the body is
// still arriving.
TEST_F(ControlInterfaceTest, ChunkedBodyBeyondTheLimitIs413) {
    // No length announced: the limit is found while reading.
    std::string raw = "POST /media/start HTTP/1.1\r\nHost: " + own_host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(socket_, asio::buffer(raw));
    std::string chunk(1 << 20, ' ');
    char size_line[32];
    // Hex chunk size line: 1 << 20 gives "100000\r\n".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    boost::system::error_code ec;
    // Writing stops at the first error, since the server may stop reading or close once the limit
    // is passed; the 413 must still be readable.
    for (int i = 0; i < 51 && !ec; ++i) {
        std::string part = size_line + chunk + "\r\n";
        asio::write(socket_, asio::buffer(part), ec);
    }
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 413u);
}

}  // namespace
}  // namespace tarn::host
