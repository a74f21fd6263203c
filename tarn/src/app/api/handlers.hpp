#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/api/query.hpp"
#include "app/api/routes.hpp"
#include "app/api/runtime_control.hpp"
#include "common/traffic_totals.hpp"

// The handlers behind the control API's routes. Each takes the route's shared handle (and its query
// record, where the route has one) and always ends with a reply.
namespace tarn::app::api_server {

// GET /api/v1/app/stat: {"download":D,"upload":U}, each counter swapped with 0.
boost::asio::awaitable<api::ApiReply> app_stat(std::shared_ptr<TrafficTotals> totals);
// GET /api/v1/app/stat/total: {"total":T}, the counter swapped with 0.
boost::asio::awaitable<api::ApiReply> app_stat_total(std::shared_ptr<TrafficTotals> totals);

// POST /api/v1/runtime/reload: reloads from the runtime's configuration file inside the request; 200 on
// success, 202 on any failure (one debug line names it).
boost::asio::awaitable<api::ApiReply> runtime_reload(std::shared_ptr<const api::RuntimeControl> runtime);
// POST /api/v1/runtime/shutdown: 200, and once that is written the shutdown signal goes to the runtime
// (not waiting for its end); 202 when the runtime's shutdown wait is already gone.
boost::asio::awaitable<api::ApiReply> runtime_shutdown(std::shared_ptr<const api::RuntimeControl> runtime);

// GET /api/v1/app/outbound/selects: the actor tags of the selector `outbound` as a JSON array;
// {"selected":null} when `outbound` is absent or names no selector.
boost::asio::awaitable<api::ApiReply> outbound_selects(api::SelectQuery query,
                                                       std::shared_ptr<const api::RuntimeControl> runtime);
// GET /api/v1/app/outbound/select: {"selected":"<tag>"} of the selector `outbound`, or null as above.
boost::asio::awaitable<api::ApiReply> outbound_select_get(api::SelectQuery query,
                                                          std::shared_ptr<const api::RuntimeControl> runtime);
// POST /api/v1/app/outbound/select: selects the actor `select` of the selector `outbound`; 200 once it is
// selected and the cache file has been written (off the runtime's threads), 202 on any failure.
boost::asio::awaitable<api::ApiReply> outbound_select_post(api::SelectQuery query,
                                                           std::shared_ptr<const api::RuntimeControl> runtime);
// {"selected":"<tag>"} or {"selected":null}.
std::string reply_selected(const std::optional<std::string>& tag);

// GET /api/v1/runtime/stat/json and /html: the runtime's links, "[]" or an empty page unless the
// password passes check_access. Neither is readable by a web page of another origin.
boost::asio::awaitable<api::ApiReply> runtime_stat_json(api::PasswordQuery query,
                                                        std::shared_ptr<const api::RuntimeControl> runtime);
boost::asio::awaitable<api::ApiReply> runtime_stat_html(api::PasswordQuery query,
                                                        std::shared_ptr<const api::RuntimeControl> runtime);

}  // namespace tarn::app::api_server
