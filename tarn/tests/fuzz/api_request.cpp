// Fuzzes what the control API reads from a request before any handler runs: the query decoding, the
// Host and Origin checks and the route table's path matching. The input is split at the first newline
// into a target and a Host value. Every decoded text is UTF-8, and matching never reads past its input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/api/query.hpp"
#include "app/api/routes.hpp"
#include "common/http_guard.hpp"
#include "common/utf8.hpp"

namespace {

using namespace tarn::app::api;

const RouteTable& table() {
    static const RouteTable t = [] {
        auto h = []() -> boost::asio::awaitable<ApiReply> { co_return ApiReply::status_only(200); };
        auto hq = [](SelectQuery) -> boost::asio::awaitable<ApiReply> { co_return ApiReply::status_only(200); };
        std::vector<Route> routes;
        routes.push_back(make_route(Method::Post, {"api", "v1", "runtime", "reload"}, h));
        routes.push_back(make_query_route<SelectQuery>(Method::Get, {"api", "v1", "app", "outbound", "select"}, hq));
        routes.push_back(make_route(Method::Get, {"api", "v1", "app", "stat"}, h));
        return RouteTable(std::move(routes), *tarn::parse_socket_addr("127.0.0.1:9090"));
    }();
    return t;
}

void check(const std::optional<std::string>& s) {
    if (s && !tarn::is_utf8(*s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string_view target = in.substr(0, nl);
    std::string_view host = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    for (const auto& [name, value] : parse_form(query)) {
        if (!tarn::is_utf8(name) || !tarn::is_utf8(value)) std::abort();
    }
    if (auto s = SelectQuery::from_query(query)) {
        check(s->outbound);
        check(s->select);
    }
    if (auto p = PasswordQuery::from_query(query)) check(p->password);

    (void)table().match("GET", target);
    (void)table().match("POST", target);
    (void)is_api_host(host, *tarn::parse_socket_addr("127.0.0.1:9090"));
    (void)is_api_host(host, *tarn::parse_socket_addr("[::]:9090"));
    (void)tarn::http_guard::is_web_origin(host);
    return 0;
}
