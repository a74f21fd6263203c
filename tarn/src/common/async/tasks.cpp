#include "common/async/tasks.hpp"

#include <spdlog/logger.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/async/loops.hpp"
#include "common/async/notify.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/log_text.hpp"

namespace tarn::async {

namespace {

struct TaskEntry {
    explicit TaskEntry(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    // Emitted and reset only on the strand, where the task and its completion run: the two never race.
    asio::cancellation_signal signal;
    bool ended = false;
};

// The table of one execution context's running tasks. It lives as long as the context.
class TaskRegistry : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // A new entry, or none once the tear-down has begun.
    std::pair<std::uint64_t, std::shared_ptr<TaskEntry>> add(asio::any_io_executor strand) {
        std::lock_guard g(lock_);
        if (closed_) return {0, nullptr};
        const std::uint64_t key = ++next_;
        auto e = std::make_shared<TaskEntry>(std::move(strand));
        tasks_.emplace(key, e);
        return {key, std::move(e)};
    }

    void remove(std::uint64_t key) {
        std::shared_ptr<Notify> idle;
        {
            std::lock_guard g(lock_);
            tasks_.erase(key);
            if (tasks_.empty()) idle = idle_;
        }
        if (idle) idle->notify();
    }

    // Closes the table, and asks every task in it to stop. `idle` is notified whenever the table
    // becomes empty from now on.
    void close(std::shared_ptr<Notify> idle) {
        std::vector<std::shared_ptr<TaskEntry>> running;
        {
            std::lock_guard g(lock_);
            closed_ = true;
            idle_ = std::move(idle);
            running.reserve(tasks_.size());
            for (auto& [key, e] : tasks_) running.push_back(e);
        }
        for (auto& e : running) {
            asio::post(e->strand, [e] {
                if (!e->ended) e->signal.emit(asio::cancellation_type::terminal);
            });
        }
    }

    std::size_t size() {
        std::lock_guard g(lock_);
        return tasks_.size();
    }

private:
    void shutdown() override {
        std::lock_guard g(lock_);
        tasks_.clear();
        idle_.reset();
    }

    std::mutex lock_;
    bool closed_ = false;
    std::uint64_t next_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<TaskEntry>> tasks_;
    std::shared_ptr<Notify> idle_;
};

asio::execution_context::id TaskRegistry::id;

TaskRegistry& registry_of(const asio::any_io_executor& ex) {
    return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

asio::awaitable<bool> wait_idle(std::shared_ptr<Notify> idle) {
    co_await idle->wait();
    co_return true;
}

}  // namespace

asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, TaskEnd on_end) {
    auto& reg = registry_of(ex);
    // A task's executor: its cancellation is emitted there, so that it never races the task.
    auto [key, entry] = reg.add(serial_executor(ex));
    if (!entry) return;  // the context is being torn down; the task is dropped unstarted
    auto strand = entry->strand;
    asio::post(strand, [&reg, key, entry, task = std::move(task), on_end = std::move(on_end)]() mutable {
        auto slot = entry->signal.slot();
        asio::co_spawn(entry->strand, std::move(task),
                       asio::bind_cancellation_slot(
                           slot, [&reg, key, entry, on_end = std::move(on_end)](std::exception_ptr e) mutable {
                               entry->ended = true;
                               if (on_end) on_end(e);
                               on_end = nullptr;  // what it holds goes before the task counts as ended
                               reg.remove(key);
                           }));
    });
}

asio::awaitable<std::size_t> end_all_tasks(asio::any_io_executor ex, std::chrono::steady_clock::duration limit) {
    auto& reg = registry_of(ex);
    auto idle = std::make_shared<Notify>(ex);
    reg.close(idle);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (reg.size() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto woken = co_await with_timeout(wait_idle(idle), until - now);
        if (!woken) break;
    }
    co_return reg.size();
}

std::size_t running_tasks(asio::execution_context& ctx) {
    return asio::use_service<TaskRegistry>(ctx).size();
}

TaskEnd log_failure(spdlog::logger& lg, const char* what) {
    return [&lg, what](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            if (is_cancellation(err)) return;  // ended by the tear-down: not a fault
            lg.error("{} failed: {}", what, log_text(err.what()));
        } catch (...) {
            lg.error("{} failed", what);
        }
    };
}

}  // namespace tarn::async
