// Throughput of the TCP relay: bytes per second from a client socket through copy_bidirectional (lhs and
// rhs are loopback TCP sockets, the relay runs on its own io_context thread) to a server socket, at the
// default LINK_BUFFER_SIZE and at 16 KiB. For comparison: the same transfer with no relay in between,
// and through socat doing the same job.
//
//   build/bench/relay/bench_relay [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/io/copy.hpp"
#include "common/io/tcp_stream.hpp"
#include "option/option.hpp"

// Declared here for posix_spawnp in BM_Socat, so socat starts with this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Size of every write in pump and of every read in Sink.
constexpr std::size_t kChunk = 64 * 1024;
// 64 MiB per benchmark iteration, which pump sends as 64 MiB / 64 KiB = 1024 writes.
constexpr std::size_t kPerIteration = 64 << 20;

tcp::endpoint loopback(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// Counts what arrives on a socket, on its own thread, until the socket ends.
class Sink {
public:
    // thread_ is the last member declared, so sock_, the mutex, the condition variable and the
    // counters are all built before run() starts on the new thread.
    explicit Sink(tcp::socket s) : sock_(std::move(s)), thread_([this] { run(); }) {}
    // Joining blocks until run() sees a read error, which normally means the sending side has shut
    // down, so every caller shuts down the client's sending side before the Sink leaves scope.
    ~Sink() { thread_.join(); }
    void wait_for(std::size_t total) {
        std::unique_lock g(lock_);
        // ended_ also wakes the waiter, so a broken link ends the wait instead of hanging it.
        cv_.wait(g, [&] { return received_ >= total || ended_; });
    }

private:
    void run() {
        std::vector<char> buf(kChunk);
        boost::system::error_code ec;
        for (;;) {
            // The read happens outside the lock, so wait_for can check the counters while a read
            // is blocked.
            std::size_t n = sock_.read_some(asio::buffer(buf), ec);
            std::lock_guard g(lock_);
            if (ec) {
                ended_ = true;
                cv_.notify_all();
                return;
            }
            received_ += n;
            cv_.notify_all();
        }
    }
    tcp::socket sock_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::size_t received_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

// The connect completes through the listen backlog before accept is called; accept returns the
// oldest pending connection, which is the one just made.
std::pair<tcp::socket, tcp::socket> connected(asio::io_context& io, tcp::acceptor& acc) {
    tcp::socket c(io);
    c.connect(acc.local_endpoint());
    return {std::move(c), acc.accept()};
}

void pump(benchmark::State& state, tcp::socket& client, Sink& sink) {
    std::vector<char> data(kChunk, 'x');
    std::size_t total = 0;
    for (auto _ : state) {
        // asio::write sends the whole buffer each time, so exactly kPerIteration bytes go out per
        // iteration.
        for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk) asio::write(client, asio::buffer(data));
        total += kPerIteration;
        // Waiting for the sink makes each iteration time delivery to the far socket, not just the
        // copy into kernel send buffers.
        sink.wait_for(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_Relay(benchmark::State& state) {
    // Arg 0 selects the option's LINK_BUFFER_SIZE() value times 1024; any other Arg is the buffer
    // size in bytes.
    const std::size_t size =
        state.range(0) == 0 ? tarn::option::LINK_BUFFER_SIZE() * 1024 : static_cast<std::size_t>(state.range(0));
    state.SetLabel(std::to_string(size) + " byte buffers");
    asio::io_context ends;
    tcp::acceptor acc(ends, loopback(0));
    auto [client, lhs_sock] = connected(ends, acc);
    // Two pairs from one acceptor: client↔lhs_sock is the relay's left side, rhs_sock↔server its
    // right side.
    auto [rhs_sock, server] = connected(ends, acc);

    asio::io_context relay_io;
    // release() hands the native descriptor to a socket on relay_io, so all relay I/O runs on
    // relay_thread and never on ends.
    auto lhs = tarn::io::make_tcp_stream(tcp::socket(relay_io, tcp::v4(), lhs_sock.release()));
    auto rhs = tarn::io::make_tcp_stream(tcp::socket(relay_io, tcp::v4(), rhs_sock.release()));
    asio::co_spawn(
        relay_io,
        [&]() -> asio::awaitable<void> {
            co_await tarn::io::copy_bidirectional(*lhs, *rhs, size, std::chrono::seconds(10), std::chrono::seconds(10));
        },
        asio::detached);
    // run() returns once the detached copy coroutine finishes, and the join waits for that.
    std::thread relay_thread([&] { relay_io.run(); });
    {
        Sink sink(std::move(server));
        pump(state, client, sink);
        // The client's end passes through the relay to server, which ends the Sink's read loop so
        // its destructor can join.
        client.shutdown(tcp::socket::shutdown_send);
    }
    relay_thread.join();
}

void BM_Direct(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acc(io, loopback(0));
    auto [client, server] = connected(io, acc);
    Sink sink(std::move(server));
    pump(state, client, sink);
    client.shutdown(tcp::socket::shutdown_send);
}

// socat relaying from a free loopback port to the benchmark's server.
void BM_Socat(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor server_acc(io, loopback(0));
    unsigned short listen_port;
    {
        // Binding port 0 finds a free port; the probe closes at the end of the block so socat can
        // listen on it.
        tcp::acceptor probe(io, loopback(0));
        listen_port = probe.local_endpoint().port();
    }
    const std::string listen = "TCP-LISTEN:" + std::to_string(listen_port) + ",bind=127.0.0.1,reuseaddr";
    const std::string target = "TCP:127.0.0.1:" + std::to_string(server_acc.local_endpoint().port());
    // "-b 16384" sets socat's transfer buffer, comparable to the 16 KiB relay case.
    const char* argv[] = {"socat", "-b", "16384", listen.c_str(), target.c_str(), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        state.SkipWithError("socat not found");
        return;
    }
    tcp::socket client(io);
    // socat needs time to start listening, so the connect is retried up to 500 times, 10 ms apart
    // (about 5 s), with a fresh socket after each failure.
    for (int i = 0; i < 500; ++i) {
        boost::system::error_code ec;
        client.connect(loopback(listen_port), ec);
        if (!ec) break;
        client = tcp::socket(io);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // accept returns once socat, having taken the client's connection, connects on to
        // server_acc.
        Sink sink(server_acc.accept());
        pump(state, client, sink);
        client.shutdown(tcp::socket::shutdown_send);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Real time is used because the work runs on other threads and, for socat, in another process.
BENCHMARK(BM_Direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay)->Arg(0)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Socat)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
