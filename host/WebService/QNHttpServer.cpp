#include "WebService/QNHttpServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "QNLog.hpp"
#include "WebService/QNRequestGuard.hpp"
#include "WebService/QNRoutes.hpp"

namespace tarn::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The completion token returns (error_code, result) tuples instead of throwing, so every failure
// is checked where it happens.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// A header longer than this fails the read with an HTTP parse error, which is answered with 400.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A connection that sends nothing for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{60};

// Separates Beast's HTTP parse errors from socket errors by comparing the error category with that
// of a known HTTP error; only parse errors earn a 400 reply.
bool is_http_error(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// The body of every error reply, e.g. status 404 gives {"error":true,"reason":"Not Found"} with
// the keys in that order.
std::string error_body(unsigned status) {
    nlohmann::ordered_json j;
    j["error"] = true;
    j["reason"] = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    return j.dump();
}

// prepare_payload sets Content-Length from the body, and keep_alive sets the Connection header to
// match the request's version.
http::response<http::string_body> make_response(unsigned status, std::string body, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

}  // namespace

struct QNHttpServer::Impl {
    Impl(const QNRoutes& r, std::uint16_t p) : routes(r), requested_port(p) {}

    // Held by reference: the route table must outlive the server.
    const QNRoutes& routes;
    std::uint16_t requested_port;
    std::uint16_t port = 0;
    asio::io_context io{1};
    std::vector<tcp::acceptor> acceptors;
    std::thread thread;

    std::expected<void, std::string> bind_all();
    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<bool> reply(beast::tcp_stream& stream, unsigned status, std::string body, unsigned version,
                                bool keep_alive);
};

std::expected<void, std::string> QNHttpServer::Impl::bind_all() {
    auto listen_on = [&](const asio::ip::address& addr, std::uint16_t p) -> boost::system::error_code {
        boost::system::error_code ec;
        tcp::acceptor acc(io);
        tcp::endpoint ep(addr, p);
        acc.open(ep.protocol(), ec);
        if (ec) return ec;
        // The IPv6 listener is limited to IPv6 so that it does not also claim the IPv4 side of the
        // port.
        if (addr.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
        // reuse_address lets a restarted process bind the port while old connections still sit in
        // TIME_WAIT.
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec) return ec;
        acc.bind(ep, ec);
        if (ec) return ec;
        acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return ec;
        // Read after each bind, so a picked port is known before the ::1 bind uses it.
        port = acc.local_endpoint().port();
        acceptors.push_back(std::move(acc));
        return {};
    };
    auto v4 = asio::ip::make_address("127.0.0.1");
    if (auto ec = listen_on(v4, requested_port)) {
        return std::unexpected("bind 127.0.0.1:" + std::to_string(requested_port) + ": " + ec.message());
    }
    // "localhost" may also mean ::1. A machine without IPv6 on loopback is served on 127.0.0.1 alone; with
    // it, another program holding the port on ::1 would catch the front end's requests, so that fails.
    auto v6 = asio::ip::make_address("::1");
    if (auto ec = listen_on(v6, port)) {
        bool absent =
            ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported;
        if (!absent && requested_port != 0) {
            acceptors.clear();
            return std::unexpected("bind [::1]:" + std::to_string(port) + ": " + ec.message());
        }
        if (!absent) ns_log("not listening on [::1]:" + std::to_string(port) + ": " + ec.message());
    }
    return {};
}

asio::awaitable<void> QNHttpServer::Impl::accept_loop(tcp::acceptor& acceptor) {
    asio::steady_timer backoff(io);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(nothrow);
        // A stop closes the acceptor or cancels the pending accept; either way the loop ends
        // instead of retrying.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, for example: wait a little instead of spinning.
            ns_log("accept failed: " + ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(nothrow);
            continue;
        }
        // Each connection runs as its own coroutine. An exception escaping it is only logged: that
        // connection's stream is gone, and the accept loop goes on.
        asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                ns_log(std::string("control connection failed: ") + ex.what());
            }
        });
    }
}

// Writes one response and reports whether the connection may carry another. After a write error or
// a closing reply, the send side is shut down so the client sees where the response ends.
asio::awaitable<bool> QNHttpServer::Impl::reply(beast::tcp_stream& stream, unsigned status, std::string body,
                                                unsigned version, bool keep_alive) {
    auto res = make_response(status, std::move(body), version, keep_alive);
    auto [ec, n] = co_await http::async_write(stream, res, nothrow);
    if (ec || !keep_alive) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> QNHttpServer::Impl::serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        // A new parser for each request, since a Beast parser takes one message; the buffer
        // carries over any bytes already read past the previous request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        // The timeout covers the header read and, for a found route, the body read; it is cleared
        // before the handler runs.
        stream.expires_after(kIdleTimeout);

        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
        // Version 11 is HTTP/1.1, used here because no request version is known yet.
        if (ec == http::error::body_limit) {
            // The declared length is above the limit: refuse before reading any of it.
            co_await reply(stream, 413, error_body(413), 11, false);
            co_return;
        }
        if (ec) {
            // end_of_stream (closed between requests) and partial_message (closed mid-header) end
            // quietly. Other parse errors get 400, while socket errors and time-outs close without
            // a reply.
            if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
                co_await reply(stream, 400, error_body(400), 11, false);
            }
            co_return;
        }
        auto& req = parser.get();
        unsigned version = req.version();
        // Unread body bytes would be taken for the next request: a refusal before the body closes.
        bool body_pending = !parser.is_done();

        // Exactly one Host header, accepted by is_own_host for this port, is required, and any
        // Origin header that is_web_origin accepts refuses the request.
        bool own_host = req.count(http::field::host) == 1 && is_own_host(req[http::field::host], port);
        bool from_page = false;
        for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it) {
            from_page = from_page || is_web_origin(it->value());
        }
        if (!own_host || from_page) {
            co_await reply(stream, 403, error_body(403), version, !body_pending && req.keep_alive());
            // With a body still unread the refusal closed the connection, so reading on would
            // misparse the body as a request.
            if (body_pending) co_return;
            continue;
        }

        std::string method(req.method_string());
        // The normalised path is both the lookup key and the path the handler sees.
        std::string path = QNRoutes::normalise_path(req.target());
        const QNRoutes::Route* route = routes.find(method, path);
        if (route == nullptr) {
            bool keep = !body_pending && req.keep_alive();
            if (!co_await reply(stream, 404, error_body(404), version, keep)) co_return;
            continue;
        }

        // The body is read only once a route has matched, so unknown routes never cost a body
        // read.
        if (body_pending) {
            auto expect = req[http::field::expect];
            // A client that waits for 100 Continue gets it only at this point, after the route
            // check.
            if (beast::iequals(expect, "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, version};
                auto [wec, wn] = co_await http::async_write(stream, cont, nothrow);
                if (wec) co_return;
            }
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, nothrow);
            // A body without a declared length can still pass the limit while it is read; the
            // connection then closes after the 413.
            if (bec == http::error::body_limit) {
                co_await reply(stream, 413, error_body(413), version, false);
                co_return;
            }
            if (bec) {
                if (is_http_error(bec) && bec != http::error::partial_message) {
                    co_await reply(stream, 400, error_body(400), version, false);
                }
                co_return;
            }
        }
        // Read after the body, since the whole message is now parsed.
        bool keep_alive = req.keep_alive();

        QNRequest request;
        request.method = std::move(method);
        request.path = std::move(path);
        // An empty body leaves request.body unset, so handlers see it as no body at all
        // (start_config_text answers 400 to either).
        if (!req.body().empty()) request.body = std::move(req.body());

        // No read is pending while the handler runs; its own waits are bounded.
        stream.expires_never();
        // Starts as 500, so a handler that throws is logged and answered with 500.
        QNResult result = std::unexpected(QNAbort{500});
        try {
            result = co_await route->handler(request);
        } catch (const std::exception& e) {
            ns_log(std::string("control request failed: ") + e.what());
        }
        // A success sends the handler's JSON with status 200; an abort sends its status with the
        // standard error body.
        bool open = result ? co_await reply(stream, 200, result->dump(), version, keep_alive)
                           : co_await reply(stream, result.error().status, error_body(result.error().status), version,
                                            keep_alive);
        if (!open) co_return;
    }
}

QNHttpServer::QNHttpServer(const QNRoutes& routes, std::uint16_t port) : impl_(std::make_unique<Impl>(routes, port)) {}

QNHttpServer::~QNHttpServer() {
    stop();
}

std::expected<void, std::string> QNHttpServer::start() {
    // A failed bind returns its message; the IPv4 listener is dropped when ::1 fails, so the
    // caller can try again or give up.
    if (auto bound = impl_->bind_all(); !bound) return bound;
    for (auto& acceptor : impl_->acceptors) {
        asio::co_spawn(impl_->io, impl_->accept_loop(acceptor), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                ns_log(std::string("control interface stopped accepting: ") + ex.what());
            }
        });
    }
    // The accept loops keep the io_context busy, so run() returns only after stop() or once every
    // accept loop has ended.
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
    return {};
}

std::uint16_t QNHttpServer::port() const {
    return impl_->port;
}

void QNHttpServer::stop() {
    // Repeat calls do nothing: after the join the thread is no longer joinable, which also covers
    // the destructor's call and a server that was never started.
    if (!impl_->thread.joinable()) return;
    // run() returns without waiting for open connections or running handlers to finish.
    impl_->io.stop();
    impl_->thread.join();
    // Nothing runs on the io_context any more: closing the listeners here lets new connections fail at
    // once instead of waiting in the backlog.
    for (auto& acceptor : impl_->acceptors) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
}

}  // namespace tarn::host
