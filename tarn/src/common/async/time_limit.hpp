#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

// Time limits over the steps of a connection (a handshake, a sniff read, a dial) without a timer of
// their own. Nearly every such step ends long before its limit, and a timer per step would cost a
// timerfd_settime, a cancellation and an extra round of the event loop each time. Instead, the limits
// of one event loop wait in lists, one per length of limit, and one timer serves them all: a list
// whose limits all have the same length is ordered by deadline simply by appending, so arming and
// disarming a limit is a link operation, and the timer is re-armed only when a new limit is due before
// the moment it waits for (or when it fires).
//
// Only on an event loop that one thread runs (loops.hpp: set_single_threaded): the limit runs its
// expiry on that thread, where the step it limits runs too. Elsewhere TimeLimit::supported() is false
// and callers keep a timer of their own.
namespace tarn::async {

namespace asio = boost::asio;

class TimeLimitService;

// One armed limit. The owner stays where it is (not movable) while armed; it is disarmed when it
// expires or is destroyed.
class TimeLimit {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the event loop's thread when the limit has passed; the limit is disarmed by then.
    using Expire = void (*)(TimeLimit&) noexcept;

    // Whether `ex` runs on an event loop that serves limits.
    static bool supported(const asio::any_io_executor& ex);

    TimeLimit() = default;
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;
    ~TimeLimit() { disarm(); }

    // Arms the limit: `expire` runs once `length` has passed, unless the limit is disarmed first.
    // `ex` must be supported(); an armed limit is disarmed first.
    void arm(const asio::any_io_executor& ex, Clock::duration length, Expire expire);
    void disarm() noexcept;
    bool armed() const noexcept { return service_ != nullptr; }

private:
    friend class TimeLimitService;
    TimeLimitService* service_ = nullptr;
    void* list_ = nullptr;
    TimeLimit* prev_ = nullptr;
    TimeLimit* next_ = nullptr;
    Clock::time_point due_{};
    Expire expire_ = nullptr;
};

}  // namespace tarn::async
