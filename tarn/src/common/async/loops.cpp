/*
 * Keeps per-context state in two Asio services, each created on first use. One hands out
 * registered executors in turn to new connections. The other marks, by its presence alone, a
 * context run by one thread. serial_executor uses that mark and is_strand so it does not put a
 * strand on work that already runs one piece at a time.
 */
#include "common/async/loops.hpp"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <utility>

namespace tarn::async {

namespace {

class ConnectionLoops : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ConnectionLoops(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void set(std::vector<asio::any_io_executor> loops) {
        std::lock_guard g(lock_);
        loops_ = std::move(loops);
    }

    asio::any_io_executor next(const asio::any_io_executor& own) {
        std::lock_guard g(lock_);
        if (loops_.empty()) return own;
        // The counter advances under the lock, so listeners on several threads still take turns:
        // with three loops, successive calls pick 0, 1, 2, 0.
        return loops_[next_++ % loops_.size()];
    }

private:
    void shutdown() override {
        std::lock_guard g(lock_);
        loops_.clear();
    }

    std::mutex lock_;
    std::vector<asio::any_io_executor> loops_;
    std::size_t next_ = 0;
};

asio::execution_context::id ConnectionLoops::id;

// The mark of a context run by one thread: the service's presence is the mark.
class SingleThreaded : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit SingleThreaded(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

private:
    void shutdown() override {}
};

asio::execution_context::id SingleThreaded::id;

}  // namespace

void set_connection_loops(asio::execution_context& ctx, std::vector<asio::any_io_executor> loops) {
    asio::use_service<ConnectionLoops>(ctx).set(std::move(loops));
}

asio::any_io_executor next_connection_loop(const asio::any_io_executor& ex) {
    return asio::use_service<ConnectionLoops>(asio::query(ex, asio::execution::context)).next(ex);
}

asio::any_io_executor make_cheap_strand(const asio::any_io_executor& ex) {
    // Matches only when the erased executor is exactly io_context's plain executor type; any other
    // falls back to the heavier strand below.
    if (const auto* own = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*own);
    return asio::make_strand(ex);
}

void set_single_threaded(asio::execution_context& ctx) {
    (void)asio::use_service<SingleThreaded>(ctx);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
    if (is_strand(ex)) return ex;
    // has_service only looks, so asking about an unmarked context does not mark it.
    if (asio::has_service<SingleThreaded>(asio::query(ex, asio::execution::context))) return ex;
    return make_cheap_strand(ex);
}

// Only these two strand types are recognised; a strand over any other executor counts as not a
// strand.
bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

}  // namespace tarn::async
