#pragma once

#include <sys/types.h>

#include <functional>
#include <thread>

namespace tarn::host {

// Watches the front end's process: the service lives only as long as it does. The first check runs at
// once, then one a second; a pidfd is used where the kernel has one (it names that exact process, so a
// reused id cannot keep the service alive, and its end is seen at once), otherwise kill(pid, 0).
class QNMonitorMainPID {
public:
    using OnGone = std::function<void()>;

    QNMonitorMainPID();
    ~QNMonitorMainPID();  // ends the watch (without calling on_gone)
    QNMonitorMainPID(const QNMonitorMainPID&) = delete;
    QNMonitorMainPID& operator=(const QNMonitorMainPID&) = delete;

    // Starts the watch on its own thread; on_gone runs once, on that thread, when the process is gone.
    // Called once.
    void start_monitoring(pid_t pid, OnGone on_gone);

    // kill(pid, 0): running unless the system says there is no such process (ESRCH). A process of
    // another user answers EPERM and is running.
    static bool is_process_running(pid_t pid);

private:
    void watch(pid_t pid, OnGone on_gone);

    int stop_fd_ = -1;  // eventfd that ends the watch
    std::thread thread_;
};

}  // namespace tarn::host
