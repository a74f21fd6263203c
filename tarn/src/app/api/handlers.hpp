#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/api/routes.hpp"
#include "common/traffic_totals.hpp"

namespace tarn {
class RuntimeManager;
}

// The handlers behind the control API's routes. Each takes the route's shared handle (and its query
// record, where the route has one) and always ends with a reply.
namespace tarn::app::api_server {

// GET /api/v1/app/stat: {"download":D,"upload":U}, each counter swapped with 0.
boost::asio::awaitable<api::ApiReply> app_stat(std::shared_ptr<TrafficTotals> totals);
// GET /api/v1/app/stat/total: {"total":T}, the counter swapped with 0.
boost::asio::awaitable<api::ApiReply> app_stat_total(std::shared_ptr<TrafficTotals> totals);

// POST /api/v1/runtime/reload: reloads from the runtime's configuration file inside the request; 200 on
// success, 202 on any failure (one debug line names it).
boost::asio::awaitable<api::ApiReply> runtime_reload(std::shared_ptr<RuntimeManager> runtime);
// POST /api/v1/runtime/shutdown: 200, and once that is written the shutdown signal goes to the runtime
// (not waiting for its end); 202 when the runtime's shutdown wait is already gone.
boost::asio::awaitable<api::ApiReply> runtime_shutdown(std::shared_ptr<RuntimeManager> runtime);

}  // namespace tarn::app::api_server
