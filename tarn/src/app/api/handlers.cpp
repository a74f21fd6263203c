#include "app/api/handlers.hpp"

#include <fmt/format.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "app/api/stats.hpp"
#include "app/outbound/manager.hpp"
#include "app/stat_manager/stat_manager.hpp"
#include "common/io_error.hpp"
#include "log/log.hpp"

namespace tarn::app::api_server {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::api::api_server");
    return lg;
}

namespace asio = boost::asio;

// The selector `outbound` of the runtime's current outbounds, or null.
std::shared_ptr<OutboundSelector> find_selector(const std::optional<std::string>& outbound,
                                                const api::RuntimeControl& runtime) {
    if (!outbound || !runtime.outbound_manager) return nullptr;
    auto manager = runtime.outbound_manager->load();
    return manager ? manager->get_selector(*outbound) : nullptr;
}

enum class Stored { Yes, NoSuchActor, Cancelled };

// One request's wait for the cache writer. The writer's thread and the request's cancellation (the
// runtime's tear-down ends every task) race to finish it; the first takes the handler and posts it to
// its executor, the other finds nothing. The post happens under the lock, so it never meets an
// io_context that is gone: a cancellation that finds the handler taken waits until it is posted, and
// after the cancellation nothing is posted any more. What the writer keeps (its callback, run perhaps
// after the runtime has ended) is this state alone, with no executor of the runtime in it.
template <typename Handler>
class StoreWait : public std::enable_shared_from_this<StoreWait<Handler>> {
public:
    explicit StoreWait(Handler h) : handler_(std::move(h)) {}

    void arm_cancellation() {
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (!slot.is_connected()) return;
        slot.assign([w = this->weak_from_this()](asio::cancellation_type) {
            if (auto self = w.lock()) self->finish(Stored::Cancelled);
        });
    }

    void finish(Stored outcome) {
        std::lock_guard g(lock_);
        if (!handler_) return;
        Handler h = std::move(*handler_);
        handler_.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), outcome]() mutable {
            // Run on the request's own executor: its cancellation slot may be let go here.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(outcome);
        });
    }

private:
    std::mutex lock_;
    std::optional<Handler> handler_;
};

// Selects `name` in the selector `outbound` and waits, without holding this thread, until the cache
// writer has stored it; NoSuchActor when there is no such selector or actor.
asio::awaitable<Stored> select_and_store(std::shared_ptr<const api::RuntimeControl> runtime, std::string outbound,
                                         std::string name) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Stored)>(
        [runtime = std::move(runtime), outbound = std::move(outbound), name = std::move(name)](auto handler) {
            auto wait = std::make_shared<StoreWait<decltype(handler)>>(std::move(handler));
            wait->arm_cancellation();
            if (!runtime->select(outbound, name, [wait] { wait->finish(Stored::Yes); })) {
                wait->finish(Stored::NoSuchActor);
            }
        },
        asio::use_awaitable);
}

api::ApiReply stats_reply(api::ApiReply reply) {
    // A page of another origin must not read the link list.
    reply.same_origin_only = true;
    return reply;
}

bool granted(api::PasswordQuery& query) {
    return query.password && check_access(std::move(*query.password));
}

}  // namespace

std::string reply_selected(const std::optional<std::string>& tag) {
    return fmt::format(R"({{"selected":{}}})", tag ? json_string(*tag) : std::string("null"));
}

boost::asio::awaitable<api::ApiReply> outbound_selects(api::SelectQuery query,
                                                       std::shared_ptr<const api::RuntimeControl> runtime) {
    auto sel = find_selector(query.outbound, *runtime);
    if (!sel) co_return api::ApiReply::json(reply_selected(std::nullopt));
    std::string body = "[";
    for (std::size_t i = 0; i < sel->actors().size(); ++i) {
        if (i) body += ',';
        body += json_string(sel->actors()[i]);
    }
    body += ']';
    co_return api::ApiReply::json(std::move(body));
}

boost::asio::awaitable<api::ApiReply> outbound_select_get(api::SelectQuery query,
                                                          std::shared_ptr<const api::RuntimeControl> runtime) {
    auto sel = find_selector(query.outbound, *runtime);
    if (!sel) co_return api::ApiReply::json(reply_selected(std::nullopt));
    co_return api::ApiReply::json(reply_selected(sel->selected()));
}

boost::asio::awaitable<api::ApiReply> outbound_select_post(api::SelectQuery query,
                                                           std::shared_ptr<const api::RuntimeControl> runtime) {
    if (!query.select || !query.outbound) co_return api::ApiReply::status_only(202);
    const Stored stored =
        co_await select_and_store(std::move(runtime), std::move(*query.outbound), std::move(*query.select));
    if (stored == Stored::Cancelled) throw IoError(IoErrorKind::Cancelled, "cancelled");
    co_return api::ApiReply::status_only(stored == Stored::Yes ? 200 : 202);
}

boost::asio::awaitable<api::ApiReply> runtime_stat_json(api::PasswordQuery query,
                                                        std::shared_ptr<const api::RuntimeControl> runtime) {
    if (!granted(query) || !runtime->stat_manager) co_return stats_reply(api::ApiReply::json("[]"));
    co_return stats_reply(api::ApiReply::json(reply_stat_records(runtime->stat_manager->snapshot())));
}

boost::asio::awaitable<api::ApiReply> runtime_stat_html(api::PasswordQuery query,
                                                        std::shared_ptr<const api::RuntimeControl> runtime) {
    if (!granted(query)) co_return stats_reply(api::ApiReply::html(""));
    std::vector<CounterSnapshot> counters;
    if (runtime->stat_manager) counters = runtime->stat_manager->snapshot();
    co_return stats_reply(api::ApiReply::html(stat_page(counters)));
}

boost::asio::awaitable<api::ApiReply> app_stat(std::shared_ptr<TrafficTotals> totals) {
    // Swapping keeps every byte counted between two reads: none is lost to the reset.
    const std::uint64_t download = totals->download.exchange(0);
    const std::uint64_t upload = totals->upload.exchange(0);
    co_return api::ApiReply::json(fmt::format(R"({{"download":{},"upload":{}}})", download, upload));
}

boost::asio::awaitable<api::ApiReply> app_stat_total(std::shared_ptr<TrafficTotals> totals) {
    const std::uint64_t total = totals->total.exchange(0);
    co_return api::ApiReply::json(fmt::format(R"({{"total":{}}})", total));
}

boost::asio::awaitable<api::ApiReply> runtime_reload(std::shared_ptr<const api::RuntimeControl> runtime) {
    auto result = co_await runtime->reload();
    if (!result) {
        logger().debug("runtime reload failed: {}", result.error());
        co_return api::ApiReply::status_only(202);
    }
    co_return api::ApiReply::status_only(200);
}

boost::asio::awaitable<api::ApiReply> runtime_shutdown(std::shared_ptr<const api::RuntimeControl> runtime) {
    auto refused = [] {
        log::get("tarn").warn("sending shutdown signal failed: channel closed");
        logger().debug("runtime shutdown failed: the runtime's shutdown wait has ended");
    };
    if (runtime->shutdown_closed()) {
        refused();
        co_return api::ApiReply::status_only(202);
    }
    // The signal goes out once the reply is written: the runtime's end closes this connection too. The
    // send does not block (this runs on the runtime's own threads); a signal already queued ends the
    // runtime all the same.
    auto reply = api::ApiReply::status_only(200);
    reply.after_reply = [runtime, refused] {
        if (!runtime->shut_down()) refused();
    };
    co_return reply;
}

}  // namespace tarn::app::api_server
