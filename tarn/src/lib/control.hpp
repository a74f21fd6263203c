#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// The channels between a running runtime and the threads outside it (the C entry points, the host).
// Outside threads block; the runtime side waits as a coroutine and never blocks its thread.
namespace tarn {

// A bounded request channel: blocking or non-blocking sends from any thread, an awaitable receive on
// the runtime. Closing it (the runtime's tasks end) refuses further sends, wakes blocked senders with a
// refusal and releases queued requests.
template <typename T>
class RequestChannel {
public:
    explicit RequestChannel(std::size_t capacity = 1) : capacity_(capacity) {}

    // Blocks until there is room; false when the channel is or becomes closed.
    bool send_blocking(T value) {
        std::unique_lock l(lock_);
        room_.wait(l, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) return false;
        queue_.push_back(std::move(value));
        wake_receiver(l);
        return true;
    }

    enum class TrySend { Sent, Full, Closed };
    TrySend try_send(T value) {
        std::unique_lock l(lock_);
        if (closed_) return TrySend::Closed;
        if (queue_.size() >= capacity_) return TrySend::Full;
        queue_.push_back(std::move(value));
        wake_receiver(l);
        return TrySend::Sent;
    }

    // The next request, or none once the channel is closed. One receiver at a time, running on a serial
    // executor (the runtime's thread, or a strand) so that a sender's wake-up cannot overtake the wait.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<boost::asio::steady_timer> timer;
            {
                std::unique_lock l(lock_);
                if (!queue_.empty()) {
                    T v = std::move(queue_.front());
                    queue_.pop_front();
                    room_.notify_one();
                    co_return std::optional<T>(std::move(v));
                }
                if (closed_) co_return std::nullopt;
                timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
                waiter_ = timer;
            }
            boost::system::error_code ec;
            co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            // A wake-up cancels the timer too; only a cancellation of this coroutine ends the wait.
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }

    void close() {
        std::deque<T> dropped;
        {
            std::unique_lock l(lock_);
            closed_ = true;
            dropped.swap(queue_);
            room_.notify_all();
            wake_receiver(l);
        }
        // Requests still queued (and the answer senders in them) are released here, outside the lock.
    }

    bool closed() const {
        std::lock_guard l(lock_);
        return closed_;
    }

private:
    void wake_receiver(std::unique_lock<std::mutex>&) {
        if (auto t = waiter_.lock()) {
            waiter_.reset();
            // Timers are not safe against other threads: the cancel runs on the timer's own executor.
            boost::asio::post(t->get_executor(), [t] { t->cancel(); });
        }
    }

    mutable std::mutex lock_;
    std::condition_variable room_;
    std::deque<T> queue_;
    std::size_t capacity_;
    bool closed_ = false;
    std::weak_ptr<boost::asio::steady_timer> waiter_;
};

// A one-shot answer from the runtime to a blocked requester. The requester waits; the runtime sends
// once. An answer sender released without sending makes the requester's wait give none.
template <typename T>
struct AnswerState {
    std::mutex lock;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};

template <typename T>
class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerState<T>> s) : s_(std::move(s)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&&) noexcept = default;
    ~AnswerSender() { release(); }

    // False when the requester no longer waits.
    bool send(T v) {
        if (!s_) return false;
        std::lock_guard l(s_->lock);
        if (s_->receiver_gone) return false;
        s_->value.emplace(std::move(v));
        s_->cv.notify_all();
        return true;
    }

private:
    void release() {
        if (!s_) return;
        std::lock_guard l(s_->lock);
        s_->sender_gone = true;
        s_->cv.notify_all();
    }
    std::shared_ptr<AnswerState<T>> s_;
};

template <typename T>
class AnswerReceiver {
public:
    explicit AnswerReceiver(std::shared_ptr<AnswerState<T>> s) : s_(std::move(s)) {}
    AnswerReceiver(AnswerReceiver&&) noexcept = default;
    ~AnswerReceiver() {
        if (!s_) return;
        std::lock_guard l(s_->lock);
        s_->receiver_gone = true;
    }

    // Blocks until the answer arrives (its value) or its sender is released without one (none).
    std::optional<T> wait() {
        std::unique_lock l(s_->lock);
        s_->cv.wait(l, [&] { return s_->value.has_value() || s_->sender_gone; });
        if (s_->value) return std::move(s_->value);
        return std::nullopt;
    }

private:
    std::shared_ptr<AnswerState<T>> s_;
};

template <typename T>
std::pair<AnswerSender<T>, AnswerReceiver<T>> make_answer() {
    auto s = std::make_shared<AnswerState<T>>();
    return {AnswerSender<T>(s), AnswerReceiver<T>(s)};
}

}  // namespace tarn
