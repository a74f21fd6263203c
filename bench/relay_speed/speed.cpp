// The client and back end of bench/relay_speed/relay_speed.sh and bench/tun/tun.sh: one tool, three
// measurements, each straight to its back end or through a SOCKS5 proxy on 127.0.0.1 (CONNECT by IPv4
// address).
//
//   bench_relay_speed throughput [--socks PORT] [--dir up|down] [--streams N] [--seconds S] [--to ADDR:PORT]
//                                [--write BYTES]
//       N connections (default 1) each move bytes one way for S seconds: up, the client writes and
//       the back end reads; down, the reverse. The client's end of each makes calls of BYTES (default
//       131072, at most 16 MiB): what it hands to one write, or asks of one read. Prints "bytes/s <rate>"
//       (all streams together, counted by the reading side over the timed window). The back end is the
//       tool's own on 127.0.0.1, or with --to the `serve` back end at ADDR:PORT (then the client counts
//       what it writes or reads; after the first second every buffer on the way is full, so both sides
//       count at the same rate). The back ends write and read 131072 bytes a call.
//   bench_relay_speed serve --listen ADDR:PORT
//       The back end of --to, until it is killed: each connection names its direction in its first byte
//       ('u': the back end reads and drops everything; 'd': it writes until the peer goes).
//   bench_relay_speed rate [--socks PORT] [--seconds S] [--echo BYTES]
//       One client thread, one connection at a time: connect, a request of BYTES (default 5, at most
//       64), its echo, close. Prints "connections/s <rate> failed <n>". The back end serves every
//       connection side by side, so one whose end a proxy delays holds up no other.
//   bench_relay_speed forward --listen ADDR:PORT --to ADDR:PORT [--socks PORT]
//       Until it is killed: joins every connection accepted on --listen to one opened to --to (through
//       the SOCKS5 proxy with --socks) and moves the bytes both ways with splice(2), so that a client that
//       speaks no SOCKS5 (iperf3 in bench/tun) can take a SOCKS5 road. Prints "forwarding" once it listens.
//
// Plain blocking sockets and threads: the tool costs the same for every path it measures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_relay_speed throughput [--socks PORT] [--dir up|down] [--streams N] [--seconds S] "
                 "[--to ADDR:PORT] [--write BYTES]\n"
                 "       bench_relay_speed serve --listen ADDR:PORT\n"
                 "       bench_relay_speed rate [--socks PORT] [--seconds S] [--echo BYTES]\n"
                 "       bench_relay_speed forward --listen ADDR:PORT --to ADDR:PORT [--socks PORT]\n");
    std::exit(2);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_relay_speed: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// "ADDR:PORT" with an IPv4 address.
sockaddr_in parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const int port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    if (port < 1 || port > 65535 || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) usage();
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

bool write_all(int fd, const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_exact(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A listening socket on `a` (port 0: a free port, written back into `a`).
int listen_on(sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return fd;
}

// A listening socket on 127.0.0.1 with a free port.
int listen_any(std::uint16_t& port) {
    sockaddr_in a = loopback(0);
    const int fd = listen_on(a);
    port = ntohs(a.sin_port);
    return fd;
}

// Connects to the back end at `target`, through the SOCKS5 proxy on 127.0.0.1:`socks` when it is not 0.
// -1 on failure.
int open_link(std::uint16_t socks, const sockaddr_in& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in a = socks != 0 ? loopback(socks) : target;
    if (ntohl(a.sin_addr.s_addr) >> 24 == 127) {
        // Each connection from another source address of 127/8: the client's own closed connections
        // (TIME_WAIT, all to the same proxy port across runs) then never slow down its next connect, so
        // the figures show the proxy's costs, not the client's.
        static std::uint32_t next_source = 0;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
        sockaddr_in src = loopback(0);
        src.sin_addr.s_addr = htonl(0x7f010000u | (next_source++ % 0xfffeu + 1));
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (socks == 0) return fd;
    // RFC 1928: no authentication, then CONNECT to the target's IPv4 address and port.
    const std::uint8_t hello[3] = {5, 1, 0};
    std::uint8_t reply[22];
    std::uint8_t req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &target.sin_addr, 4);
    std::memcpy(req + 8, &target.sin_port, 2);
    bool ok = write_all(fd, hello, sizeof(hello)) && read_exact(fd, reply, 2) && reply[0] == 5 && reply[1] == 0 &&
              write_all(fd, req, sizeof(req)) && read_exact(fd, reply, 4) && reply[1] == 0;
    if (ok) {
        const std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
        ok = rest != 0 && read_exact(fd, reply + 4, rest);
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Args {
    std::string mode;
    std::uint16_t socks = 0;
    bool up = false;
    int streams = 1;
    int seconds = 5;
    std::optional<sockaddr_in> to;      // throughput: the serve back end
    std::optional<sockaddr_in> listen;  // serve
    int echo = 5;
    int write = 128 * 1024;  // throughput: the client's bytes per write or read
};

Args parse(int argc, char** argv) {
    if (argc < 2) usage();
    Args a;
    a.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--socks") {
            a.socks = static_cast<std::uint16_t>(std::atoi(v.c_str()));
        } else if (k == "--dir") {
            if (v != "up" && v != "down") usage();
            a.up = v == "up";
        } else if (k == "--streams") {
            a.streams = std::atoi(v.c_str());
        } else if (k == "--seconds") {
            a.seconds = std::atoi(v.c_str());
        } else if (k == "--to") {
            a.to = parse_endpoint(v);
        } else if (k == "--listen") {
            a.listen = parse_endpoint(v);
        } else if (k == "--echo") {
            a.echo = std::atoi(v.c_str());
        } else if (k == "--write") {
            a.write = std::atoi(v.c_str());
        } else {
            usage();
        }
    }
    if ((argc - 2) % 2 != 0 || a.streams < 1 || a.seconds < 1 || a.echo < 1 || a.echo > 64 || a.write < 1 ||
        a.write > (16 << 20))
        usage();
    return a;
}

// What the back ends hand to one write or ask of one read.
constexpr std::size_t kChunk = 128 * 1024;

// Moves bytes one way on fd, `chunk` bytes a call at most, until `stop`, adding what it moves to
// `counted` while `counting`.
void pump(int fd, bool reads, std::size_t chunk, const std::atomic<bool>& stop, const std::atomic<bool>& counting,
          std::atomic<std::uint64_t>& counted) {
    std::vector<char> buf(chunk, 'x');
    while (!stop.load(std::memory_order_relaxed)) {
        const ssize_t n =
            reads ? ::recv(fd, buf.data(), buf.size(), 0) : ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        if (counting.load(std::memory_order_relaxed)) counted.fetch_add(static_cast<std::uint64_t>(n));
    }
}

int throughput(const Args& a) {
    std::uint16_t port = 0;
    const int lfd = a.to ? -1 : listen_any(port);
    const sockaddr_in target = a.to ? *a.to : loopback(port);
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<std::uint64_t> counted{0};
    std::atomic<std::uint64_t> uncounted{0};  // what the writing side moves (the reading side counts)
    std::vector<std::thread> threads;
    std::vector<int> fds;
    const auto chunk = static_cast<std::size_t>(a.write);
    for (int i = 0; i < a.streams; ++i) {
        const int c = open_link(a.socks, target);
        if (c < 0) die("connect");
        fds.push_back(c);
        if (a.to) {
            // The serve back end: the client counts its own side, whichever way the bytes go.
            const char dir = a.up ? 'u' : 'd';
            if (!write_all(c, &dir, 1)) die("direction");
            threads.emplace_back(pump, c, !a.up, chunk, std::cref(stop), std::cref(counting), std::ref(counted));
            continue;
        }
        const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) die("accept");
        fds.push_back(s);
        // up: the client writes, the back end reads; down: the reverse.
        threads.emplace_back(pump, c, !a.up, chunk, std::cref(stop), std::cref(counting),
                             std::ref(a.up ? uncounted : counted));
        threads.emplace_back(pump, s, a.up, kChunk, std::cref(stop), std::cref(counting),
                             std::ref(a.up ? counted : uncounted));
    }
    // One second to get up to speed, then the timed window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
    counting = false;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t bytes = counted.load();
    stop = true;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    if (lfd >= 0) ::close(lfd);
    std::printf("bytes/s %.0f\n", static_cast<double>(bytes) / secs);
    return 0;
}

int serve(const Args& a) {
    if (!a.listen) usage();
    sockaddr_in at = *a.listen;
    const int lfd = listen_on(at);
    std::printf("serving\n");
    std::fflush(stdout);
    for (;;) {
        const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        std::thread([s] {
            char dir = 0;
            if (read_exact(s, &dir, 1) && (dir == 'u' || dir == 'd')) {
                const std::atomic<bool> stop{false}, counting{false};
                std::atomic<std::uint64_t> ignored{0};
                pump(s, dir == 'u', kChunk, stop, counting, ignored);
            }
            ::close(s);
        }).detach();
    }
}

// Moves the bytes `from` sends to `to` through a pipe (splice(2): they are never copied into this
// process) until `from` ends, then ends `to`'s sending side.
void splice_one_way(int from, int to) {
    constexpr std::size_t kPipe = 1 << 20;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
    ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPipe));  // a larger pipe where the system allows it
    for (bool open = true; open;) {
        ssize_t n = ::splice(from, nullptr, p[1], nullptr, kPipe, SPLICE_F_MOVE);
        open = n > 0;
        while (open && n > 0) {
            const ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            open = m > 0;
            n -= m;
        }
    }
    ::shutdown(to, SHUT_WR);
    ::close(p[0]);
    ::close(p[1]);
}

int forward(const Args& a) {
    if (!a.listen || !a.to) usage();
    sockaddr_in at = *a.listen;
    const int lfd = listen_on(at);
    // A link that one side resets (iperf3's server may close with bytes unread) fails a splice with EPIPE
    // on the other; the signal would end every link.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("forwarding\n");
    std::fflush(stdout);
    const int on = 1;
    for (;;) {
        const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        const int o = open_link(a.socks, *a.to);  // here, one at a time: open_link numbers its sources
        if (o < 0) {
            ::close(c);
            continue;
        }
        std::thread([c, o] {
            std::thread back(splice_one_way, o, c);
            splice_one_way(c, o);
            back.join();
            ::close(o);
            ::close(c);
        }).detach();
    }
}

// The back end of rate: echoes every connection until its end, all of them side by side on one thread.
// A proxy may keep the back-end side of a link open a while after the client's close (until a time limit
// of its own, as v2ray's server does when its uplink ends), and the next connection must not wait for
// that. Ends when `stop` (an eventfd) is signalled.
void echo_server(int lfd, int stop) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    ev.data.fd = stop;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev);
    std::vector<int> open;  // connections not yet ended, closed when the server ends
    epoll_event ready[64];
    char b[512];
    for (bool running = true; running;) {
        const int n = ::epoll_wait(ep, ready, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == stop) {
                running = false;
                continue;
            }
            if (fd == lfd) {
                const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (s < 0) continue;
                ev.data.fd = s;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
                open.push_back(s);
                continue;
            }
            // The requests are tiny: one blocking write of what one read gave goes out at once.
            const ssize_t r = ::recv(fd, b, sizeof(b), 0);
            if (r > 0 && write_all(fd, b, static_cast<std::size_t>(r))) continue;
            ::close(fd);  // also leaves the epoll set
            std::erase(open, fd);
        }
    }
    for (int fd : open) ::close(fd);
    ::close(ep);
}

int rate(const Args& a) {
    // Every connection a proxy still holds open on the back end's side takes a descriptor.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::uint16_t port = 0;
    const int lfd = listen_any(port);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) die("eventfd");
    std::thread server(echo_server, lfd, stop);
    std::uint64_t ok = 0, failed = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(a.seconds);
    while (Clock::now() < end) {
        const int fd = open_link(a.socks, loopback(port));
        static const char kRequest[] = "hello, echo me: 0123456789abcdefghijklmnopqrstuvwxyz0123456789!";
        const auto n = static_cast<std::size_t>(a.echo);
        char got[64];
        if (fd >= 0 && write_all(fd, kRequest, n) && read_exact(fd, got, n) && std::memcmp(got, kRequest, n) == 0) {
            ++ok;
        } else {
            ++failed;
        }
        if (fd >= 0) ::close(fd);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("connections/s %.0f failed %llu\n", static_cast<double>(ok) / secs,
                static_cast<unsigned long long>(failed));
    std::fflush(stdout);
    const std::uint64_t one = 1;
    if (::write(stop, &one, sizeof(one)) != sizeof(one)) die("eventfd write");
    server.join();
    ::close(stop);
    ::close(lfd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    if (a.mode == "throughput") return throughput(a);
    if (a.mode == "rate") return rate(a);
    if (a.mode == "serve") return serve(a);
    if (a.mode == "forward") return forward(a);
    usage();
}
