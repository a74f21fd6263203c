#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "WebService/QNRoutes.hpp"

namespace tarn::host {

class QNTunnelService;

// Routes under "media": POST /media/stop and POST /media/start.
class QNMediaController {
public:
    // A stop answers once the core has ended and the route reset has run, or after this long.
    static constexpr std::chrono::milliseconds kStopReplyBound{5000};

    explicit QNMediaController(QNTunnelService& tunnel) : tunnel_(tunnel) {}
    void boot(QNRoutes& routes);

    // The configuration text of a start request's body, or the status that refuses it: 400 without a
    // body, 412 when the body (read as UTF-8, bad sequences replaced by U+FFFD) is not a JSON object,
    // 422 when its member "data" is missing, is not a string, or holds a NUL character (the core takes a
    // C string, which would silently end there). Other members are ignored; of repeated "data" members
    // the last counts.
    [[nodiscard]] static std::expected<std::string, unsigned> start_config_text(const std::optional<std::string>& body);

private:
    static boost::asio::awaitable<QNResult> stop(QNTunnelService& tunnel, QNRequest& req);
    static boost::asio::awaitable<QNResult> start(QNTunnelService& tunnel, QNRequest& req);

    QNTunnelService& tunnel_;
};

}  // namespace tarn::host
