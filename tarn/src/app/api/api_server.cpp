#include "app/api/api_server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/api/handlers.hpp"
#include "app/inbound/accept_loop.hpp"
#include "log/log.hpp"

namespace tarn::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using api::ApiReply;
using api::Method;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::api::api_server");
    return lg;
}

std::vector<std::string_view> values_of(const http::request<http::string_body>& req, http::field f) {
    std::vector<std::string_view> out;
    for (auto [it, end] = req.equal_range(f); it != end; ++it) out.emplace_back(it->value().data(), it->value().size());
    return out;
}

// Writes one reply; false when the connection is to end (write failed, or no keep-alive). The stream's
// deadline is set by the caller.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, ApiReply reply, unsigned version, bool keep_alive,
                                  bool head) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    res.body() = std::move(reply.body);
    auto after = std::move(reply.after_reply);
    res.prepare_payload();
    // A reply to HEAD carries the length of the body it would have had, and no body.
    if (head) res.body().clear();
    auto [ec, n] = co_await http::async_write(stream, res, nothrow);
    if (after) after();
    if (ec || !keep_alive) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return false;
    }
    co_return true;
}

// One connection: requests in turn (HTTP/1.1 keep-alive), each answered by the route table. A request
// that does not parse gets 400 and ends the connection. Waiting for a slow client holds only this task,
// and only until the deadline: every read of a request (from the moment the connection waits for it)
// and every reply has `limit`; a client that misses it loses the connection (the stream closes it).
asio::awaitable<void> serve_connection(std::shared_ptr<const api::RouteTable> table, tcp::socket socket,
                                       std::chrono::steady_clock::duration limit) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        stream.expires_after(limit);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
        if (!ec && !parser.is_done()) {
            // The body is read and ignored; a client that waits for "100 Continue" gets it first.
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
                auto [wec, wn] = co_await http::async_write(stream, cont, nothrow);
                if (wec) co_return;
            }
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, nothrow);
            ec = bec;
        }
        if (ec) {
            // A deadline that passed (beast's timeout) counts as closed: the client gets no reply.
            const bool closed = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                                ec.category() != http::make_error_code(http::error::bad_method).category();
            if (!closed) {
                stream.expires_after(limit);
                co_await write_reply(stream, ApiReply::text(400, "Bad Request"), 11, false, false);
            }
            co_return;
        }
        auto& req = parser.get();
        api::ApiRequest request;
        request.method = std::string_view(req.method_string().data(), req.method_string().size());
        request.target = std::string_view(req.target().data(), req.target().size());
        request.hosts = values_of(req, http::field::host);
        request.origins = values_of(req, http::field::origin);
        if (auto it = req.find(http::field::access_control_request_method); it != req.end()) {
            request.access_control_request_method = std::string_view(it->value().data(), it->value().size());
        }
        request.has_access_control_request_headers = req.count(http::field::access_control_request_headers) > 0;

        // The route's own work (a reload, a cache write) is not the client's to hurry: no deadline.
        stream.expires_never();
        ApiReply reply = co_await table->respond(std::move(request));
        const bool head = req.method() == http::verb::head;
        stream.expires_after(limit);
        if (!co_await write_reply(stream, std::move(reply), req.version(), req.keep_alive(), head)) co_return;
    }
}

// The count of open connections of one server; a connection takes a place while its task runs.
struct ConnectionCount {
    std::atomic<std::size_t> open{0};
};

struct ConnectionPlace {
    explicit ConnectionPlace(std::shared_ptr<ConnectionCount> c) : count(std::move(c)) {}
    ConnectionPlace(const ConnectionPlace&) = delete;
    ConnectionPlace& operator=(const ConnectionPlace&) = delete;
    ~ConnectionPlace() { count->open.fetch_sub(1); }
    std::shared_ptr<ConnectionCount> count;
};

// A connection within the server's limits, or closed at once when as many are open as it allows.
asio::awaitable<void> serve_within_limits(std::shared_ptr<const api::RouteTable> table,
                                          std::shared_ptr<ConnectionCount> count, ApiServer::Limits limits,
                                          tcp::socket socket) {
    if (count->open.fetch_add(1) >= limits.max_connections) {
        count->open.fetch_sub(1);
        logger().debug("api connection closed: {} connections are open already", limits.max_connections);
        co_return;  // the socket closes with this frame
    }
    ConnectionPlace place(std::move(count));
    co_await serve_connection(std::move(table), std::move(socket), limits.request_time);
}

}  // namespace

ApiServer::ApiServer(std::shared_ptr<const api::RuntimeControl> runtime, std::shared_ptr<TrafficTotals> totals)
    : runtime_(std::move(runtime)), totals_(std::move(totals)) {}

std::vector<api::Route> ApiServer::routes() const {
    using namespace api_server;
    auto rt = runtime_;
    auto totals = totals_;
    std::vector<api::Route> r;
    r.push_back(api::make_route(Method::Post, {"api", "v1", "runtime", "reload"}, [rt] { return runtime_reload(rt); }));
    r.push_back(
        api::make_route(Method::Post, {"api", "v1", "runtime", "shutdown"}, [rt] { return runtime_shutdown(rt); }));
    auto select = [rt](auto handler) {
        return [rt, handler](api::SelectQuery q) { return handler(std::move(q), rt); };
    };
    auto stats = [rt](auto handler) {
        return [rt, handler](api::PasswordQuery q) { return handler(std::move(q), rt); };
    };
    r.push_back(api::make_query_route<api::SelectQuery>(Method::Post, {"api", "v1", "app", "outbound", "select"},
                                                        select(outbound_select_post)));
    r.push_back(api::make_query_route<api::SelectQuery>(Method::Get, {"api", "v1", "app", "outbound", "select"},
                                                        select(outbound_select_get)));
    r.push_back(api::make_route(Method::Get, {"api", "v1", "app", "stat", "total"},
                                [totals] { return app_stat_total(totals); }));
    r.push_back(api::make_route(Method::Get, {"api", "v1", "app", "stat"}, [totals] { return app_stat(totals); }));
    r.push_back(api::make_query_route<api::SelectQuery>(Method::Get, {"api", "v1", "app", "outbound", "selects"},
                                                        select(outbound_selects)));
    r.push_back(api::make_query_route<api::PasswordQuery>(Method::Get, {"api", "v1", "runtime", "stat", "html"},
                                                          stats(runtime_stat_html)));
    r.push_back(api::make_query_route<api::PasswordQuery>(Method::Get, {"api", "v1", "runtime", "stat", "json"},
                                                          stats(runtime_stat_json)));
    return r;
}

std::expected<ApiServer::Serving, std::string> ApiServer::serve(const asio::any_io_executor& ex, const SocketAddr& addr,
                                                                Limits limits) const {
    auto& lg = logger();
    lg.info("api server listening tcp {}", to_string(addr));
    if (!addr.address().is_loopback()) {
        lg.warn("the api server listens on {}, which is not a loopback address: other machines may reach it",
                to_string(addr));
    }
    auto acceptor = network_listener::bind_tcp(ex, addr);
    if (!acceptor) return std::unexpected("error binding to " + to_string(addr) + ": " + acceptor.error().message());
    boost::system::error_code ec;
    SocketAddr local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected("error binding to " + to_string(addr) + ": " + ec.message());

    auto table = std::make_shared<const api::RouteTable>(routes(), local);
    auto count = std::make_shared<ConnectionCount>();
    asio::awaitable<void> runner = network_listener::accept_loop(
        std::move(*acceptor),
        [table, count, limits](tcp::socket s) { return serve_within_limits(table, count, limits, std::move(s)); });
    return Serving{std::move(runner), local};
}

}  // namespace tarn::app
