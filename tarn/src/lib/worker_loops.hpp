#pragma once

#include <pthread.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <vector>

#include "lib/error.hpp"

namespace tarn {

// The event loops of a runtime with worker threads: one io_context per thread. The first is the
// runtime's main io_context (its listeners, control API, reloads, UDP and the TUN road, whose packet
// stack has process-wide state, live there); the others are made here. Every loop, the main one
// included, takes accepted connections in turn, and a connection stays on its loop to its end.
class WorkerLoops {
public:
    // `main` plus `extra` loops of their own; registers all of them as main's connection loops.
    WorkerLoops(boost::asio::io_context& main, std::size_t extra);
    ~WorkerLoops();
    WorkerLoops(const WorkerLoops&) = delete;
    WorkerLoops& operator=(const WorkerLoops&) = delete;

    // Starts one thread per loop, each with `stack_size` bytes of stack (0: the system's default), the
    // main loop's last. On a failure the main loop has not run, and the other threads started so far
    // (with nothing to do) keep running until stop() and join().
    std::expected<void, Error> start(std::size_t stack_size);

    // The tear-down of the extra loops' tasks (the main loop's are the runtime's business): cancels them
    // and waits until they have ended or `limit` has passed; returns how many were left.
    boost::asio::awaitable<std::size_t> end_all_tasks(std::chrono::steady_clock::duration limit);

    // Lets every loop return (thread-safe) and waits for the threads.
    void stop();
    void join();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context& main_;
    std::vector<std::unique_ptr<boost::asio::io_context>> extra_;
    std::vector<Guard> guards_;
    std::vector<pthread_t> threads_;
};

}  // namespace tarn
