#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

// Skips a test that cannot run on this machine (a peer program or IPv6 missing); with TARN_NO_SKIP=1
// the test fails instead. The argument is streamed: TARN_SKIP_MISSING(path << " is not installed");
#define TARN_SKIP_MISSING(why)                          \
    do {                                                \
        if (::tarn::test::skips_are_failures()) {       \
            GTEST_FAIL() << "cannot run here: " << why; \
        } else {                                        \
            GTEST_SKIP() << why;                        \
        }                                               \
    } while (false)

namespace tarn::test {

namespace asio = boost::asio;

// Runs a coroutine to completion on the context and returns its value, or rethrows what it threw.
// The context stops as soon as the coroutine is done, leaving other tasks (peers scripted by the test)
// suspended where they are; they are destroyed with the context. A time limit guards against a hung
// test: past it an exception is thrown.
template <typename T>
T run_coro(asio::io_context& io, asio::awaitable<T> aw,
           std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) {
            error = e;
        } else {
            result.emplace(std::move(v));
        }
        done = true;
        io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (!done) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_coro(asio::io_context& io, asio::awaitable<void> aw,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (!done) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
}

// Runs the context in short slices until `done()` holds (checked between them), or until `limit` has
// passed: a hung loop fails the test rather than the run. Returns whether `done()` held. For the events
// a test can only observe as state (a counter, a probe, the journal of a peer).
template <typename Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.run_for(std::chrono::milliseconds(5));
        io.restart();
    }
    return true;
}

// The tear-down of a test's context, as the runtime does it: cancels every task started with
// async::spawn on `io` and runs the context until each has ended (or `limit` has passed). Returns how
// many were still running. Call it before destroying what those tasks use (peers scripted by the
// test, the objects under test): a task left suspended when the context goes may hold the last
// reference to what it waits on, and then it is never freed.
std::size_t end_tasks(asio::io_context& io, std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// Runs the context until every task started with async::spawn on `io` has ended by itself (a relay
// that goes on after the call that started it), or `limit` has passed. Returns how many still run.
std::size_t wait_tasks(asio::io_context& io, std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// A TCP acceptor listening on 127.0.0.1 with a port the system picked.
asio::ip::tcp::acceptor loopback_acceptor(asio::io_context& io);
// A UDP socket bound to 127.0.0.1 with a port the system picked.
asio::ip::udp::socket loopback_udp_socket(asio::io_context& io);

// A fresh temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whether a test that cannot run here must fail instead of skipping: CI installs every peer and sets
// TARN_NO_SKIP=1, so a missing install step cannot pass as a skip.
bool skips_are_failures();

// Writes a whole file (binary); throws on failure.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace tarn::test
