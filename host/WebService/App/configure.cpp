#include "WebService/App/configure.hpp"

#include <cstdio>

#include "WebService/App/Controllers/QNGameController.hpp"
#include "WebService/App/Controllers/QNMediaController.hpp"
#include "WebService/App/Controllers/QNToolsController.hpp"
#include "WebService/QNRoutes.hpp"

namespace tarn::host {

void configure(QNRoutes& routes, QNTunnelService& tunnel) {
    // The controllers are only builders: their handlers keep the tunnel service, which outlives the
    // routes, and nothing of the controller objects.
    QNGameController(tunnel).boot(routes);
    QNMediaController(tunnel).boot(routes);
    QNToolsController().boot(routes);
    std::fputs(routes.describe().c_str(), stdout);
}

}  // namespace tarn::host
