#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/api/routes.hpp"
#include "app/api/runtime_control.hpp"
#include "common/net.hpp"
#include "common/traffic_totals.hpp"

// The control API of one core runtime: plain HTTP/1.1 on the API_LISTEN address, served by a runner of
// the runtime. Log target "tarn::app::api::api_server". The HTTP layer stays inside api_server.cpp.
namespace tarn::app {

class ApiServer {
public:
    ApiServer(std::shared_ptr<const api::RuntimeControl> runtime, std::shared_ptr<TrafficTotals> totals);

    struct Serving {
        boost::asio::awaitable<void> runner;  // serves until it is cancelled or released
        SocketAddr local_addr;                // the bound address (the chosen port when `addr` had port 0)
    };

    // What one client may hold. A request must arrive whole (head and body) within `request_time` of the
    // moment the connection waits for it, which bounds an idle keep-alive connection as well as a
    // half-sent request; a reply must be taken within the same time. Past it the connection is closed
    // without a reply. Connections above `max_connections` at once are closed as soon as they are
    // accepted: clients that hold connections open cannot take the process's descriptors from the
    // inbounds.
    struct Limits {
        std::chrono::steady_clock::duration request_time = std::chrono::seconds(30);
        std::size_t max_connections = 64;
    };

    // Logs "api server listening tcp ADDR", binds `addr` now on `ex` and returns the runner that serves
    // connections on it, each on a task of its own, until the runner is cancelled or released. A bind
    // failure: "error binding to ADDR: REASON". A non-loopback address is served, with a warning.
    [[nodiscard]] std::expected<Serving, std::string> serve(const boost::asio::any_io_executor& ex,
                                                            const SocketAddr& addr, Limits limits) const;
    [[nodiscard]] std::expected<Serving, std::string> serve(const boost::asio::any_io_executor& ex,
                                                            const SocketAddr& addr) const {
        return serve(ex, addr, Limits{});
    }

    // The routes in the order they are tried. To add a route, add its row here and its handler beside
    // the others (handlers.hpp).
    std::vector<api::Route> routes() const;

private:
    std::shared_ptr<const api::RuntimeControl> runtime_;
    std::shared_ptr<TrafficTotals> totals_;
};

}  // namespace tarn::app
