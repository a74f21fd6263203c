#include "app/api/handlers.hpp"

#include <fmt/format.h>

#include "lib/runtime.hpp"
#include "log/log.hpp"

namespace tarn::app::api_server {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::api::api_server");
    return lg;
}

}  // namespace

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

boost::asio::awaitable<api::ApiReply> runtime_reload(std::shared_ptr<RuntimeManager> runtime) {
    // Called directly: the reload channels serve the threads outside the runtime, and a request on the
    // runtime's own threads must not block on them.
    auto result = co_await reload_from_file(*runtime);
    if (!result) {
        logger().debug("runtime reload failed: {}", result.error().debug_string());
        co_return api::ApiReply::status_only(202);
    }
    co_return api::ApiReply::status_only(200);
}

boost::asio::awaitable<api::ApiReply> runtime_shutdown(std::shared_ptr<RuntimeManager> runtime) {
    auto refused = [] {
        log::get("tarn").warn("sending shutdown signal failed: channel closed");
        logger().debug("runtime shutdown failed: the runtime's shutdown wait has ended");
    };
    if (runtime->shutdown_tx->closed()) {
        refused();
        co_return api::ApiReply::status_only(202);
    }
    // The signal goes out once the reply is written: the runtime's end closes this connection too. The
    // send does not block (this runs on the runtime's own threads); a signal already queued ends the
    // runtime all the same.
    auto reply = api::ApiReply::status_only(200);
    reply.after_reply = [runtime, refused] {
        if (runtime->shutdown_tx->try_send(ShutdownRequest{}) == ShutdownChannel::TrySend::Closed) refused();
    };
    co_return reply;
}

}  // namespace tarn::app::api_server
