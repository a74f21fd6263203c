#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/notify.hpp"

// A bounded queue from any number of senders to one receiver, usable from any thread.
//
// - Sender::try_send never waits: it queues the value, or drops it when the queue is full or the receiver
//   is gone (the NAT uplink drops a datagram when 64 are waiting).
// - Sender::send waits for room.
// - Receiver::receive hands out the values in order; once every sender is gone it still hands out what is
//   queued and then reports the end (nullopt), so no value sent before the last sender went is lost.
// - Dropping the receiver fails every later send and discards what was queued.
//
// Asio's own channel discards queued values when it is closed, which would lose the last replies of a
// flow whose sender goes away; this one is built on a plain queue with `Notify` for the wake-ups.
namespace tarn::async {

namespace detail {

template <typename T>
struct ChannelState {
    ChannelState(const asio::any_io_executor& ex, std::size_t cap) : capacity(cap), readable(ex), writable(ex) {}

    std::mutex lock;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_open = true;
    Notify readable;  // the receiver waits here for a value or the end
    Notify writable;  // senders wait here for room (or the receiver's end)
};

}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard g(s_->lock);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues v when there is room and the receiver is still there; otherwise drops it and returns false.
    bool try_send(T v) {
        {
            std::lock_guard g(s_->lock);
            if (!s_->receiver_open || s_->queue.size() >= s_->capacity) return false;
            s_->queue.push_back(std::move(v));
        }
        s_->readable.notify();
        return true;
    }

    // Waits for room and queues v; false when the receiver is gone.
    asio::awaitable<bool> send(T v) {
        for (;;) {
            bool queued = false;
            bool room_left = false;
            {
                std::lock_guard g(s_->lock);
                if (!s_->receiver_open) {
                    s_->writable.notify();  // let the next waiting sender see the end too
                    co_return false;
                }
                if (s_->queue.size() < s_->capacity) {
                    s_->queue.push_back(std::move(v));
                    queued = true;
                    room_left = s_->queue.size() < s_->capacity;
                }
            }
            if (queued) {
                s_->readable.notify();
                if (room_left) s_->writable.notify();  // another waiting sender may fit as well
                co_return true;
            }
            co_await s_->writable.wait();
        }
    }

    // True when the receiver is gone: nothing sent will ever be received.
    bool is_closed() const {
        std::lock_guard g(s_->lock);
        return !s_->receiver_open;
    }

private:
    void release() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard g(s_->lock);
            last = --s_->senders == 0;
        }
        if (last) s_->readable.notify();
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; nullopt once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto v = try_receive()) co_return v;
            {
                std::lock_guard g(s_->lock);
                if (s_->queue.empty() && s_->senders == 0) co_return std::nullopt;
                if (!s_->queue.empty()) continue;
            }
            co_await s_->readable.wait();
        }
    }

    // The next value if one is queued.
    std::optional<T> try_receive() {
        std::optional<T> v;
        {
            std::lock_guard g(s_->lock);
            if (s_->queue.empty()) return std::nullopt;
            v.emplace(std::move(s_->queue.front()));
            s_->queue.pop_front();
        }
        s_->writable.notify();
        return v;
    }

    // Stops the channel: later sends fail and queued values are dropped.
    void close() {
        if (!s_) return;
        {
            std::lock_guard g(s_->lock);
            if (!s_->receiver_open) return;
            s_->receiver_open = false;
            s_->queue.clear();
        }
        s_->writable.notify();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel with room for `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(const asio::any_io_executor& ex, std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tarn::async
