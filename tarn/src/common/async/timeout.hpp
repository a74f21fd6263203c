#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "common/async/handshake_limit.hpp"
#include "common/async/time_limit.hpp"
#include "common/io_error.hpp"

// Running an operation under a time limit. Include this only in source files: it pulls in Asio's
// parallel groups.
namespace tarn::async {

namespace asio = boost::asio;

// Runs op under a time limit: its value, or nullopt when the limit passed first (op is then cancelled).
// An error of op is rethrown. A value that op produced is never thrown away, even when the timer fired in
// the same instant: bytes a read took off a stream must reach the caller.
namespace detail {

// The limit of one with_timeout on a loop that serves TimeLimits: its expiry cancels the operation.
struct CancelOnExpiry : TimeLimit {
    asio::cancellation_signal signal;
    bool expired = false;

    static void expire(TimeLimit& l) noexcept {
        auto& self = static_cast<CancelOnExpiry&>(l);
        self.expired = true;
        self.signal.emit(asio::cancellation_type::terminal);
    }
};

}  // namespace detail

template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    if (TimeLimit::supported(ex)) {
        // The operation runs with a cancellation slot of its own, which both the limit and a
        // cancellation of this task reach; no timer and no group are made for it.
        detail::CancelOnExpiry expiry;
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot outer = state.slot();
        if (outer.is_connected()) {
            outer.assign([&expiry](asio::cancellation_type t) { expiry.signal.emit(t); });
        }
        expiry.arm(ex, limit, &detail::CancelOnExpiry::expire);
        std::exception_ptr error;
        std::optional<T> value;
        try {
            value.emplace(co_await asio::co_spawn(
                ex, std::move(op), asio::bind_cancellation_slot(expiry.signal.slot(), asio::use_awaitable)));
        } catch (...) {
            error = std::current_exception();
        }
        expiry.disarm();
        if (outer.is_connected()) outer.clear();
        if (value) co_return value;
        if (expiry.expired) co_return std::nullopt;  // op failed only because the time limit cancelled it
        std::rethrow_exception(error);
    }
    asio::steady_timer timer(ex, limit);
    auto [order, op_error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (!op_error) co_return std::optional<T>(std::move(value));
    if (order[0] == 0) std::rethrow_exception(op_error);
    co_return std::nullopt;  // op failed only because the time limit cancelled it
}

// Runs a handshake under `limit`: its value, or IoError TimedOut "<what> handshake timed out" when the
// limit passed first (the handshake is cancelled). An error of the handshake is rethrown.
template <typename T>
asio::awaitable<T> handshake_within(asio::awaitable<T> handshake, std::string_view what,
                                    std::chrono::steady_clock::duration limit = kHandshakeTimeout) {
    auto r = co_await with_timeout(std::move(handshake), limit);
    if (!r) throw IoError(IoErrorKind::TimedOut, std::string(what) + " handshake timed out");
    co_return std::move(*r);
}

}  // namespace tarn::async
