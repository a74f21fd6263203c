#include "app/api/routes.hpp"

#include "common/http_guard.hpp"
#include "common/text_case.hpp"

namespace tarn::app::api {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view method_name(Method m) {
    return m == Method::Get ? "GET" : "POST";
}

unsigned status_of(Rejection r) {
    switch (r) {
        case Rejection::NotFound: return 404;
        case Rejection::MethodNotAllowed: return 405;
        case Rejection::InvalidQuery: return 400;
    }
    return 404;
}

// The path words: each must equal the next "/"-separated segment exactly (no decoding, case-sensitive);
// after the last one, nothing may remain but a single "/".
bool path_matches(const std::vector<std::string>& words, std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    path.remove_prefix(1);
    for (const auto& word : words) {
        auto slash = path.find('/');
        if (path.substr(0, slash) != word) return false;
        // The "/" after the word goes with it: after the last word "stat/" leaves nothing, "stat//" a "/".
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return path.empty();
}

}  // namespace

ApiReply ApiReply::json(std::string body) {
    return ApiReply{200, std::move(body), "application/json", {}, {}};
}

ApiReply ApiReply::html(std::string body) {
    return ApiReply{200, std::move(body), "text/html; charset=utf-8", {}, {}};
}

ApiReply ApiReply::status_only(unsigned status) {
    return ApiReply{status, {}, {}, {}, {}};
}

ApiReply ApiReply::text(unsigned status, std::string body) {
    return ApiReply{status, std::move(body), std::string(kPlainText), {}, {}};
}

Rejection merge_rejections(Rejection earlier, Rejection later) {
    if (earlier == Rejection::NotFound) return later;
    if (later == Rejection::NotFound) return earlier;
    if (earlier == Rejection::MethodNotAllowed) return later;
    if (later == Rejection::MethodNotAllowed) return earlier;
    return status_of(earlier) > status_of(later) ? earlier : later;
}

ApiReply reply_of(Rejection r) {
    switch (r) {
        case Rejection::NotFound: return ApiReply::status_only(404);
        case Rejection::MethodNotAllowed: return ApiReply::text(405, "HTTP method not allowed");
        case Rejection::InvalidQuery: return ApiReply::text(400, "Invalid query string");
    }
    return ApiReply::status_only(404);
}

Route make_route(Method method, std::initializer_list<std::string_view> words,
                 std::function<asio::awaitable<ApiReply>()> handler) {
    Route r{{words.begin(), words.end()}, method, nullptr};
    r.prepare = [h = std::move(handler)](std::string_view) -> std::optional<asio::awaitable<ApiReply>> { return h(); };
    return r;
}

RouteTable::RouteTable(std::vector<Route> routes, SocketAddr listen)
    : routes_(std::move(routes)), listen_(std::move(listen)) {}

std::variant<Rejection, asio::awaitable<ApiReply>> RouteTable::match(std::string_view method,
                                                                     std::string_view target) const {
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    std::optional<Rejection> merged;
    auto reject = [&](Rejection r) { merged = merged ? merge_rejections(*merged, r) : r; };
    for (const auto& route : routes_) {
        if (!path_matches(route.words, path)) {
            reject(Rejection::NotFound);
            continue;
        }
        if (method != method_name(route.method)) {
            reject(Rejection::MethodNotAllowed);
            continue;
        }
        auto work = route.prepare(query);
        if (!work) {
            reject(Rejection::InvalidQuery);
            continue;
        }
        return std::move(*work);
    }
    return merged.value_or(Rejection::NotFound);
}

asio::awaitable<ApiReply> RouteTable::respond(ApiRequest req) const {
    // DNS rebinding: a page that got its own name to resolve to this address would be same-origin with
    // the API; the Host it sends is that name.
    if (req.hosts.size() != 1 || !is_api_host(req.hosts.front(), listen_)) {
        co_return ApiReply::text(403, "Forbidden: host not allowed");
    }

    if (req.origins.empty()) {
        // No CORS request: straight to the routes.
        auto m = match(req.method, req.target);
        if (auto* r = std::get_if<Rejection>(&m)) co_return reply_of(*r);
        co_return co_await std::move(std::get<asio::awaitable<ApiReply>>(m));
    }

    const std::string_view origin = req.origins.front();
    bool web_origin = false;
    for (auto o : req.origins) web_origin = web_origin || http_guard::is_web_origin(o);

    if (req.method == "OPTIONS") {
        // A preflight, answered here. GET and POST are the methods of the API, no request header is
        // allowed, and a web page may not ask for POST: the POST routes reload, shut down and switch.
        const auto asked = req.access_control_request_method;
        if (!asked || (*asked != "GET" && *asked != "POST")) {
            co_return ApiReply::text(403, "CORS request forbidden: request-method not allowed");
        }
        if (*asked == "POST" && web_origin) {
            co_return ApiReply::text(403, "CORS request forbidden: origin not allowed");
        }
        if (req.has_access_control_request_headers) {
            co_return ApiReply::text(403, "CORS request forbidden: header not allowed");
        }
        ApiReply ok = ApiReply::status_only(200);
        ok.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
        ok.headers.emplace_back("Access-Control-Allow-Methods", web_origin ? "GET" : "GET, POST");
        co_return ok;
    }

    if (req.method == "POST" && web_origin) {
        // A cross-site form or fetch from a page: refused before any route acts on it.
        co_return ApiReply::text(403, "CORS request forbidden: origin not allowed");
    }
    auto m = match(req.method, req.target);
    if (auto* r = std::get_if<Rejection>(&m)) co_return reply_of(*r);
    ApiReply reply = co_await std::move(std::get<asio::awaitable<ApiReply>>(m));
    if (reply.same_origin_only && web_origin) co_return reply;
    reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    co_return reply;
}

bool is_api_host(std::string_view host, const SocketAddr& listen) {
    auto value = http_guard::split_host(host);
    if (!value || value->port.value_or(80) != listen.port()) return false;
    const IpAddr& addr = listen.address();
    if (ascii_iequals(value->name, "localhost")) return addr.is_loopback() || addr.is_unspecified();

    std::string_view name = value->name;
    const bool bracketed = name.front() == '[';
    if (bracketed) name = name.substr(1, name.size() - 2);
    auto ip = parse_ip(name);
    // An IPv6 literal comes in brackets, an IPv4 one without.
    if (!ip || ip->is_v6() != bracketed) return false;
    return addr.is_unspecified() || *ip == addr;
}

}  // namespace tarn::app::api
