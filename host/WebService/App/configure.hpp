#pragma once

namespace tarn::host {

class QNRoutes;
class QNTunnelService;

// Registers the control routes (game, media, tools, in this order) and prints the route list on
// standard output.
void configure(QNRoutes& routes, QNTunnelService& tunnel);

}  // namespace tarn::host
