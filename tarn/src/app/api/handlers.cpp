#include "app/api/handlers.hpp"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/api/stats.hpp"
#include "app/outbound/manager.hpp"
#include "app/stat_manager/stat_manager.hpp"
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

// Selects `name` in the selector `outbound` and waits, without holding this thread, until the cache
// writer has stored it; false when there is no such selector or actor.
asio::awaitable<bool> select_and_store(std::shared_ptr<const api::RuntimeControl> runtime, std::string outbound,
                                       std::string name) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [runtime = std::move(runtime), outbound = std::move(outbound), name = std::move(name)](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [ex, h](bool ok) { asio::post(ex, [h, ok]() mutable { std::move (*h)(ok); }); };
            if (!runtime->select(outbound, name, [resume] { resume(true); })) resume(false);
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
    const bool ok = co_await select_and_store(std::move(runtime), std::move(*query.outbound), std::move(*query.select));
    co_return api::ApiReply::status_only(ok ? 200 : 202);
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
