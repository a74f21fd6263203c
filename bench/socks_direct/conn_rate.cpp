// Connections per second for small HTTP requests, straight to a server or through a SOCKS5 proxy.
//
//   bench_socks_conn_rate [--socks HOST:PORT] [--name NAME] [--concurrency N] [--seconds S]
//                         [--body BYTES] [--threads T] [--close-by server|client]
//
// The program serves the requests itself: an HTTP/1.0 server on 127.0.0.1 (a free port) answers every
// request with BYTES of body and closes. N clients, each in a loop, connect (to the server, or to the
// proxy and ask it with CONNECT for the server's address, or for NAME and the server's port when NAME
// is given), send a GET, read the answer to its end and check its length. With --close-by client (a
// connect-request-response round, as netperf's TCP_CRR times it) the client closes the connection as
// soon as the whole answer arrived instead of reading on to the end the server sent after it: a proxy
// that holds the client's side open a while after the server's end is not timed. After S seconds it
// prints
//   connections/s <rate> ok <n> failed <m> p50_ms <a> p99_ms <b> max_ms <c>
// A connection counts when the whole answer arrived; the times are those of the counted connections,
// from the connect to the whole answer.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

struct Options {
    std::optional<tcp::endpoint> socks;
    std::string name;
    int concurrency = 64;
    int seconds = 5;
    std::size_t body = 1024;
    int threads = 2;
    bool client_closes = false;
};

std::atomic<std::uint64_t> g_ok{0};
std::atomic<std::uint64_t> g_failed{0};
std::mutex g_times_lock;
std::vector<double> g_times_ms;  // of the counted connections, gathered when each client ends

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_socks_conn_rate [--socks HOST:PORT] [--name NAME] [--concurrency N] [--seconds S]\n"
                 "                             [--body BYTES] [--threads T] [--close-by server|client]\n");
    std::exit(2);
}

tcp::endpoint parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) usage();
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(text.substr(0, colon), ec);
    if (ec) usage();
    return {addr, static_cast<unsigned short>(std::atoi(text.c_str() + colon + 1))};
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (a == "--socks") {
            o.socks = parse_endpoint(v);
        } else if (a == "--name") {
            o.name = v;
        } else if (a == "--concurrency") {
            o.concurrency = std::atoi(v.c_str());
        } else if (a == "--seconds") {
            o.seconds = std::atoi(v.c_str());
        } else if (a == "--body") {
            o.body = static_cast<std::size_t>(std::atoll(v.c_str()));
        } else if (a == "--threads") {
            o.threads = std::atoi(v.c_str());
        } else if (a == "--close-by" && (v == "server" || v == "client")) {
            o.client_closes = v == "client";
        } else {
            usage();
        }
    }
    if (o.concurrency < 1 || o.seconds < 1 || o.threads < 1 || o.name.size() > 255) usage();
    return o;
}

asio::awaitable<void> serve_one(tcp::socket sock, const std::string& response) {
    std::string request;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(request, 16 * 1024), "\r\n\r\n",
                                                   asio::as_tuple(use_awaitable));
    if (ec) co_return;
    (void)n;
    co_await asio::async_write(sock, asio::buffer(response), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepted connections run on the whole pool.
asio::awaitable<void> serve(tcp::acceptor& acc, asio::io_context::executor_type pool, const std::string& response) {
    for (;;) {
        auto [ec, sock] = co_await acc.async_accept(pool, asio::as_tuple(use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(sock.get_executor(), serve_one(std::move(sock), response), asio::detached);
    }
}

// SOCKS5 without authentication, CONNECT to the server by address or by name (RFC 1928).
asio::awaitable<void> socks_connect(tcp::socket& sock, const Options& o, const tcp::endpoint& target) {
    std::vector<std::uint8_t> req = {5, 1, 0};
    std::uint8_t reply[262];
    co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
    co_await asio::async_read(sock, asio::buffer(reply, 2), use_awaitable);
    if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("socks method refused");
    req = {5, 1, 0};
    if (o.name.empty()) {
        req.push_back(1);
        const auto b = target.address().to_v4().to_bytes();
        req.insert(req.end(), b.begin(), b.end());
    } else {
        req.push_back(3);
        req.push_back(static_cast<std::uint8_t>(o.name.size()));
        req.insert(req.end(), o.name.begin(), o.name.end());
    }
    req.push_back(static_cast<std::uint8_t>(target.port() >> 8));
    req.push_back(static_cast<std::uint8_t>(target.port() & 0xff));
    co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
    co_await asio::async_read(sock, asio::buffer(reply, 5), use_awaitable);
    if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("socks connect refused");
    // The bound address: 4 or 16 bytes, or a name of reply[4] bytes; then the port. One byte of it
    // has been read already.
    std::size_t rest = reply[3] == 1 ? 4 + 2 - 1 : reply[3] == 4 ? 16 + 2 - 1 : reply[3] == 3 ? reply[4] + 2u : 0;
    if (rest == 0) throw std::runtime_error("socks reply with a bad address type");
    co_await asio::async_read(sock, asio::buffer(reply, rest), use_awaitable);
}

asio::awaitable<void> client(const Options& o, tcp::endpoint server, std::size_t expected, Clock::time_point end) {
    auto ex = co_await asio::this_coro::executor;
    const std::string request = "GET /small HTTP/1.0\r\nHost: " + (o.name.empty() ? std::string("127.0.0.1") : o.name) +
                                ":" + std::to_string(server.port()) + "\r\n\r\n";
    std::vector<char> buf(std::max<std::size_t>(expected, 4096));
    std::vector<double> times;
    while (Clock::now() < end) {
        try {
            const auto start = Clock::now();
            tcp::socket sock(ex);
            co_await sock.async_connect(o.socks ? *o.socks : server, use_awaitable);
            sock.set_option(tcp::no_delay(true));
            if (o.socks) co_await socks_connect(sock, o, server);
            co_await asio::async_write(sock, asio::buffer(request), use_awaitable);
            std::size_t got = 0;
            for (;;) {
                auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                got += n;
                if (ec || (o.client_closes && got >= expected)) break;
            }
            if (got == expected) {
                g_ok.fetch_add(1, std::memory_order_relaxed);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            } else {
                g_failed.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (const std::exception&) {
            g_failed.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::lock_guard g(g_times_lock);
    g_times_ms.insert(g_times_ms.end(), times.begin(), times.end());
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(o.body) +
                                 "\r\nConnection: close\r\n\r\n" + std::string(o.body, 'x');

    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.listen(4096);
    const tcp::endpoint server = acc.local_endpoint();
    asio::co_spawn(io, serve(acc, io.get_executor(), response), asio::detached);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    // The run ends with the last client: server connections a proxy still holds open after the
    // client's close (until its own time-out) are not waited for, so they do not count as run time.
    std::atomic<int> running{o.concurrency};
    Clock::time_point finished = end;
    for (int i = 0; i < o.concurrency; ++i) {
        asio::co_spawn(io, client(o, server, response.size(), end), [&](std::exception_ptr) {
            if (running.fetch_sub(1) == 1) {
                finished = Clock::now();
                io.stop();
            }
        });
    }
    std::vector<std::thread> pool;
    for (int i = 1; i < o.threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();

    const double secs = std::chrono::duration<double>(finished - start).count();
    const double p50 = percentile(g_times_ms, 0.5);
    const double p99 = percentile(g_times_ms, 0.99);
    const double max = percentile(g_times_ms, 1.0);
    std::printf("connections/s %.0f ok %llu failed %llu p50_ms %.2f p99_ms %.2f max_ms %.1f\n",
                static_cast<double>(g_ok.load()) / secs, static_cast<unsigned long long>(g_ok.load()),
                static_cast<unsigned long long>(g_failed.load()), p50, p99, max);
    return g_ok.load() > 0 ? 0 : 1;
}
