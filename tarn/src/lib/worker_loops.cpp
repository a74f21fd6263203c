#include "lib/worker_loops.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/async/loops.hpp"
#include "common/async/tasks.hpp"
#include "common/io_error.hpp"
#include "lib/runtime_manager.hpp"

namespace tarn {

namespace asio = boost::asio;

WorkerLoops::WorkerLoops(asio::io_context& main, std::size_t extra) : main_(main) {
    std::vector<asio::any_io_executor> loops{main.get_executor()};
    for (std::size_t i = 0; i < extra; ++i) {
        // One thread runs each loop.
        extra_.push_back(std::make_unique<asio::io_context>(1));
        async::set_single_threaded(*extra_.back());
        guards_.emplace_back(extra_.back()->get_executor());
        loops.emplace_back(extra_.back()->get_executor());
    }
    async::set_connection_loops(main, std::move(loops));
}

WorkerLoops::~WorkerLoops() {
    stop();
    join();
    // The main loop forgets the others before they go.
    async::set_connection_loops(main_, {});
}

std::expected<void, Error> WorkerLoops::start(std::size_t stack_size) {
    // The main loop's thread comes last: until it runs, nothing of the runtime has started (no listener
    // accepts, no connection is handed to a loop), so a failure before it leaves no task behind, and once
    // it runs every loop it may hand a connection to has its thread.
    for (std::size_t n = 1; n <= extra_.size() + 1; ++n) {
        const std::size_t i = n % (extra_.size() + 1);
        asio::io_context* loop = i == 0 ? &main_ : extra_[i - 1].get();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stack_size > 0) {
            const std::size_t sz = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
            if (int e = pthread_attr_setstacksize(&attr, sz); e != 0) {
                pthread_attr_destroy(&attr);
                return std::unexpected(
                    Error::io(IoError(kind_of({e, boost::system::system_category()}),
                                      std::string("set worker stack size failed: ") + std::strerror(e))));
            }
        }
        pthread_t t;
        const int e = pthread_create(
            &t, &attr,
            [](void* p) -> void* {
                RuntimeThreadMark mark;
                static_cast<asio::io_context*>(p)->run();
                return nullptr;
            },
            loop);
        pthread_attr_destroy(&attr);
        if (e != 0) {
            return std::unexpected(Error::io(IoError(kind_of({e, boost::system::system_category()}),
                                                     std::string("spawn worker thread failed: ") + std::strerror(e))));
        }
        threads_.push_back(t);
    }
    return {};
}

asio::awaitable<std::size_t> WorkerLoops::end_all_tasks(std::chrono::steady_clock::duration limit) {
    // One after another, each within what is left of the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t left = 0;
    for (auto& loop : extra_) {
        const auto now = std::chrono::steady_clock::now();
        left += co_await async::end_all_tasks(loop->get_executor(),
                                              until > now ? until - now : std::chrono::steady_clock::duration::zero());
    }
    co_return left;
}

void WorkerLoops::stop() {
    for (auto& g : guards_) g.reset();
    main_.stop();
    for (auto& loop : extra_) loop->stop();
}

void WorkerLoops::join() {
    for (auto t : threads_) pthread_join(t, nullptr);
    threads_.clear();
}

}  // namespace tarn
