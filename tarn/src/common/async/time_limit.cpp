#include "common/async/time_limit.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/loops.hpp"

namespace tarn::async {

namespace {

using Clock = TimeLimit::Clock;

// Limits of one length, earliest first.
struct LimitList {
    Clock::duration length{};
    TimeLimit* head = nullptr;
    TimeLimit* tail = nullptr;
};

// Beyond this many lengths, further lengths share the last list, kept in order by insertion.
constexpr std::size_t kMaxLists = 16;

}  // namespace

class TimeLimitService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit TimeLimitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(TimeLimit& l, const asio::any_io_executor& ex, Clock::duration length) {
        LimitList& list = list_for(length);
        l.service_ = this;
        l.list_ = &list;
        l.due_ = Clock::now() + length;
        // Same length: the new limit is the latest. The shared list walks back to its place.
        TimeLimit* after = list.tail;
        while (after != nullptr && after->due_ > l.due_) after = after->prev_;
        l.prev_ = after;
        l.next_ = after != nullptr ? after->next_ : list.head;
        if (l.next_ != nullptr) {
            l.next_->prev_ = &l;
        } else {
            list.tail = &l;
        }
        if (after != nullptr) {
            after->next_ = &l;
        } else {
            list.head = &l;
        }
        if (!waiting_ || l.due_ < waiting_for_) wait_until(ex, l.due_);
    }

    void remove(TimeLimit& l) noexcept {
        auto& list = *static_cast<LimitList*>(l.list_);
        if (l.prev_ != nullptr) {
            l.prev_->next_ = l.next_;
        } else {
            list.head = l.next_;
        }
        if (l.next_ != nullptr) {
            l.next_->prev_ = l.prev_;
        } else {
            list.tail = l.prev_;
        }
        l.prev_ = l.next_ = nullptr;
        l.service_ = nullptr;
        l.list_ = nullptr;
        // The timer keeps its wait: firing early for a limit that is gone costs one empty round.
    }

private:
    LimitList& list_for(Clock::duration length) {
        for (auto& l : lists_) {
            if (l->length == length) return *l;
        }
        if (lists_.size() == kMaxLists) return *lists_.back();
        lists_.push_back(std::make_unique<LimitList>());
        lists_.back()->length = length;
        return *lists_.back();
    }

    void wait_until(const asio::any_io_executor& ex, Clock::time_point due) {
        if (!timer_) timer_.emplace(ex);
        timer_->expires_at(due);  // a wait in progress ends with operation_aborted
        waiting_ = true;
        waiting_for_ = due;
        timer_->async_wait([this](boost::system::error_code ec) {
            if (ec) return;  // replaced by an earlier wait, or the loop is going
            waiting_ = false;
            fire();
        });
    }

    void fire() {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& list : lists_) {
            while (list->head != nullptr && list->head->due_ <= now) {
                TimeLimit& l = *list->head;
                const TimeLimit::Expire expire = l.expire_;
                remove(l);
                expire(l);  // may arm or disarm other limits
            }
        }
        for (auto& list : lists_) {
            if (list->head != nullptr && (!next || list->head->due_ < *next)) next = list->head->due_;
        }
        if (next && (!waiting_ || *next < waiting_for_)) wait_until(timer_->get_executor(), *next);
    }

    void shutdown() override {
        // Frames destroyed with the loop disarm their limits afterwards: they find nothing to unlink.
        for (auto& list : lists_) {
            while (list->head != nullptr) remove(*list->head);
        }
        timer_.reset();
        waiting_ = false;
    }

    std::vector<std::unique_ptr<LimitList>> lists_;
    std::optional<asio::steady_timer> timer_;
    bool waiting_ = false;
    Clock::time_point waiting_for_{};
};

asio::execution_context::id TimeLimitService::id;

bool TimeLimit::supported(const asio::any_io_executor& ex) {
    // The loop's own thread runs every limit's expiry and every step a limit watches.
    return is_single_threaded(asio::query(ex, asio::execution::context));
}

void TimeLimit::arm(const asio::any_io_executor& ex, Clock::duration length, Expire expire) {
    disarm();
    expire_ = expire;
    asio::use_service<TimeLimitService>(asio::query(ex, asio::execution::context)).add(*this, ex, length);
}

void TimeLimit::disarm() noexcept {
    if (service_ != nullptr) service_->remove(*this);
}

}  // namespace tarn::async
