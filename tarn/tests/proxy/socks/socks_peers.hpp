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
#include "support/peer_process.hpp"
#include "support/test_support.hpp"

// Real peers for the SOCKS5 client tests, each on 127.0.0.1 and a port picked free: microsocks,
// danted (dante-server) and dnsmasq. Each runs in a process group of its own, which the destructor
// ends and reaps.
namespace tarn::test::socks {

using tarn::test::accepts_tcp;
using tarn::test::free_port;
using tarn::test::have_program;
using tarn::test::LoggedProcess;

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
