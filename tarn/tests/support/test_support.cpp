/*
 * Helpers behind the tests' io_context: ending or awaiting spawned tasks, loopback sockets, a
 * self-removing temporary directory, whole-file reads and writes, and the TARN_NO_SKIP switch.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/async/tasks.hpp"

namespace tarn::test {

bool skips_are_failures() {
    const char* v = std::getenv("TARN_NO_SKIP");
    // Only the exact value "1" turns skips into failures; unset, empty or any other value keeps
    // skipping.
    return v != nullptr && std::string_view(v) == "1";
}

std::size_t end_tasks(asio::io_context& io, std::chrono::steady_clock::duration limit) {
    // run_coro is given five seconds beyond the tasks' own limit, so end_all_tasks can report what
    // is left before run_coro throws its time-out.
    return run_coro(io, async::end_all_tasks(io.get_executor(), limit), limit + std::chrono::seconds(5));
}

std::size_t wait_tasks(asio::io_context& io, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (async::running_tasks(io) > 0 && std::chrono::steady_clock::now() < until) {
        // restart is needed on each pass because a context that ran out of work stays stopped.
        // run_one_until runs at most one handler, so the task count is checked again after each
        // one.
        io.restart();
        io.run_one_until(until);
    }
    return async::running_tasks(io);
}

asio::ip::tcp::acceptor loopback_acceptor(asio::io_context& io) {
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acc;
}

asio::ip::udp::socket loopback_udp_socket(asio::io_context& io) {
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace tarn::test
