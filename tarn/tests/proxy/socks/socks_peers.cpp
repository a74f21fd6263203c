#include "socks_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace tarn::test::socks {

namespace {

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool accepts(std::uint16_t port) {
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

SocketAddr loopback(std::uint16_t port) {
    return SocketAddr(*parse_ip("127.0.0.1"), port);
}

}  // namespace

std::uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        const bool udp_free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(u);
        ::close(t);
        if (udp_free) return ntohs(a.sin_port);
    }
    throw std::runtime_error("cannot pick a free port");
}

bool have_program(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// ---- LoggedProcess ------------------------------------------------------------------------------

LoggedProcess::LoggedProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: the peer's helper processes (danted forks some) end with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot run " + argv[0]);
    }
    reader_ = std::thread(&LoggedProcess::read_lines, this, fds[0]);
}

LoggedProcess::~LoggedProcess() {
    stop();
}

void LoggedProcess::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Helpers of the group that outlived their parent.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

void LoggedProcess::read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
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
    if (!pending.empty()) lines_.push_back(pending);
    closed_ = true;
    cv_.notify_all();
}

bool LoggedProcess::wait_for(std::string_view needle, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    bool found = false;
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
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

// ---- peers --------------------------------------------------------------------------------------

Microsocks::Microsocks(std::string user, std::string password) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = free_port();
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        auto process = std::make_unique<LoggedProcess>(argv);
        // microsocks prints nothing once it listens: try connecting, a bounded number of times.
        for (int i = 0; i < 2000; ++i) {
            if (accepts(port)) {
                addr_ = loopback(port);
                process_ = std::move(process);
                return;
            }
            if (process->ended()) break;  // the port was taken meanwhile

            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    throw std::runtime_error("microsocks did not start");
}

Danted::Danted() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = free_port();
        const std::string conf = dir_.file("danted.conf");
        write_file(conf,
                   "logoutput: stderr\n"
                   "internal: 127.0.0.1 port = " +
                       std::to_string(port) +
                       "\n"
                       "external: 127.0.0.1\n"
                       "socksmethod: none\n"
                       "clientmethod: none\n"
                       "user.privileged: root\n"
                       "user.unprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
                       "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n");
        auto process = std::make_unique<LoggedProcess>(
            std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", dir_.file("danted.pid"), "-N", "1"});
        // danted says it runs once its listening socket is bound; a failed bind ends it.
        if (process->wait_for(" running")) {
            addr_ = loopback(port);
            process_ = std::move(process);
            return;
        }
    }
    throw std::runtime_error("danted did not start");
}

Dnsmasq::Dnsmasq(const std::vector<std::string>& addresses) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = free_port();
        std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(port),
                                         "--pid-file=" + dir_.file("dnsmasq.pid"),
                                         "--log-facility=-"};
        for (const auto& a : addresses) argv.push_back("--address=" + a);
        auto process = std::make_unique<LoggedProcess>(argv);
        // dnsmasq binds its sockets before it logs that it started; a failed bind ends it.
        if (process->wait_for("started, version")) {
            addr_ = loopback(port);
            process_ = std::move(process);
            return;
        }
    }
    throw std::runtime_error("dnsmasq did not start");
}

// ---- DNS ----------------------------------------------------------------------------------------

std::vector<std::uint8_t> dns_query(std::uint16_t id, const std::string& name) {
    std::vector<std::uint8_t> q = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

std::vector<std::string> dns_a_records(std::span<const std::uint8_t> m, std::uint16_t id) {
    std::vector<std::string> out;
    if (m.size() < 12 || ((m[0] << 8) | m[1]) != id) return out;
    const std::size_t qd = (m[4] << 8) | m[5];
    const std::size_t an = (m[6] << 8) | m[7];
    std::size_t p = 12;
    // A name: labels ending in 0, or a compression pointer.
    const auto skip_name = [&]() -> bool {
        while (p < m.size()) {
            const std::uint8_t len = m[p];
            if (len == 0) return ++p, true;
            if ((len & 0xC0) == 0xC0) return p += 2, p <= m.size();
            p += 1 + len;
        }
        return false;
    };
    for (std::size_t i = 0; i < qd; ++i) {
        if (!skip_name() || (p += 4) > m.size()) return {};
    }
    for (std::size_t i = 0; i < an; ++i) {
        if (!skip_name() || p + 10 > m.size()) return {};
        const std::size_t type = (m[p] << 8) | m[p + 1];
        const std::size_t rdlen = (m[p + 8] << 8) | m[p + 9];
        p += 10;
        if (p + rdlen > m.size()) return {};
        if (type == 1 && rdlen == 4) {
            out.push_back(std::to_string(m[p]) + "." + std::to_string(m[p + 1]) + "." + std::to_string(m[p + 2]) + "." +
                          std::to_string(m[p + 3]));
        }
        p += rdlen;
    }
    return out;
}

}  // namespace tarn::test::socks
