#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tarn::async {

namespace asio = boost::asio;

// A wake-up signal between tasks, safe to use from any thread.
//
// notify() leaves one permit (several calls before a wait still leave one); wait() returns as soon as a
// permit is there and takes it. Several tasks may wait at once: each permit wakes one of them. Waiters
// re-check their condition after waking, so a spare permit only costs one extra check.
//
// wait() honours cancellation (the time-outs of `with_timeout`, the tear-down of a runtime): a cancelled
// wait throws IoError of kind Cancelled and takes no permit. A waiting task counts as outstanding work of
// the executor given to the constructor. No wait may be in progress when the Notify is destroyed.
class Notify {
public:
    explicit Notify(const asio::any_io_executor& ex);
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify() noexcept;
    asio::awaitable<void> wait();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::async
