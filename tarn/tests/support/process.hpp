#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn::test {

// A child process run from an argument vector (no shell), standard input and output on /dev/null
// (standard error too unless keep_stderr). The destructor kills it if it still runs and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool keep_stderr = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit and returns the wait status.
    int wait();
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace tarn::test
