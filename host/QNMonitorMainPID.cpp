/*
 * Watches one process on a background thread that waits in poll on a stop eventfd and, where the
 * kernel offers one, a pidfd for that process. Without a pidfd the thread rechecks with kill once
 * per tick. The destructor writes the eventfd, which makes the thread return without calling
 * on_gone, and then joins it.
 */
#include "QNMonitorMainPID.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "QNLog.hpp"

namespace tarn::host {

namespace {

constexpr int kTickMillis = 1000;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Flags 0; on failure it returns -1 and leaves errno set, ESRCH when no such process exists.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

QNMonitorMainPID::QNMonitorMainPID() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

QNMonitorMainPID::~QNMonitorMainPID() {
    std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which wakes a poll that is part-way through its
    // one-second tick.
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_fd_);
}

bool QNMonitorMainPID::is_process_running(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

void QNMonitorMainPID::start_monitoring(pid_t pid, OnGone on_gone) {
    thread_ = std::thread([this, pid, on_gone = std::move(on_gone)]() mutable { watch(pid, std::move(on_gone)); });
}

void QNMonitorMainPID::watch(pid_t pid, OnGone on_gone) {
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        if (errno == ESRCH) {
            on_gone();
            return;
        }
        // ENOSYS means the kernel has no pidfd, which is expected, so only other errors are logged
        // before falling back to kill.
        if (errno != ENOSYS)
            ns_log("pidfd_open failed (" + std::string(std::strerror(errno)) + "), checking with kill");
    }
    for (;;) {
        // With no pidfd, kill is checked before each wait, so the first check happens at once and
        // later ones once per tick.
        if (pidfd < 0 && !is_process_running(pid)) break;
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = ::poll(fds, pidfd < 0 ? 1 : 2, kTickMillis);
        // If poll fails for any reason other than EINTR, the pidfd is dropped and the watch
        // continues with kill checks.
        if (n < 0 && errno != EINTR && pidfd >= 0) {
            ns_log("process watch poll failed (" + std::string(std::strerror(errno)) + "), checking with kill");
            ::close(pidfd);
            pidfd = -1;
            continue;
        }
        // A stop request is checked before the process's end, so the destructor's stop returns
        // without calling on_gone.
        if (fds[0].revents != 0) {
            if (pidfd >= 0) ::close(pidfd);
            return;
        }
        // A pidfd turns readable when its process has ended.
        if (pidfd >= 0 && fds[1].revents != 0) break;
    }
    if (pidfd >= 0) ::close(pidfd);
    on_gone();
}

}  // namespace tarn::host
