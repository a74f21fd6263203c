#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dns_client/dns_client.hpp"
#include "common/net.hpp"
#include "support/dns_answers.hpp"
#include "support/test_support.hpp"

namespace tarn::app::test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The answers of tests/support, by the names these tests use.
using tarn::test::AnswerSpec;
using tarn::test::inspect_query;
using tarn::test::make_answer;
using tarn::test::QueryInfo;
using tarn::test::texts;

// A DNS server in the test's own io_context on 127.0.0.1 with a system-picked port. Test scripts
// receive queries and send whatever they like, from this socket or from another one.
class ScriptedServer {
public:
    explicit ScriptedServer(asio::io_context& io) : socket_(tarn::test::loopback_udp_socket(io)) {}
    // On [::1] with a system-picked port.
    struct Ipv6 {};
    ScriptedServer(asio::io_context& io, Ipv6)
        : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0)) {}

    SocketAddr addr() const { return from_udp(socket_.local_endpoint()); }

    struct Received {
        Bytes bytes;
        asio::ip::udp::endpoint from;
    };
    // The next query; every one is also kept in `queries`.
    asio::awaitable<Received> receive();
    asio::awaitable<void> send(const Bytes& bytes, const asio::ip::udp::endpoint& to);
    // Receives forever without answering.
    asio::awaitable<void> stay_silent();

    std::vector<Bytes> queries;

private:
    asio::ip::udp::socket socket_;
};

// A dnsmasq process on 127.0.0.1 and a free port, answering from its --address lines only. Its log
// (queries included) is read on a thread so tests can wait for lines.
class Dnsmasq {
public:
    explicit Dnsmasq(std::vector<std::string> args);
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    SocketAddr addr() const { return addr_; }
    // Waits (bounded) until at least `count` log lines contain `needle`; returns whether they did.
    bool wait_for_lines(std::string_view needle, std::size_t count,
                        std::chrono::seconds limit = std::chrono::seconds(10));
    std::size_t count_lines(std::string_view needle);
    void stop();

private:
    bool start(std::uint16_t port, const std::vector<std::string>& args);
    void read_log(int fd);

    tarn::test::TempDir dir_;
    SocketAddr addr_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool log_closed_ = false;
};

// A clock that only moves when the test says so.
class ManualClock {
public:
    ManualClock() : now_(std::make_shared<std::atomic<DnsClient::Clock::time_point>>(DnsClient::Clock::now())) {}
    DnsClient::NowFn fn() const {
        return [t = now_] { return t->load(); };
    }
    DnsClient::Clock::time_point now() const { return now_->load(); }
    void set(DnsClient::Clock::time_point t) { now_->store(t); }
    void advance(DnsClient::Clock::duration d) { now_->store(now_->load() + d); }

private:
    std::shared_ptr<std::atomic<DnsClient::Clock::time_point>> now_;
};

template <typename T>
T run_client(asio::io_context& io, asio::awaitable<T> aw) {
    return tarn::test::run_coro(io, std::move(aw));
}

// The outcome of a lookup: the addresses as text, or the error text.
struct LookupResult {
    std::vector<std::string> ips;
    std::string error;
};
LookupResult run_lookup(asio::io_context& io, const std::shared_ptr<const DnsClient>& client, std::string host);

}  // namespace tarn::app::test
