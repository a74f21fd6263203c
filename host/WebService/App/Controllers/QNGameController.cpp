/*
 * Registers POST /game/stop, which awaits the tunnel service's stop for at most the media
 * controller's reply bound and then answers with a default game reply (msg "ok", code 0).
 */
#include "WebService/App/Controllers/QNGameController.hpp"

#include "TunnelService/QNTunnelService.hpp"
#include "WebService/App/Controllers/QNMediaController.hpp"
#include "WebService/App/Models/QNModels.hpp"

namespace tarn::host {

void QNGameController::boot(QNRoutes& routes) {
    routes.add("POST", "/game/stop", [&tunnel = tunnel_](QNRequest& req) { return stop(tunnel, req); });
}

boost::asio::awaitable<QNResult> QNGameController::stop(QNTunnelService& tunnel, QNRequest&) {
    co_await tunnel.async_stop(QNMediaController::kStopReplyBound);
    co_return encode(QNGame{});
}

}  // namespace tarn::host
