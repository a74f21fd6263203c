// The pure parts of the control API: query decoding, the Host check and the route table's rejections.
#include "app/api/query.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/api/routes.hpp"
#include "support/test_support.hpp"

namespace tarn::app::api {
namespace {

// Each case decodes one query; when ok is false, from_query must return no value and the expected
// fields go unchecked. In the expected fields, nullopt means the key never appeared and an empty
// string means it appeared without a value.
TEST(Query, SelectQueryDecoding) {
    struct Case {
        const char* query;
        bool ok;
        std::optional<std::string> outbound;
        std::optional<std::string> select;
    };
    // Plus becomes a space, empty segments between ampersands are skipped, and only the first
    // equals sign splits key from value, so outbound=x=y keeps x=y. Malformed escapes such as %zz
    // or a trailing %4 stay verbatim, a decoded byte that is not valid UTF-8 becomes the
    // replacement character, and keys match case-sensitively. A repeated outbound or select fails
    // even with an equal value, while unknown keys may repeat freely.
    const Case cases[] = {
        {"", true, std::nullopt, std::nullopt},
        {"outbound=a&other=1", true, "a", std::nullopt},
        {"outbound=a+b", true, "a b", std::nullopt},
        {"outbound=a%2Bb", true, "a+b", std::nullopt},
        {"outbound", true, "", std::nullopt},
        {"outbound=", true, "", std::nullopt},
        {"&&outbound=a&", true, "a", std::nullopt},
        {"outbound=x=y&select=%E4%BB%A3%E7%90%86", true, "x=y", "\xE4\xBB\xA3\xE7\x90\x86"},
        {"outbound=%zz%4", true, "%zz%4", std::nullopt},
        {"outbound=%FF", true, "\xEF\xBF\xBD", std::nullopt},
        {"%6Futbound=a", true, "a", std::nullopt},  // names are decoded before they are compared
        {"Outbound=a", true, std::nullopt, std::nullopt},
        {"outbound=a&outbound=b", false, {}, {}},
        {"outbound=a&outbound=a", false, {}, {}},
        {"select=1&outbound=a&select=2", false, {}, {}},
        {"other=1&other=2&select=s", true, std::nullopt, "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto q = SelectQuery::from_query(c.query);
        // ASSERT_EQ ends the whole test on a mismatch, so q is dereferenced below only when it
        // holds a value.
        ASSERT_EQ(q.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(q->outbound, c.outbound);
        EXPECT_EQ(q->select, c.select);
    }
    // PasswordQuery follows the same rules: %20 decodes to a space, unknown keys are ignored, a
    // repeated password fails, and a query without password succeeds with the field absent.
    EXPECT_EQ(PasswordQuery::from_query("password=p%20w&x=1")->password, "p w");
    EXPECT_FALSE(PasswordQuery::from_query("password=a&password=b").has_value());
    EXPECT_FALSE(PasswordQuery::from_query("x").value().password.has_value());
}

// The Host must name the listen address together with its port. localhost matches a loopback
// listener of either family in any letter case, a host without a port passes only when the listen
// port is 80, and IPv6 hosts must be bracketed.
TEST(ApiHost, HostMustNameTheListenAddress) {
    struct Case {
        const char* listen;
        const char* host;
        bool ok;
    };
    // IPv6 hosts compare by address value, so a longer spelling of the same address matches. A
    // listener on the unspecified address accepts any plain IPv4 or bracketed IPv6 literal and
    // localhost, but refuses unbracketed IPv6, bracketed IPv4 and every other domain name. A
    // specific non-loopback listener refuses localhost.
    const Case cases[] = {
        {"127.0.0.1:9090", "127.0.0.1:9090", true},
        {"127.0.0.1:9090", "localhost:9090", true},
        {"127.0.0.1:9090", "LOCALHOST:9090", true},
        {"127.0.0.1:9090", "localhost", false},
        {"127.0.0.1:80", "localhost", true},
        {"127.0.0.1:9090", "127.0.0.1:9091", false},
        {"127.0.0.1:9090", "127.0.0.2:9090", false},
        {"127.0.0.1:9090", "[::1]:9090", false},
        {"127.0.0.1:9090", "evil.test:9090", false},
        {"127.0.0.1:9090", "localhost.evil.test:9090", false},
        {"127.0.0.1:9090", "", false},
        {"[::1]:9090", "[::1]:9090", true},
        {"[::1]:9090", "localhost:9090", true},
        {"[::1]:9090", "[0:0::1]:9090", true},
        {"[::1]:9090", "::1:9090", false},
        {"[::1]:9090", "127.0.0.1:9090", false},
        {"192.0.2.7:9090", "192.0.2.7:9090", true},
        {"192.0.2.7:9090", "localhost:9090", false},
        {"0.0.0.0:9090", "192.0.2.7:9090", true},
        {"0.0.0.0:9090", "localhost:9090", true},
        {"0.0.0.0:9090", "[2001:db8::1]:9090", true},
        {"0.0.0.0:9090", "2001:db8::1", false},
        {"0.0.0.0:9090", "[192.0.2.7]:9090", false},
        {"0.0.0.0:9090", "rebound.evil.test:9090", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " / " + c.host);
        auto listen = parse_socket_addr(c.listen);
        ASSERT_TRUE(listen);
        EXPECT_EQ(is_api_host(c.host, *listen), c.ok);
    }
}

// Which route took a request, or the reply of the merged rejection.
std::variant<ApiReply, std::string> run_match(const RouteTable& table, std::string_view method,
                                              std::string_view target) {
    // The route's awaitable runs on this io_context through run_coro. Only the body is kept,
    // because each test route replies with its own name.
    boost::asio::io_context io;
    auto m = table.match(method, target);
    // Rejections come back as an ApiReply and routed requests as a string, so the variant's
    // alternative tells which outcome happened.
    if (auto* r = std::get_if<Rejection>(&m)) return reply_of(*r);
    return test::run_coro(io, std::move(std::get<boost::asio::awaitable<ApiReply>>(m))).body;
}

// The two select routes share a path and differ only in method. A request can therefore fail one
// route's method and the other's query, which shows how rejections merge. stat and stat/total show
// that the whole path must match.
TEST(RouteTable, PathMethodAndQueryRejections) {
    // named builds a handler without a query that replies with its name; with_query also appends
    // the decoded outbound, or a dash when it is absent.
    auto named = [](std::string name) {
        return [name]() -> boost::asio::awaitable<ApiReply> { co_return ApiReply::json(name); };
    };
    auto with_query = [](std::string name) {
        return [name](SelectQuery q) -> boost::asio::awaitable<ApiReply> {
            co_return ApiReply::json(name + ":" + q.outbound.value_or("-"));
        };
    };
    std::vector<Route> routes;
    routes.push_back(make_route(Method::Post, {"api", "v1", "runtime", "reload"}, named("reload")));
    routes.push_back(make_query_route<SelectQuery>(Method::Post, {"api", "v1", "app", "outbound", "select"},
                                                   with_query("select-post")));
    routes.push_back(make_query_route<SelectQuery>(Method::Get, {"api", "v1", "app", "outbound", "select"},
                                                   with_query("select-get")));
    routes.push_back(make_route(Method::Get, {"api", "v1", "app", "stat", "total"}, named("total")));
    routes.push_back(make_route(Method::Get, {"api", "v1", "app", "stat"}, named("stat")));
    RouteTable table(std::move(routes), *parse_socket_addr("127.0.0.1:1"));

    struct Case {
        const char* method;
        const char* target;
        unsigned status;  // 0: a route took it
        const char* body;
    };
    // Only one trailing slash is tolerated. The path is compared byte for byte, with no percent
    // decoding or case folding. Method names are case-sensitive, and HEAD does not fall back to
    // GET. A route without a query type ignores the query, so duplicate keys there still route.
    const Case cases[] = {
        {"GET", "/api/v1/app/stat", 0, "stat"},
        {"GET", "/api/v1/app/stat/", 0, "stat"},
        {"GET", "/api/v1/app/stat?a=1&a=2", 0, "stat"},
        {"GET", "/api/v1/app/stat/total", 0, "total"},
        {"GET", "/api/v1/app/stat//", 404, ""},
        {"GET", "/api//v1/app/stat", 404, ""},
        {"GET", "/API/v1/app/stat", 404, ""},
        {"GET", "/api/v1/app/%73tat", 404, ""},
        {"GET", "/api/v1/app/stat/totals", 404, ""},
        {"GET", "/", 404, ""},
        {"GET", "", 404, ""},
        {"GET", "*", 404, ""},
        {"GET", "/api/v1", 404, ""},
        {"GET", "/api/v1/", 404, ""},
        {"POST", "/api/v1/app/stat", 405, "HTTP method not allowed"},
        {"HEAD", "/api/v1/app/stat", 405, "HTTP method not allowed"},
        {"get", "/api/v1/app/stat", 405, "HTTP method not allowed"},
        {"GET", "/api/v1/runtime/reload", 405, "HTTP method not allowed"},
        {"PUT", "/api/v1/app/outbound/select", 405, "HTTP method not allowed"},
        {"POST", "/api/v1/runtime/reload?x=1", 0, "reload"},
        {"GET", "/api/v1/app/outbound/select?outbound=a&other=1", 0, "select-get:a"},
        {"POST", "/api/v1/app/outbound/select?outbound=a+b", 0, "select-post:a b"},
        // The POST route's 405 gives way to the GET route's 400, and the reverse.
        {"GET", "/api/v1/app/outbound/select?outbound=a&outbound=b", 400, "Invalid query string"},
        {"POST", "/api/v1/app/outbound/select?select=1&select=1", 400, "Invalid query string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = run_match(table, c.method, c.target);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_EQ(std::get<std::string>(r), c.body);
        } else {
            ASSERT_TRUE(std::holds_alternative<ApiReply>(r));
            EXPECT_EQ(std::get<ApiReply>(r).status, c.status);
            EXPECT_EQ(std::get<ApiReply>(r).body, c.body);
        }
    }
}

// Merging keeps the more specific rejection in either order: InvalidQuery beats MethodNotAllowed,
// which beats NotFound. NotFound survives only when both sides are NotFound.
TEST(RouteTable, RejectionsMergeInOrder) {
    using R = Rejection;
    EXPECT_EQ(merge_rejections(R::NotFound, R::MethodNotAllowed), R::MethodNotAllowed);
    EXPECT_EQ(merge_rejections(R::MethodNotAllowed, R::NotFound), R::MethodNotAllowed);
    EXPECT_EQ(merge_rejections(R::MethodNotAllowed, R::InvalidQuery), R::InvalidQuery);
    EXPECT_EQ(merge_rejections(R::InvalidQuery, R::MethodNotAllowed), R::InvalidQuery);
    EXPECT_EQ(merge_rejections(R::InvalidQuery, R::NotFound), R::InvalidQuery);
    EXPECT_EQ(merge_rejections(R::NotFound, R::NotFound), R::NotFound);
}

}  // namespace
}  // namespace tarn::app::api
