#include "common/async/abort.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "common/async/notify.hpp"
#include "common/async/tasks.hpp"

namespace tarn::async {

namespace detail {

struct AbortState {
    std::mutex lock;
    bool aborted = false;
    bool started = false;
    std::optional<asio::awaitable<void>> task;  // until started, aborted or dropped
    // Made when the task starts; an abort leaves its permit, which ends the task's wait below.
    std::shared_ptr<Notify> stop;
};

}  // namespace detail

namespace {

// The executor beneath a strand. A background task gets a strand of its own on the runtime's executor,
// never one stacked on the caller's strand (a session's), where it would wait behind that session's work.
asio::any_io_executor beneath_strand(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

// The task, until it ends or the stop permit arrives; then it is cancelled and unwinds. The tear-down of
// the runtime cancels both (spawn keeps the task in the runtime's table).
asio::awaitable<void> run_until_aborted(std::shared_ptr<Notify> stop, asio::awaitable<void> task) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(task) || stop->wait());
}

}  // namespace

void AbortHandle::abort() const noexcept {
    if (!s_) return;
    std::optional<asio::awaitable<void>> unstarted;
    std::shared_ptr<Notify> stop;
    {
        std::lock_guard g(s_->lock);
        if (s_->aborted) return;
        s_->aborted = true;
        unstarted = std::move(s_->task);  // destroyed below, outside the lock
        s_->task.reset();
        stop = s_->stop;
    }
    if (stop) stop->notify();
}

bool AbortHandle::aborted() const noexcept {
    if (!s_) return false;
    std::lock_guard g(s_->lock);
    return s_->aborted;
}

std::pair<AbortableTask, AbortHandle> AbortableTask::make(asio::awaitable<void> task) {
    auto s = std::make_shared<detail::AbortState>();
    s->task.emplace(std::move(task));
    return {AbortableTask(s), AbortHandle(s)};
}

AbortableTask::~AbortableTask() {
    if (!s_) return;
    std::optional<asio::awaitable<void>> unstarted;
    std::lock_guard g(s_->lock);
    unstarted = std::move(s_->task);
    s_->task.reset();
}

void AbortableTask::start(const asio::any_io_executor& ex) const {
    if (!s_) return;
    std::lock_guard g(s_->lock);
    if (s_->aborted || s_->started || !s_->task) return;
    s_->started = true;
    auto strand = asio::make_strand(beneath_strand(ex));
    s_->stop = std::make_shared<Notify>(strand);
    auto task = std::move(*s_->task);
    s_->task.reset();
    // spawn only queues the start, so holding the lock here cannot deadlock; an abort from now on
    // leaves the permit that ends the task, whether it has begun to wait for it or not. Once the task has
    // ended its wake-up (and with it the strand) is let go: the handler that keeps this state may outlive
    // the runtime's io_context, a strand of it may not.
    std::weak_ptr<detail::AbortState> weak = s_;
    spawn(strand, run_until_aborted(s_->stop, std::move(task)), [weak](std::exception_ptr) {
        std::shared_ptr<Notify> stop;
        if (auto s = weak.lock()) {
            std::lock_guard g(s->lock);
            stop = std::move(s->stop);
        }
    });
}

bool AbortableTask::started() const noexcept {
    if (!s_) return false;
    std::lock_guard g(s_->lock);
    return s_->started;
}

}  // namespace tarn::async
