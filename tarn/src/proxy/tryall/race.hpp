#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

// The attempts of one try-all session; included by the two parts only (it brings in the parallel
// group).
namespace tarn::proxy::tryall {

namespace asio = boost::asio;

// The pause before the attempt at `position`: delay_base × position milliseconds, counted in 64 bits
// so that a long delay never wraps round to a short one.
inline std::chrono::milliseconds attempt_delay(std::uint32_t delay_base, std::size_t position) {
    return std::chrono::milliseconds(static_cast<std::uint64_t>(delay_base) * position);
}

template <typename T>
asio::awaitable<T> after(std::chrono::milliseconds delay, asio::awaitable<T> attempt) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    T result = co_await std::move(attempt);
    co_return result;
}

// Runs `attempt(i)` for i in [0, count), each after its pause, all inside the calling task, and
// returns the result of the first one that succeeds; the others are cancelled at once (one that still
// completes is dropped, which releases what it opened), so an attempt whose pause has not run out
// never starts. When every attempt fails: other "all outbound attempts failed, last error: " and the
// text of the error that came last.
template <typename T, typename Attempt>
asio::awaitable<T> first_success(std::size_t count, std::uint32_t delay_base, Attempt attempt) {
    if (count == 0) throw IoError::other("all outbound attempts failed, last error: no actors");
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<T>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ops.push_back(asio::co_spawn(ex, after<T>(attempt_delay(delay_base, i), attempt(i)), asio::deferred));
    }
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
    for (auto i : order) {
        if (!errors[i]) co_return std::move(results[i]);
    }
    throw IoError::other("all outbound attempts failed, last error: " + exception_text(errors[order.back()]));
}

}  // namespace tarn::proxy::tryall
