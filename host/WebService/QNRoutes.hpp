#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::host {

// One request as the control routes see it (the HTTP server has already checked Host and Origin).
struct QNRequest {
    std::string method;               // "POST"
    std::string path;                 // normalised: "/media/start"
    std::optional<std::string> body;  // none when the request carried no body bytes
};

// A refusal with an HTTP status; the server answers {"error":true,"reason":"<reason phrase>"}.
struct QNAbort {
    unsigned status;
};

// A reply: its JSON members in order.
using QNReply = nlohmann::ordered_json;
using QNResult = std::expected<QNReply, QNAbort>;
using QNHandler = std::function<boost::asio::awaitable<QNResult>(QNRequest&)>;

// The route table: method and path to handler, in registration order.
class QNRoutes {
public:
    struct Route {
        std::string method;
        std::string path;
        QNHandler handler;
    };

    // Adds a route; the path is normalised like request paths.
    void add(std::string method, std::string_view path, QNHandler handler);
    const Route* find(std::string_view method, std::string_view path) const;
    const std::vector<Route>& all() const { return routes_; }
    // The list printed at start: one table row per route, method and path.
    std::string describe() const;

    // "/a//b/?x=1" -> "/a/b": the query is dropped, empty path segments do not count.
    static std::string normalise_path(std::string_view target);

private:
    std::vector<Route> routes_;
};

}  // namespace tarn::host
