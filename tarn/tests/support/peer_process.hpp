#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Real peers run by tests: picking a free loopback port, and a child process whose output the test
// can wait on.
namespace tarn::test {

// A port that was free on 127.0.0.1 (TCP and UDP) when picked.
std::uint16_t free_port();

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool accepts_tcp(std::uint16_t port);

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

// Starts `argv`, a server told to listen on 127.0.0.1:port, and waits until a line of its output holds
// `ready` and the port accepts TCP. Returns the process, or null when either does not happen (the
// process is stopped then and its output left in `*output`): the port, picked before the server bound
// it, may have been taken meanwhile, so callers try again with another.
std::unique_ptr<LoggedProcess> start_listening_peer(const std::vector<std::string>& argv, std::uint16_t port,
                                                    std::string_view ready, std::string* output);

}  // namespace tarn::test
