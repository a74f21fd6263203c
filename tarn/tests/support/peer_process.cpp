/*
 * Runs external peer programs for interop tests and watches their output. LoggedProcess spawns
 * argv in its own process group, with stdin from /dev/null and stdout and stderr merged into one
 * pipe. A reader thread splits that pipe into lines under a mutex and signals a condition
 * variable, which wait_for, ended and output rely on. start_listening_peer waits for a ready line,
 * then for the port to accept connections. free_port picks a loopback port that binds for both TCP
 * and UDP.
 */
#include "support/peer_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace tarn::test {

bool accepts_tcp(std::uint16_t port) {
    // CLOEXEC keeps these probe sockets out of any spawned child.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 from the zeroed address lets the kernel pick one; getsockname then reads back
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(t);
            continue;
        }
        // The same port must be free for UDP as well (danted's and dnsmasq's sockets).
        const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The UDP socket binds the exact address and port the TCP socket got.
        const bool udp_free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(u);
        ::close(t);
        if (udp_free) return ntohs(a.sin_port);
    }
    // Reached only after 50 attempts found no port that bound for both protocols.
    throw std::runtime_error("cannot pick a free port");
}

bool have_program(const std::string& path) {
    // X_OK checks that the file exists and this process may execute it.
    return ::access(path.c_str(), X_OK) == 0;
}

// ---- LoggedProcess ------------------------------------------------------------------------------

LoggedProcess::LoggedProcess(const std::vector<std::string>& argv) {
    int fds[2];
    // Both ends are close-on-exec; the dup2 actions give the child copies on 1 and 2 without that
    // flag, so only these reach the program.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null, so the peer never waits on terminal input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: the peer's helper processes (danted forks some) end with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id, so -pid_ later addresses the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot run " + argv[0]);
    }
    // The reader thread is started last and owns fds[0] from here on.
    reader_ = std::thread(&LoggedProcess::read_lines, this, fds[0]);
}

LoggedProcess::~LoggedProcess() {
    stop();
}

void LoggedProcess::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        // waitpid is retried on EINTR; it reaps the leader so no zombie stays.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Helpers of the group that outlived their parent.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
    }
    // The join returns once the reader hits end of file, that is, once no process holds the write
    // end.
    if (reader_.joinable()) reader_.join();
}

void LoggedProcess::read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        // Interrupted reads are retried; an error or end of file stops reading.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // Only complete lines are stored: with "ab\ncd" buffered, "ab" is stored and "cd" waits
        // for more.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
            }
            pending.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a newline is still kept.
    if (!pending.empty()) lines_.push_back(pending);
    closed_ = true;
    cv_.notify_all();
}

bool LoggedProcess::wait_for(std::string_view needle, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    bool found = false;
    // Each wake rescans all lines, so a line that arrived before the call also counts. The result
    // is false on timeout or when output ended without a match.
    cv_.wait_for(lock, limit, [&] {
        for (const auto& l : lines_) found = found || l.find(needle) != std::string::npos;
        return found || closed_;
    });
    return found;
}

bool LoggedProcess::ended() {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string LoggedProcess::output() {
    std::lock_guard lock(mutex_);
    std::string out;
    // Lines are joined back, each ended by a newline.
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

std::unique_ptr<LoggedProcess> start_listening_peer(const std::vector<std::string>& argv, std::uint16_t port,
                                                    std::string_view ready, std::string* output) {
    auto process = std::make_unique<LoggedProcess>(argv);
    if (process->wait_for(ready)) {
        // The ready line may come before the socket listens, so the port is polled up to 500 times
        // at 10 ms, about five seconds.
        for (int i = 0; i < 500 && !accepts_tcp(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (accepts_tcp(port)) return process;
    }
    *output = process->output();
    return nullptr;
}

}  // namespace tarn::test
