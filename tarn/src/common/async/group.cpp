/*
 * Runs a list of coroutines at once as an Asio parallel group on the caller's executor and reports
 * how they ended. `until_first_success` returns as soon as one succeeds. If none succeeds, it
 * rethrows the first real failure, by end order. `until_all_end` waits for every task and returns
 * the exception of each, in task order.
 */
#include "common/async/group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "common/io_error.hpp"

namespace tarn::async {

namespace {

struct Ended {
    std::vector<std::size_t> order;          // the tasks by the time they ended
    std::vector<std::exception_ptr> errors;  // per task, in the order of the tasks
};

// The tasks as one parallel group on the caller's executor, waited for as `condition` says.
template <class Condition>
asio::awaitable<Ended> run_group(std::vector<asio::awaitable<void>> tasks, Condition condition) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    auto [order, errors] =
        co_await asio::experimental::make_parallel_group(std::move(ops)).async_wait(condition, asio::use_awaitable);
    co_return Ended{std::move(order), std::move(errors)};
}

}  // namespace

asio::awaitable<void> until_first_success(std::vector<asio::awaitable<void>> tasks) {
    if (tasks.empty()) co_return;
    // Once one task succeeds, the group cancels the others.
    const Ended ended = co_await run_group(std::move(tasks), asio::experimental::wait_for_one_success());
    for (const std::size_t i : ended.order) {
        if (!ended.errors[i]) co_return;
    }
    for (const std::size_t i : ended.order) {
        // Tasks cancelled by the group end with a cancellation error, so a real failure is
        // preferred even if it ended later.
        if (!is_cancellation(ended.errors[i])) std::rethrow_exception(ended.errors[i]);
    }
    // Every task ended cancelled, so the first to end gives the error.
    std::rethrow_exception(ended.errors[ended.order.front()]);
}

asio::awaitable<std::vector<std::exception_ptr>> until_all_end(std::vector<asio::awaitable<void>> tasks) {
    if (tasks.empty()) co_return std::vector<std::exception_ptr>();
    // Waits for every task with no early cancellation; a null entry means the task succeeded.
    Ended ended = co_await run_group(std::move(tasks), asio::experimental::wait_for_all());
    co_return std::move(ended.errors);
}

}  // namespace tarn::async
