#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <vector>

namespace tarn::async {

namespace asio = boost::asio;

// Runs `tasks` together on the caller's executor until the first of them ends without failing; the
// others are then cancelled, and this returns. When every task failed it fails too, with one failure
// that keeps its own type and text: the first, in the order they ended, that is not a cancellation, or
// a cancellation when all of them were cancelled (the caller itself was stopped, as a tear-down does).
// The awaitable operators' `||` would instead wrap them all in one exception whose text says "multiple
// exceptions", which a failure log cannot tell from a fault.
asio::awaitable<void> until_first_success(std::vector<asio::awaitable<void>> tasks);

// Runs `tasks` together on the caller's executor until every one has ended, and returns what each
// ended with, in the order of `tasks` (null: it returned). A task that fails leaves the others running.
asio::awaitable<std::vector<std::exception_ptr>> until_all_end(std::vector<asio::awaitable<void>> tasks);

}  // namespace tarn::async
