/*
 * Runs an external program by absolute path through posix_spawn, captures its standard output and
 * error through two pipes, and turns every failure into an Error with one log line. run checks the
 * words, builds argv and the fixed environment, and sets the child's descriptors, signal state and
 * a new process group. It then polls both pipes until they close or the deadline passes. On a
 * time-out or a read error the whole group is killed before the child is reaped, and the exit
 * status, the signal or the error decides the result.
 */
#include "common/cmd/cmd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "common/owned_fd.hpp"

namespace tarn::cmd {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
    return std::strerror(err);
}

// Standard error as one log line: line breaks become "; ", blanks at both ends go.
std::string one_line(std::string_view text) {
    // A run of line breaks becomes one "; " only when text came before it and more text follows:
    // "a\n\nb\n" gives "a; b".
    std::string out;
    out.reserve(text.size());
    bool pending_break = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            pending_break = !out.empty();
            continue;
        }
        if (pending_break) {
            out += "; ";
            pending_break = false;
        }
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    // Leading blanks are cut here; the loop above popped only the trailing blanks and tabs.
    std::size_t start = out.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    constexpr std::size_t kMax = 512;  // a runaway tool does not flood the log
    out = out.substr(start);
    // The text is cut at 512 bytes and "..." is appended, so a kept line is at most 515 bytes.
    if (out.size() > kMax) {
        out.resize(kMax);
        out += "...";
    }
    return out;
}

// A pipe whose ends are at descriptor 3 or above, so that the child's dup2 onto 0..2 never meets
// one of its own sources; both ends close on exec.
bool make_pipe(OwnedFd& read_end, OwnedFd& write_end, int& err) {
    int fds[2];
    // On failure neither OwnedFd is set, and errno is handed back through err.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        err = errno;
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // pipe2 hands out the lowest free numbers, so an end can land on 0..2 when a standard
    // descriptor is closed. Such an end is duplicated to the lowest free number from 3 up, and the
    // duplicate replaces it in the OwnedFd.
    for (OwnedFd* f : {&read_end, &write_end}) {
        if (f->get() >= 3) continue;
        int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            err = errno;
            return false;
        }
        f->reset(moved);
    }
    return true;
}

Error make_error(ErrorKind kind, std::string message, int status = -1, std::string err = {}) {
    Error e;
    e.kind = kind;
    e.exit_status = status;
    e.err = std::move(err);
    e.message = std::move(message);
    return e;
}

// Waits for the child, retrying on interruption.
bool wait_child(pid_t pid, int& status, int& err) {
    for (;;) {
        // EINTR retries the wait; any other failure, such as ECHILD, ends the wait with err set.
        if (::waitpid(pid, &status, 0) == pid) return true;
        if (errno != EINTR) {
            err = errno;
            return false;
        }
    }
}

// Holds the file actions and spawn attributes of one spawn and destroys both at scope exit. When
// the attribute init fails, the constructor has already destroyed the file actions, so ok() is
// false and the destructor destroys nothing.
class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        if (ok_ && ::posix_spawnattr_init(&attr_) != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            ok_ = false;
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attr_);
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    bool ok_ = false;
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
};

}  // namespace

// Words are joined with single blanks and no quoting, so in the log a word that contains blanks
// cannot be told apart from two words.
std::string command_line(std::string_view program, std::span<const std::string> args) {
    std::string line(program);
    for (const auto& a : args) {
        line += ' ';
        line += a;
    }
    return line;
}

// Only absolute candidates are checked. stat follows symbolic links, and access checks execute
// permission for the real user ID.
std::string find_program(std::span<const std::string_view> candidates) {
    for (auto c : candidates) {
        std::string path(c);
        struct stat st {};
        if (path.empty() || path.front() != '/') continue;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

[[nodiscard]] std::expected<Output, Error> run(std::string_view program, std::initializer_list<std::string> args,
                                               const RunOptions& opts) {
    // Views the initializer list as a span; the list's strings live until the forwarded call
    // returns.
    return run(program, std::span<const std::string>(args.begin(), args.size()), opts);
}

[[nodiscard]] std::expected<Output, Error> run(std::string_view program, std::span<const std::string> args,
                                               const RunOptions& opts) {
    const std::string line = command_line(program, args);
    // The checks run before any descriptor or process is made, so a bad argument leaves nothing to
    // clean up.
    if (program.empty() || program.front() != '/')
        return std::unexpected(
            make_error(ErrorKind::BadArgument, fmt::format("{}: program path is not absolute", line)));
    // A NUL byte would end the C string early, so such a word is refused instead of silently cut
    // short.
    if (program.find('\0') != std::string_view::npos)
        return std::unexpected(
            make_error(ErrorKind::BadArgument, fmt::format("{}: NUL byte in the program path", line)));
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos)
            return std::unexpected(
                make_error(ErrorKind::BadArgument, fmt::format("{}: NUL byte in an argument", line)));
    }

    const std::string path(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // argv[0] is the program path itself; const_cast only fits posix_spawn's char* const[]
    // parameter.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The environment texts are copied into owned strings so that envp can point at non-const
    // chars.
    std::vector<std::string> env_store(std::begin(kChildEnvironment), std::end(kChildEnvironment));
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    OwnedFd out_r, out_w, err_r, err_w;
    int perr = 0;
    if (!make_pipe(out_r, out_w, perr) || !make_pipe(err_r, err_w, perr))
        return std::unexpected(
            make_error(ErrorKind::Spawn, fmt::format("{}: cannot make a pipe: {}", line, errno_text(perr))));

    SpawnSetup setup;
    if (!setup.ok())
        return std::unexpected(make_error(ErrorKind::Spawn, fmt::format("{}: cannot prepare the child", line)));
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // In the child, 0 comes from /dev/null and 1 and 2 are the write ends. dup2 copies do not
    // carry close-on-exec, so the pipe ends survive exec only as 1 and 2.
    int rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), out_w.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), err_w.get(), 2);
    // Descriptors opened elsewhere without close-on-exec (sockets, the TUN device) stay here.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    // Ignored signals survive exec; the tool must see SIGPIPE and friends as it expects them. The child
    // leads a process group of its own, so that a time-out kills whatever it started as well (a shell
    // script's hung `ip` would otherwise outlive it).
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(setup.attr(),
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // Group id 0 makes the child's own pid its process group id, which the kill of -pid below
    // relies on.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
    // An empty mask and default handling of every signal replace whatever mask and ignored signals
    // this process has.
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
    if (rc != 0)
        return std::unexpected(
            make_error(ErrorKind::Spawn, fmt::format("{}: cannot prepare the child: {}", line, errno_text(rc))));

    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so rc is passed to errno_text.
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc != 0)
        return std::unexpected(make_error(ErrorKind::Spawn, fmt::format("{}: cannot start: {}", line, errno_text(rc))));
    // The parent releases its write ends, so each read end can reach end of file once every holder
    // of the child's copies has exited.
    out_w.reset();
    err_w.reset();

    Output result;
    std::string* sinks[2] = {&result.out, &result.err};
    OwnedFd* sources[2] = {&out_r, &err_r};
    // One deadline covers the whole read loop, counted from just after the spawn.
    const auto deadline = Clock::now() + opts.timeout;
    bool timed_out = false;
    int io_error = 0;
    char buf[16 * 1024];
    while (out_r.get() >= 0 || err_r.get() >= 0) {
        // The time is checked before each poll, so a child that keeps writing cannot keep the loop
        // past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfds[2];
        nfds_t n = 0;
        int which[2];
        // which maps each pollfd back to its stream, because closed streams are left out and n can
        // be 1 or 2 here.
        for (int i = 0; i < 2; ++i) {
            if (sources[i]->get() < 0) continue;
            pfds[n] = pollfd{sources[i]->get(), POLLIN, 0};
            which[n++] = i;
        }
        // poll waits at most the time left, capped at 60,000 ms so that the count always fits an
        // int.
        int ready = ::poll(pfds, n, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            io_error = errno;
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Any revents, including POLLHUP or POLLERR, leads to a read; the read returns 0 at
            // end of file and that source is then closed.
            if (pfds[k].revents == 0) continue;
            int i = which[k];
            ssize_t got = ::read(sources[i]->get(), buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                io_error = errno;
                sources[i]->reset();
                continue;
            }
            if (got == 0) {
                sources[i]->reset();
                continue;
            }
            std::string& sink = *sinks[i];
            // Bytes past max_output are still read, so the child never blocks on a full pipe, but
            // they are dropped: with max_output 10 and 8 bytes kept, a 5-byte read keeps 2.
            std::size_t room = opts.max_output > sink.size() ? opts.max_output - sink.size() : 0;
            sink.append(buf, std::min(room, static_cast<std::size_t>(got)));
        }
        // A read failure ends the loop only after the other ready stream has been served in this
        // round.
        if (io_error != 0) break;
    }
    // The child is not reaped yet, so its id still names its group.
    if (timed_out || io_error != 0) ::kill(-pid, SIGKILL);
    out_r.reset();
    err_r.reset();

    int status = 0;
    int werr = 0;
    // The child is always reaped, also after a kill, before any result is returned.
    if (!wait_child(pid, status, werr))
        return std::unexpected(
            make_error(ErrorKind::Io, fmt::format("{}: cannot wait for the child: {}", line, errno_text(werr))));
    // A time-out or a read error outranks the status, since the status then only shows the kill.
    if (timed_out)
        return std::unexpected(make_error(ErrorKind::Timeout,
                                          fmt::format("{}: no end after {} ms, killed", line, opts.timeout.count()), -1,
                                          std::move(result.err)));
    if (io_error != 0)
        return std::unexpected(make_error(ErrorKind::Io,
                                          fmt::format("{}: reading its output failed: {}", line, errno_text(io_error)),
                                          -1, std::move(result.err)));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string tool = one_line(result.err);
        return std::unexpected(make_error(
            ErrorKind::Signal, fmt::format("{}: ended by signal {}{}{}", line, sig, tool.empty() ? "" : ": ", tool),
            sig, std::move(result.err)));
    }
    // A status that shows neither a normal exit nor a signal is treated as exit status -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) {
        std::string tool = one_line(result.err);
        return std::unexpected(make_error(
            ErrorKind::Status, fmt::format("{}: exit status {}{}{}", line, code, tool.empty() ? "" : ": ", tool), code,
            std::move(result.err)));
    }
    // This is success even when standard error holds text; the caller finds it in result.err.
    return result;
}

}  // namespace tarn::cmd
