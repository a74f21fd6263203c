/*
 * Declares the game controller: a builder that keeps a reference to the tunnel service and
 * registers its stop route on a route table.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include "WebService/QNRoutes.hpp"

namespace tarn::host {

class QNTunnelService;

// Routes under "game": POST /game/stop.
class QNGameController {
public:
    explicit QNGameController(QNTunnelService& tunnel) : tunnel_(tunnel) {}
    void boot(QNRoutes& routes);

private:
    static boost::asio::awaitable<QNResult> stop(QNTunnelService& tunnel, QNRequest& req);

    QNTunnelService& tunnel_;
};

}  // namespace tarn::host
