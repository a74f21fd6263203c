#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <vector>

// The event loops a runtime spreads its accepted connections over. A runtime with several worker
// threads gives each thread an event loop of its own (an io_context run by that thread alone) and
// registers them here, on the context its listeners run on; each accepted connection then lives on one
// loop, in turn, for its whole life. Without registered loops, a connection stays on the listener's.
namespace tarn::async {

namespace asio = boost::asio;

// Registers the loops for connections accepted on `ctx` (replacing any earlier ones).
void set_connection_loops(asio::execution_context& ctx, std::vector<asio::any_io_executor> loops);

// The loop for the next connection accepted by a listener running on `ex`: the registered loops in
// turn, or `ex` itself when none are registered.
asio::any_io_executor next_connection_loop(const asio::any_io_executor& ex);

// A new strand on `ex`. Over an io_context's own executor where `ex` wraps one: that strand fits in
// any_io_executor's inline storage, while a strand over an any_io_executor does not and is copied to
// the heap at every copy of the executor (each socket, timer, operation and coroutine keeps one).
asio::any_io_executor make_cheap_strand(const asio::any_io_executor& ex);

// Whether `ex` is a strand (of either form above).
bool is_strand(const asio::any_io_executor& ex);

}  // namespace tarn::async
