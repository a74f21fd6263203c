// A group of tasks that runs until the first of them ends well, and what it reports when none does.
#include "common/async/group.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async/tasks.hpp"
#include "common/io_error.hpp"

namespace tarn::async {
namespace {

namespace asio = boost::asio;

enum class Part { Waits, Returns, Fails, EndsCancelled };

// One task of a group: it starts, lets the others start, then does what `part` says. A waiting part
// counts the cancellation that ends it.
asio::awaitable<void> part_task(Part part, std::size_t i, int& started, int& cancelled) {
    ++started;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    if (part == Part::Returns) co_return;
    if (part == Part::Fails) throw std::runtime_error("part " + std::to_string(i) + " broke");
    if (part == Part::EndsCancelled) throw IoError(IoErrorKind::Cancelled, "ended early");
    asio::steady_timer t(ex, asio::steady_timer::time_point::max());
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
        ++cancelled;
        throw;
    }
}

struct Case {
    const char* what;
    std::vector<Part> parts;
    bool stop;            // the group is cancelled from outside once every part has started
    std::string end;      // "": the group ends well; "cancelled"; else the text of the failure it ends with
    int cancelled_parts;  // waiting parts ended by a cancellation
};

// The end as the runtime's failure log sees it: a cancellation is no fault and is not logged; a fault
// is logged with its own text.
TEST(UntilFirstSuccess, EndsWithTheFirstSuccessOrReportsOneFailureAsItIs) {
    const Case cases[] = {
        {"one returns: the others are cancelled", {Part::Waits, Part::Returns, Part::Waits}, false, "", 2},
        {"a stop", {Part::Waits, Part::Waits, Part::Waits, Part::Waits}, true, "cancelled", 4},
        {"a stop after a fault", {Part::Waits, Part::Fails, Part::Waits}, true, "part 1 broke", 2},
        {"a fault behind a part that ended cancelled",
         {Part::EndsCancelled, Part::Fails, Part::Waits},
         true,
         "part 1 broke",
         1},
        {"every part fails: the first fault", {Part::Fails, Part::Fails}, false, "part 0 broke", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        int started = 0;
        int cancelled = 0;
        std::vector<asio::awaitable<void>> tasks;
        for (std::size_t i = 0; i < c.parts.size(); ++i) tasks.push_back(part_task(c.parts[i], i, started, cancelled));
        asio::cancellation_signal stop;
        std::optional<std::exception_ptr> ended;
        asio::co_spawn(io, until_first_success(std::move(tasks)),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended = e; }));
        io.poll();  // every part runs up to its wait
        EXPECT_EQ(started, static_cast<int>(c.parts.size()));
        if (c.stop) {
            EXPECT_FALSE(ended.has_value()) << "ended before the stop";
            stop.emit(asio::cancellation_type::terminal);
        }
        io.run();
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(cancelled, c.cancelled_parts);

        std::string end;
        if (*ended) {
            try {
                std::rethrow_exception(*ended);
            } catch (const std::exception& e) {
                end = is_cancellation(e) ? "cancelled" : e.what();
            }
        }
        EXPECT_EQ(end, c.end);
        std::ostringstream out;
        spdlog::logger lg("group-test", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
        lg.set_pattern("%l %v");
        log_failure(lg, "group")(*ended);
        EXPECT_EQ(out.str(), c.end.empty() || c.end == "cancelled" ? "" : "error group failed: " + c.end + "\n");
    }
}

TEST(UntilFirstSuccess, NoTasksIsAtOnceDone) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, until_first_success({}), [&](std::exception_ptr e) { done = !e; });
    io.run();
    EXPECT_TRUE(done);
}

// Every task runs to its own end, whatever the others do; what each ended with comes back in the order
// of the tasks.
TEST(UntilAllEnd, EveryTaskEndsOnItsOwnAndEachEndIsKept) {
    asio::io_context io;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    bool late_ended = false;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([](asio::steady_timer& gate, bool& ended) -> asio::awaitable<void> {
        // Ends well, after the failure of the next task has been let through.
        try {
            co_await gate.async_wait(asio::use_awaitable);
        } catch (const std::exception&) {
        }
        ended = true;
    }(gate, late_ended));
    tasks.push_back([](asio::steady_timer& gate) -> asio::awaitable<void> {
        co_await asio::post(asio::use_awaitable);
        gate.cancel();
        throw std::runtime_error("second broke");
    }(gate));
    tasks.push_back([]() -> asio::awaitable<void> { co_return; }());
    std::optional<std::vector<std::exception_ptr>> ends;
    asio::co_spawn(io, until_all_end(std::move(tasks)), [&](std::exception_ptr e, std::vector<std::exception_ptr> r) {
        EXPECT_FALSE(e);
        ends = std::move(r);
    });
    io.run();
    ASSERT_TRUE(ends.has_value());
    EXPECT_TRUE(late_ended);
    ASSERT_EQ(ends->size(), 3u);
    EXPECT_FALSE((*ends)[0]);
    ASSERT_TRUE((*ends)[1]);
    EXPECT_FALSE((*ends)[2]);
    try {
        std::rethrow_exception((*ends)[1]);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "second broke");
    }
}

}  // namespace
}  // namespace tarn::async
