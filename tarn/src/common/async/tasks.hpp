#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace spdlog {
class logger;
}

// The tasks of a runtime that nobody awaits: a connection's task, a NAT session's uplink and downlink,
// a reply pump, a background check. Each is started with spawn(), which keeps it in a table of its
// execution context (the runtime's io_context), so that the tear-down can cancel every one of them and
// wait until each has ended before anything they use is destroyed. Destroying an io_context with such
// tasks still suspended would free their frames in no particular order, under the feet of each other.
namespace tarn::async {

namespace asio = boost::asio;

// Called on the task's strand when it has ended: with the exception that escaped it, or null.
using TaskEnd = std::function<void(std::exception_ptr)>;

// Starts `task` on `ex` (on a new strand of it unless `ex` is a strand already or its context is
// single-threaded, see serial_executor), never inside the
// caller: its first step runs later, after the caller has returned. Once the tear-down of the context has
// begun a new task is dropped without running.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, TaskEnd on_end = {});

// The executor under a strand (`ex` itself when it is none). A runner may itself run on a strand; a
// connection's strand made on top of it would serialise every connection of that runner behind the one
// strand, and a task started from a session's strand that serves many sessions would run behind that one
// session.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex);

// The end handler of a task that handles its own failures: an exception that still escapes it is a
// fault, kept to that task and logged at error as "<what> failed: <text>". A cancellation (the
// tear-down ending the task) is no fault and is not logged.
TaskEnd log_failure(spdlog::logger& lg, std::string what);

// The tear-down of the context of `ex`: refuses every later spawn, cancels each running task (terminal
// cancellation, on its own strand) and waits until all have ended or `limit` has passed. Returns how
// many tasks were still running at the end (0 when all ended).
asio::awaitable<std::size_t> end_all_tasks(asio::any_io_executor ex, std::chrono::steady_clock::duration limit);

// How many tasks spawned on `ctx` have not ended yet.
std::size_t running_tasks(asio::execution_context& ctx);

}  // namespace tarn::async
