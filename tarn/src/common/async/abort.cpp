#include "common/async/abort.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <mutex>
#include <optional>

namespace tarn::async {

namespace detail {

struct AbortState {
    std::mutex lock;
    bool aborted = false;
    bool started = false;
    std::optional<asio::awaitable<void>> task;  // until started, aborted or dropped
    std::optional<asio::strand<asio::any_io_executor>> strand;
    // Emitted only on the strand, where the task runs, so the two never race.
    asio::cancellation_signal signal;
};

}  // namespace detail

void AbortHandle::abort() const noexcept {
    if (!s_) return;
    std::optional<asio::awaitable<void>> unstarted;
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
        std::lock_guard g(s_->lock);
        if (s_->aborted) return;
        s_->aborted = true;
        unstarted = std::move(s_->task);  // destroyed below, outside the lock
        s_->task.reset();
        if (s_->started) strand = s_->strand;
    }
    if (strand) {
        asio::post(*strand, [s = s_] { s->signal.emit(asio::cancellation_type::terminal); });
    }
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
    s_->strand.emplace(asio::make_strand(ex));
    auto task = std::move(*s_->task);
    s_->task.reset();
    // co_spawn only queues the start on the strand, so holding the lock here cannot deadlock, and an
    // abort posted after this point reaches the task through the slot bound now.
    asio::co_spawn(*s_->strand, std::move(task),
                   asio::bind_cancellation_slot(s_->signal.slot(), [s = s_](std::exception_ptr) {}));
}

bool AbortableTask::started() const noexcept {
    if (!s_) return false;
    std::lock_guard g(s_->lock);
    return s_->started;
}

}  // namespace tarn::async
