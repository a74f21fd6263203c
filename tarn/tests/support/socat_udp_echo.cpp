/*
 * Runs socat as a UDP echo on a loopback port, with its standard error on a pipe that a reader
 * thread drains while watching for the line saying the port is bound. start() waits on cv_ until
 * the reader sets ready_ or log_closed_. stop() ends socat's process group, reaps socat and joins
 * the reader. A failed start() calls stop() itself before the constructor tries again with a fresh
 * port.
 */
#include "support/socat_udp_echo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tarn::test {

namespace {

namespace asio = boost::asio;

std::uint16_t free_port() {
    asio::io_context io;
    // The socket closes on return, so the port is known to be free only at that moment.
    return loopback_udp_socket(io).local_endpoint().port();
}

}  // namespace

SocatUdpEcho::SocatUdpEcho() {
    // The port is free when picked; another process may take it before socat binds, so retry.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (start()) return;
    }
    throw std::runtime_error("socat did not start");
}

SocatUdpEcho::~SocatUdpEcho() {
    stop();
}

// Starts socat on a fresh port; true once it reports the bound socket, false when it exits first
// (the port was taken meanwhile).
bool SocatUdpEcho::start() {
    port_ = free_port();
    int fds[2];
    // With O_CLOEXEC, socat keeps only the end dup2'd onto its standard error. If it held the read
    // end as well, the reader would wait on a pipe that never reaches end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"socat", "-d", "-d",
                                       "UDP4-RECVFROM:" + std::to_string(port_) + ",bind=127.0.0.1,fork", "PIPE"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: stop() ends the forks too
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawnp(&pid_, "socat", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot run socat");
    }
    // Reset for this attempt, because a failed attempt before it left log_closed_ true.
    ready_ = false;
    log_closed_ = false;
    reader_ = std::thread(&SocatUdpEcho::read_log, this, fds[0]);
    std::unique_lock lock(mutex_);
    // A 10-second wait with neither flag set throws instead of trying again.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_ || log_closed_; })) {
        lock.unlock();
        stop();
        throw std::runtime_error("socat did not get ready");
    }
    if (ready_) return true;
    lock.unlock();
    // The log closed without the ready line, as when the port was taken meanwhile. stop() joins
    // reader_ so the next attempt can assign a new thread to it; assigning to a joinable thread
    // would terminate.
    stop();
    return false;
}

// Drains socat's log for as long as it runs (a full pipe would stall it).
void SocatUdpEcho::read_log(int fd) {
    // Matched against the accumulated text, because the line may arrive split across reads.
    const std::string ready = "receiving on AF=2 127.0.0.1:" + std::to_string(port_);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // After the match, text stops growing, but reading goes on so the pipe never fills.
        if (!ready_seen_) {
            text.append(buf, static_cast<std::size_t>(n));
            if (text.find(ready) != std::string::npos) {
                ready_seen_ = true;
                std::lock_guard g(mutex_);
                ready_ = true;
                cv_.notify_all();
            }
        }
    }
    ::close(fd);
    std::lock_guard g(mutex_);
    log_closed_ = true;
    cv_.notify_all();
}

void SocatUdpEcho::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    // Joined only after the kill, because the reader ends only at end of file.
    if (reader_.joinable()) reader_.join();
    // Reset here, after the join, so the next start() begins unmatched.
    ready_seen_ = false;
}

}  // namespace tarn::test
