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

// Marks `ctx` as run by exactly one thread for its whole life (each of a runtime's event loops is).
// Everything on it is serial already, so a task or a connection on it needs no strand of its own: a
// strand would only add a queue hop to every completion.
void set_single_threaded(asio::execution_context& ctx);

// An executor on which the work given to it runs one piece at a time: `ex` itself when it is a strand
// or its context is single-threaded, else a new strand on it.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

}  // namespace tarn::async
