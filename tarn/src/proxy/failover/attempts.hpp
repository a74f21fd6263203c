#pragma once

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "proxy/failover/part.hpp"

// The attempts of one failover session, shared by the two parts; included by their sources only (it
// brings in the parallel group of the time limit).
namespace tarn::proxy::failover::detail {

inline IoError all_failed() {
    return IoError::other("all outbound attempts failed");
}

// The part's state from its settings; `health` makes the health-check task from what it holds.
template <typename MakeHealthCheck>
PartCore make_core(PartSettings&& s, MakeHealthCheck health) {
    PartCore core{std::move(s.actors), nullptr,     std::move(s.last_resort), std::move(s.dns), s.fail_timeout,
                  std::nullopt,        std::nullopt};
    core.schedule = std::make_shared<Schedule>(core.actors.size());
    if (s.health) {
        auto [task, handle] = async::AbortableTask::make(health(HealthCheck{
            core.dns, core.actors, core.schedule, core.last_resort != nullptr, *s.health, std::move(s.targets)}));
        core.health_task.emplace(std::move(task));
        core.health_abort.emplace(std::move(handle));
    }
    return core;
}

// Starts the health checks with the part's first session, on the runtime's executor beside the
// session's strand; later calls do nothing.
inline asio::awaitable<void> start_health_checks(const PartCore& p) {
    if (!p.health_task) co_return;
    auto ex = co_await asio::this_coro::executor;
    p.health_task->start(ex);
}

// One attempt under the part's time limit. When the limit passes first the unit is abandoned, which
// drops (and so closes) whatever it opened.
template <typename T>
asio::awaitable<T> timed(asio::awaitable<T> unit, std::chrono::milliseconds limit) {
    auto r = co_await async::with_timeout(std::move(unit), limit);
    if (!r) throw IoError(IoErrorKind::TimedOut, "deadline has elapsed");
    co_return std::move(*r);
}

// A timed attempt's outcome: the value, or the text of its error.
template <typename T>
struct Attempt {
    std::optional<T> value;
    std::string error;
};

template <typename T, typename Unit>
asio::awaitable<Attempt<T>> try_timed(Unit& unit, const AnyOutboundHandler& actor, std::chrono::milliseconds limit) {
    Attempt<T> a;
    try {
        T v = co_await timed(unit(actor), limit);
        a.value.emplace(std::move(v));
    } catch (const std::exception& e) {
        a.error = e.what();
    }
    if (!a.value) {
        // A session being torn down stops here rather than trying every other actor in vain.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw IoError(IoErrorKind::Cancelled, "cancelled");
    }
    co_return a;
}

template <typename T>
struct Served {
    T value;
    std::size_t position = 0;  // of the serving actor in the schedule; 0 for the last resort
    std::size_t index = 0;     // of the serving actor in the actor list
};

// The schedule's part of a session: a copy of the schedule, then each of its actors in turn under the
// time limit (`before(actor)` ahead of each attempt, `failed(actor, error text)` after each failure);
// with an empty schedule the last resort, untimed, its outcome unchanged. `unit(actor)` is one attempt.
template <typename T, typename Unit, typename Before, typename Failed>
asio::awaitable<Served<T>> serve_by_schedule(const PartCore& p, Unit unit, Before before, Failed failed) {
    const std::vector<std::size_t> order = p.schedule->copy();
    if (order.empty()) {
        if (!p.last_resort) throw all_failed();
        T out = co_await unit(p.last_resort);
        co_return Served<T>{std::move(out), 0, 0};
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        if (i >= p.actors.size()) throw IoError::other("invalid actor index");
        before(*p.actors[i]);
        Attempt<T> a = co_await try_timed<T>(unit, p.actors[i], p.fail_timeout);
        if (a.value) co_return Served<T>{std::move(*a.value), k, i};
        failed(*p.actors[i], a.error);
    }
    throw all_failed();
}

}  // namespace tarn::proxy::failover::detail
