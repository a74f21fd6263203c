/*
 * Provides the DNS test fixtures: a UDP server driven by coroutine scripts, a dnsmasq child
 * process whose log is captured line by line, and a lookup helper that runs one lookup to
 * completion. ScriptedServer records each datagram in queries before handing it to the script.
 * Dnsmasq picks a port and spawns the process with stderr fed into a pipe. A reader thread appends
 * complete lines under a mutex and wakes waiters through a condition variable. start waits on
 * those lines for the startup message, and stop kills and reaps the child before joining the
 * reader.
 */
#include "dns_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/io_error.hpp"

extern char** environ;

namespace tarn::app::test {
namespace {

// Binds to port 0 so the kernel assigns a free loopback port, reads the port back with
// getsockname, then releases the socket.
std::uint16_t free_udp_port() {
    auto socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(socket);
        throw std::runtime_error("cannot pick a free port");
    }
    ::close(socket);
    return ntohs(a.sin_port);
}

}  // namespace

// ---- ScriptedServer -----------------------------------------------------------------------------

asio::awaitable<ScriptedServer::Received> ScriptedServer::receive() {
    Received r;
    // The buffer takes up to 2048 bytes and is shrunk to the count actually received before it is
    // recorded.
    r.bytes.resize(2048);
    auto n = co_await socket_.async_receive_from(asio::buffer(r.bytes), r.from, asio::use_awaitable);
    r.bytes.resize(n);
    // Recording happens before the script sees the query, so queries also holds every datagram
    // that stay_silent swallows.
    queries.push_back(r.bytes);
    co_return r;
}

asio::awaitable<void> ScriptedServer::send(const Bytes& bytes, const asio::ip::udp::endpoint& to) {
    co_await socket_.async_send_to(asio::buffer(bytes), to, asio::use_awaitable);
}

asio::awaitable<void> ScriptedServer::stay_silent() {
    for (;;) co_await receive();
}

// ---- Dnsmasq ------------------------------------------------------------------------------------

Dnsmasq::Dnsmasq(std::vector<std::string> args) {
    // The port is free when picked; another process may take it before dnsmasq binds, so retry.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // start returns false when dnsmasq exits or never logs its startup line; each of the 8
        // attempts uses a fresh port.
        if (start(free_udp_port(), args)) return;
    }
    throw std::runtime_error("dnsmasq did not start");
}

Dnsmasq::~Dnsmasq() {
    stop();
}

bool Dnsmasq::start(std::uint16_t port, const std::vector<std::string>& args) {
    int fds[2];
    // With O_CLOEXEC, neither pipe end leaks into the child except the write end that is
    // duplicated onto stderr.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The /dev/null config, --no-resolv and --no-hosts keep dnsmasq from reading system files, so
    // it answers only from the extra args. --log-facility=- sends the log to stderr, which is the
    // pipe.
    std::vector<std::string> argv_s = {
        "dnsmasq",
        "--no-daemon",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--bind-interfaces",
        "--listen-address=127.0.0.1",
        "--port=" + std::to_string(port),
        "--pid-file=" + dir_.file("dnsmasq.pid"),
        "--log-facility=-",
        "--log-queries",
    };
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // dnsmasq is run by this absolute path, and its stdout is discarded to /dev/null.
    int rc = posix_spawn(&pid_, "/usr/sbin/dnsmasq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot run dnsmasq");
    }
    {
        // Clears the state left by an earlier failed attempt, since start can run several times on
        // one object.
        std::lock_guard lock(mutex_);
        lines_.clear();
        log_closed_ = false;
    }
    reader_ = std::thread(&Dnsmasq::read_log, this, fds[0]);
    // dnsmasq binds its sockets before it logs that it has started; when binding fails it exits.
    bool started = false;
    {
        std::unique_lock lock(mutex_);
        // The predicate rescans every line on each wakeup. The wait ends on the startup line, on
        // the log closing because dnsmasq exited (for example when the port was taken), or after
        // 20 seconds.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& l : lines_) {
                if (l.find("started, version") != std::string::npos) started = true;
            }
            return started || log_closed_;
        });
    }
    if (started) {
        addr_ = SocketAddr(*parse_ip("127.0.0.1"), port);
        return true;
    }
    // stop joins this attempt's reader, so the next attempt can assign reader_ again; assigning to
    // a joinable std::thread would call terminate.
    stop();
    return false;
}

void Dnsmasq::read_log(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        // Reads until end-of-file or an error; a final chunk with no newline stays in pending and
        // is never recorded.
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            // Each line is pushed and announced on its own, so a waiter can match as soon as that
            // line arrives.
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // This flag lets start stop waiting when dnsmasq exits without starting.
    log_closed_ = true;
    cv_.notify_all();
}

bool Dnsmasq::wait_for_lines(std::string_view needle, std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's last value, so false means the limit passed with fewer than count
    // matching lines. A line counts once, however often the needle occurs in it.
    return cv_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const auto& l : lines_) {
            if (l.find(needle) != std::string::npos) ++n;
        }
        return n >= count;
    });
}

std::size_t Dnsmasq::count_lines(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) ++n;
    }
    return n;
}

void Dnsmasq::stop() {
    // pid_ is -1 when no child is running, so the destructor's call after an explicit stop does
    // nothing to the process.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

// ---- lookups ------------------------------------------------------------------------------------

LookupResult run_lookup(asio::io_context& io, const std::shared_ptr<const DnsClient>& client, std::string host) {
    // The coroutine takes the client and host by value, so its frame owns them for the whole
    // lookup.
    return run_client(io, [](std::shared_ptr<const DnsClient> c, std::string h) -> asio::awaitable<LookupResult> {
        LookupResult r;
        try {
            r.ips = texts(co_await c->lookup(std::move(h)));
        } catch (const IoError& e) {
            // An IoError leaves ips empty and fills error; exceptions of other types are not
            // caught here.
            r.error = e.message();
        }
        co_return r;
    }(client, std::move(host)));
}

}  // namespace tarn::app::test
