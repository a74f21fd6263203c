/*
 * Starts a child with posix_spawnp, which searches PATH for argv[0], with standard input and
 * output on /dev/null and standard error too unless kept. wait() reaps the child once and keeps
 * its status, so later calls return the same value. kill() signals only a child not yet reaped,
 * and the destructor kills and reaps one still left, so no child outlives the object unreaped.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

extern char** environ;

namespace tarn::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool keep_stderr) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    std::vector<char*> args;
    // posix_spawnp takes non-const char pointers; the strings belong to `argv`, which outlives the
    // call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!keep_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The constructor throws here, so the destructor never runs for a child that did not start.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill();
        wait();
    }
}

int ChildProcess::wait() {
    if (reaped_) return status_;
    // Retries only on EINTR. Any other error ends the loop and still marks the child reaped,
    // leaving status_ at its previous value (0 on a first call).
    while (::waitpid(pid_, &status_, 0) < 0) {
        if (errno != EINTR) break;
    }
    reaped_ = true;
    return status_;
}

void ChildProcess::kill() {
    // Once reaped, the pid may belong to another process, so no signal is sent then.
    if (!reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace tarn::test
