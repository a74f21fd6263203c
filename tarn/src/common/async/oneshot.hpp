#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/notify.hpp"

// A channel for exactly one value, usable from any thread. The receiver gets the value, or nullopt when
// the sender went away without sending; the sender learns whether the receiver is still there.
namespace tarn::async {

namespace detail {

template <typename T>
struct OneshotState {
    explicit OneshotState(const asio::any_io_executor& ex) : ready(ex) {}
    std::mutex lock;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_open = true;
    Notify ready;
};

}  // namespace detail

template <typename T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            finish();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { finish(); }

    // Hands v to the receiver; false (v dropped) when the receiver is gone or a value was sent already.
    bool send(T v) {
        if (!s_) return false;
        bool ok = false;
        {
            std::lock_guard g(s_->lock);
            if (s_->receiver_open && !s_->sender_done) {
                s_->value.emplace(std::move(v));
                ok = true;
            }
            s_->sender_done = true;
        }
        s_->ready.notify();
        s_.reset();
        return ok;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard g(s_->lock);
        return !s_->receiver_open;
    }

private:
    void finish() {
        if (!s_) return;
        {
            std::lock_guard g(s_->lock);
            s_->sender_done = true;
        }
        s_->ready.notify();
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // The value, or nullopt when the sender went away without one.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            {
                std::lock_guard g(s_->lock);
                if (s_->sender_done) co_return std::exchange(s_->value, std::nullopt);
            }
            co_await s_->ready.wait();
        }
    }

    // The value if it has arrived; nullopt while none is there (or after it was taken).
    std::optional<T> try_receive() {
        std::lock_guard g(s_->lock);
        return std::exchange(s_->value, std::nullopt);
    }

    void close() {
        if (!s_) return;
        std::lock_guard g(s_->lock);
        s_->receiver_open = false;
    }

private:
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::OneshotState<T>>(ex);
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace tarn::async
