#include "socks_peers.hpp"

#include <fstream>
#include <stdexcept>

namespace tarn::test::socks {

namespace {

SocketAddr loopback(std::uint16_t port) {
    return SocketAddr(*parse_ip("127.0.0.1"), port);
}

}  // namespace

// ---- peers --------------------------------------------------------------------------------------

Microsocks::Microsocks(std::string user, std::string password) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = free_port();
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        auto process = std::make_unique<LoggedProcess>(argv);
        // microsocks prints nothing once it listens: try connecting, a bounded number of times.
        for (int i = 0; i < 2000; ++i) {
            if (accepts_tcp(port)) {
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
