#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/net.hpp"

// The control API's request handling without the HTTP layer: replies, routes and the route table with
// its rejections, the CORS layer and the checks that keep web pages out. The server (api_server.cpp)
// only parses requests into an ApiRequest and writes the ApiReply back.
namespace tarn::app::api {

namespace asio = boost::asio;

// A reply of a handler or of the server itself.
struct ApiReply {
    unsigned status = 200;
    std::string body;
    std::string content_type;                                  // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;  // further headers (CORS)
    // Runs once the reply has been written (or its write failed): work whose effect would otherwise
    // cut the reply off, such as ending the runtime that serves it.
    std::function<void()> after_reply;
    // No CORS allow header to a web page's origin: the reply is for the user and local programs only.
    bool same_origin_only = false;

    // 200, "application/json", the JSON text.
    static ApiReply json(std::string body);
    // 200, "text/html; charset=utf-8", the page.
    static ApiReply html(std::string body);
    // The status alone: empty body, no content type.
    static ApiReply status_only(unsigned status);
    // A status with a plain-text body, "text/plain; charset=utf-8".
    static ApiReply text(unsigned status, std::string body);
};

enum class Method { Get, Post };

// Why a route did not take a request. When no route takes it, the rejections of all routes are merged
// into the one that is answered (merge_rejections).
enum class Rejection { NotFound, MethodNotAllowed, InvalidQuery };
Rejection merge_rejections(Rejection earlier, Rejection later);
ApiReply reply_of(Rejection r);

// One route: its path words, its method, and what it runs for a request that has both: `prepare` decodes
// the query string into the route's query record and gives the handler's work, or none when the record
// refuses the query ("invalid query").
struct Route {
    std::vector<std::string> words;
    Method method;
    std::function<std::optional<asio::awaitable<ApiReply>>(std::string_view query)> prepare;
};

// A route without a query record: any query string is ignored.
Route make_route(Method method, std::initializer_list<std::string_view> words,
                 std::function<asio::awaitable<ApiReply>()> handler);

// A route with the query record `Query` (a type with `static std::optional<Query> from_query(text)`).
template <typename Query>
Route make_query_route(Method method, std::initializer_list<std::string_view> words,
                       std::function<asio::awaitable<ApiReply>(Query)> handler) {
    Route r{{words.begin(), words.end()}, method, nullptr};
    r.prepare = [h = std::move(handler)](std::string_view query) -> std::optional<asio::awaitable<ApiReply>> {
        auto record = Query::from_query(query);
        if (!record) return std::nullopt;
        return h(std::move(*record));
    };
    return r;
}

// What the server takes from one request. The views refer to the parsed request, which outlives the
// reply. Header lists hold every occurrence of the header, in order.
struct ApiRequest {
    std::string_view method;  // as sent, case-sensitive
    std::string_view target;  // path and query
    std::vector<std::string_view> hosts;
    std::vector<std::string_view> origins;
    std::optional<std::string_view> access_control_request_method;
    bool has_access_control_request_headers = false;
};

// The routes in the order they are tried, in front of them the Host check and the CORS layer.
class RouteTable {
public:
    // `listen` is the address the server is bound to (with the port the system chose for port 0).
    RouteTable(std::vector<Route> routes, SocketAddr listen);

    // The answer to one request: a refusal of the Host check or of the CORS layer, a merged rejection, or
    // the reply of the handler of the first route that takes it.
    asio::awaitable<ApiReply> respond(ApiRequest request) const;

    // The route table alone (no Host check, no CORS): the work of the first route that takes the method
    // and target, or the merged rejection.
    std::variant<Rejection, asio::awaitable<ApiReply>> match(std::string_view method, std::string_view target) const;

private:
    std::vector<Route> routes_;
    SocketAddr listen_;
};

// Whether a Host header value names a server listening on `listen`: the listen address itself with its
// port (an IPv6 address in brackets); "localhost" with the port when the address is a loopback or an
// unspecified one; any IP literal with the port when it is unspecified (0.0.0.0, [::]). A name of
// another kind is refused: a web page can only reach the server under a name through DNS rebinding.
bool is_api_host(std::string_view host, const SocketAddr& listen);

}  // namespace tarn::app::api
