#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net.hpp"
#include "support/test_support.hpp"

// Real peers for the SOCKS5 client tests, each on 127.0.0.1 and a port picked free: microsocks,
// danted (dante-server) and dnsmasq. Each runs in a process group of its own, which the destructor
// ends and reaps.
namespace tarn::test::socks {

// A port that was free on 127.0.0.1 (TCP and UDP) when picked.
std::uint16_t free_port();

// Whether an executable exists (the peers are test dependencies; a machine without them skips).
bool have_program(const std::string& path);

// A child process whose standard output and error are read line by line on a thread, so a test can
// wait for a line without polling.
class LoggedProcess {
public:
    explicit LoggedProcess(const std::vector<std::string>& argv);
    ~LoggedProcess();
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;

    // Waits until a line contains `needle` (true), or the process closed its output or the limit
    // passed (false).
    bool wait_for(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(20));
    // Whether the process closed its output (it ended).
    bool ended();
    std::string output();
    void stop();

private:
    void read_lines(int fd);

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

// microsocks on 127.0.0.1; with a user and a password it insists on username/password
// authentication.
class Microsocks {
public:
    explicit Microsocks(std::string user = {}, std::string password = {});
    SocketAddr addr() const { return addr_; }

private:
    SocketAddr addr_;
    std::unique_ptr<LoggedProcess> process_;
};

// danted with one process, no authentication, CONNECT and UDP ASSOCIATE allowed for loopback clients;
// its configuration, pid file and log live in a temporary directory of its own.
class Danted {
public:
    Danted();
    SocketAddr addr() const { return addr_; }

private:
    TempDir dir_;
    SocketAddr addr_;
    std::unique_ptr<LoggedProcess> process_;
};

// dnsmasq on 127.0.0.1 answering only from its --address lines (no upstream, no hosts file).
class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::string>& addresses);  // "/name/ip" values of --address
    SocketAddr addr() const { return addr_; }

private:
    TempDir dir_;
    SocketAddr addr_;
    std::unique_ptr<LoggedProcess> process_;
};

// A DNS query of type A for `name` with the given id, in wire form.
std::vector<std::uint8_t> dns_query(std::uint16_t id, const std::string& name);
// The IPv4 addresses of the A records of an answer with the given id (empty when it is another answer).
std::vector<std::string> dns_a_records(std::span<const std::uint8_t> answer, std::uint16_t id);

}  // namespace tarn::test::socks
