#include "common/async/notify.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <mutex>

#include "common/io_error.hpp"

namespace tarn::async {

// Waiters are queued handlers; notify() completes the first one (or leaves the permit), a cancellation
// completes its own one with operation_aborted. Completions are always posted to the waiter's executor,
// never run inside notify(), which may be called from any thread.
//
// (Asio's channel would do as the permit store, but in this Asio version a cancelled receive leaves a
// buffered channel refusing every later try_send, so a cancelled wait would lose all later wake-ups.)
struct Notify::Impl {
    // Held by pointer only: this Asio version's any_completion_handler recurses endlessly when it is
    // move-assigned, so a handler is built in place once and never moved as a value.
    using Handler = std::unique_ptr<asio::any_completion_handler<void(boost::system::error_code)>>;
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        asio::any_io_executor target;  // the waiter's executor, kept busy (outstanding work) while it waits
    };

    explicit Impl(const asio::any_io_executor& e) : ex(e) {}

    static void complete(Handler h, const asio::any_io_executor& target, boost::system::error_code ec) {
        // The posted function may be copied, the handler may not: it travels behind a shared pointer.
        std::shared_ptr<Handler::element_type> hp(std::move(h));
        asio::post(target, [hp, ec]() { std::move (*hp)(ec); });
    }

    void cancel(std::uint64_t id) {
        Handler h;
        asio::any_io_executor target;
        {
            std::lock_guard g(lock);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->id == id) {
                    h = std::move(it->handler);
                    target = std::move(it->target);
                    waiters.erase(it);
                    break;
                }
            }
        }
        if (h) complete(std::move(h), target, asio::error::operation_aborted);
    }

    asio::any_io_executor ex;
    std::mutex lock;
    bool permit = false;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;
};

Notify::Notify(const asio::any_io_executor& ex) : impl_(std::make_shared<Impl>(ex)) {}

Notify::~Notify() = default;

void Notify::notify() noexcept {
    Impl::Handler h;
    asio::any_io_executor target;
    {
        std::lock_guard g(impl_->lock);
        if (impl_->waiters.empty()) {
            impl_->permit = true;
            return;
        }
        h = std::move(impl_->waiters.front().handler);
        target = std::move(impl_->waiters.front().target);
        impl_->waiters.pop_front();
    }
    Impl::complete(std::move(h), target, {});
}

asio::awaitable<void> Notify::wait() {
    auto initiate = [impl = impl_](auto handler) {
        asio::any_io_executor target = asio::get_associated_executor(handler, impl->ex);
        // Type-erasing the handler makes it take over the handler's cancellation slot; cancellation is
        // then requested through the erased handler's own slot.
        auto erased = std::make_unique<Impl::Handler::element_type>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*erased);
        std::unique_lock g(impl->lock);
        if (impl->permit) {
            impl->permit = false;
            g.unlock();
            Impl::complete(std::move(erased), target, {});
            return;
        }
        const std::uint64_t id = ++impl->next_id;
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
                if (auto i = weak.lock()) i->cancel(id);
            });
        }
        impl->waiters.push_back(
            Impl::Waiter{id, std::move(erased), asio::prefer(target, asio::execution::outstanding_work.tracked)});
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    if (ec) throw IoError::from(ec);
}

}  // namespace tarn::async
