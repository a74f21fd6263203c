#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

// A background task that is made now and started later by whoever needs it first (a failover part's
// health checks start with its first session), and that its maker can stop at any time through an
// AbortHandle (the outbound manager stops the tasks of the handlers a reload replaced).
namespace tarn::async {

namespace asio = boost::asio;

namespace detail {
struct AbortState;
}

// Stops one AbortableTask. Copies share the task; safe to use from any thread.
class AbortHandle {
public:
    // Marks the task aborted: one that never started never runs; a running one is cancelled on its own
    // strand, so its next (or current) wait throws and it unwinds. Later calls do nothing.
    void abort() const noexcept;
    bool aborted() const noexcept;

private:
    friend class AbortableTask;
    explicit AbortHandle(std::shared_ptr<detail::AbortState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::AbortState> s_;
};

// The task itself: a coroutine that has not started yet.
class AbortableTask {
public:
    // The task and the handle that stops it.
    static std::pair<AbortableTask, AbortHandle> make(asio::awaitable<void> task);

    AbortableTask(AbortableTask&&) noexcept = default;
    AbortableTask& operator=(AbortableTask&&) = delete;
    // Drops the task if it never started; a running task goes on until it ends or is aborted.
    ~AbortableTask();

    // Spawns the task (async::spawn, so the runtime's tear-down cancels it too) on a new strand of `ex`,
    // or of the executor beneath `ex` when that is a strand: a task started from a session never runs
    // on the session's strand. Only the first call starts it (from any thread, also on a const owner);
    // later calls, and calls after an abort, do nothing. Whatever the task throws ends it quietly: a
    // task reports its own failures.
    void start(const asio::any_io_executor& ex) const;
    bool started() const noexcept;

private:
    explicit AbortableTask(std::shared_ptr<detail::AbortState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::AbortState> s_;
};

}  // namespace tarn::async
