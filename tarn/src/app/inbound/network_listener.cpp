/*
 * Binds and serves the inbounds that listen on a socket address. listen_tcp and listen_udp bind
 * and log, then hand off to serve_tcp and serve_udp. For TCP, accept_loop runs
 * handle_tcp_connection per connection, which builds a Session and runs the handler's stream part.
 * The UDP socket is wrapped once and given to the handler's datagram part. Either result goes
 * through handle_inbound_transport, which dispatches a stream, runs the datagram loop, or drains
 * an incoming sequence with one task per item. The dispatcher and NAT manager are shared_ptrs
 * copied into the tasks that use them.
 */
#include "app/inbound/network_listener.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "app/dispatcher/dispatcher.hpp"
#include "app/inbound/accept_loop.hpp"
#include "common/async/tasks.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/log_text.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/datagram.hpp"

namespace tarn::app {

namespace {

// Same log target as the datagram loop's logger; the static reference is looked up once, on first
// use.
spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::inbound::network_listener");
    return lg;
}

// The body of a task spawned for one stream: it owns its handle of the dispatcher.
asio::awaitable<void> dispatch_owned(std::shared_ptr<const Dispatcher> dispatcher, Session sess, AnyStream stream) {
    co_await dispatcher->dispatch_stream(std::move(sess), std::move(stream));
}

}  // namespace

std::expected<SocketAddr, std::string> NetworkInboundListener::socket_addr() const {
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(address, ec);
    if (!ec) return SocketAddr(v4, port);
    auto v6 = asio::ip::make_address_v6(address, ec);
    // A zone ("fe80::1%eth0") is not part of an address here.
    if (!ec && v6.scope_id() == 0 && address.find('%') == std::string::npos) return SocketAddr(v6, port);
    return std::unexpected(std::string("invalid IP address syntax"));
}

asio::awaitable<void> NetworkInboundListener::listen_tcp(proxy::AnyInboundHandler handler,
                                                         std::shared_ptr<const Dispatcher> dispatcher,
                                                         std::shared_ptr<NatManager> nat_manager, SocketAddr addr) {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = network_listener::bind_tcp(ex, addr);
    // A failed bind is logged and the coroutine returns normally, so whoever spawned the runner
    // sees no exception.
    if (!acceptor) {
        logger().error("inbound listen tcp {} failed: {}", tarn::to_string(addr), acceptor.error().message());
        co_return;
    }
    logger().info("inbound listening tcp {}", tarn::to_string(addr));
    // The acceptor and the shared handles move into serve_tcp, and this runner returns only when
    // accept_loop does.
    co_await network_listener::serve_tcp(std::move(*acceptor), std::move(handler), std::move(dispatcher),
                                         std::move(nat_manager));
}

asio::awaitable<void> NetworkInboundListener::listen_udp(proxy::AnyInboundHandler handler,
                                                         std::shared_ptr<const Dispatcher> dispatcher,
                                                         std::shared_ptr<NatManager> nat_manager, SocketAddr addr) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = network_listener::bind_udp(ex, addr);
    if (!socket) {
        logger().error("inbound listen udp {} failed: {}", tarn::to_string(addr), socket.error().message());
        co_return;
    }
    logger().info("inbound listening udp {}", tarn::to_string(addr));
    co_await network_listener::serve_udp(std::move(*socket), std::move(handler), std::move(dispatcher),
                                         std::move(nat_manager));
}

namespace network_listener {

asio::awaitable<void> serve_tcp(asio::ip::tcp::acceptor acceptor, proxy::AnyInboundHandler handler,
                                std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<NatManager> nat_manager) {
    // Named first: a lambda converted to a temporary std::function inside the co_await expression was
    // destroyed twice by g++ 12 when the loop was torn down.
    ConnectionTask task = [handler = std::move(handler), dispatcher = std::move(dispatcher),
                           nat_manager = std::move(nat_manager)](asio::ip::tcp::socket socket) {
        // handle_tcp_connection takes its arguments by value, so each call copies the captured
        // handler and shared_ptrs into that connection's coroutine, and each connection holds its
        // own references.
        return handle_tcp_connection(std::move(socket), handler, dispatcher, nat_manager);
    };
    co_await accept_loop(std::move(acceptor), std::move(task));
}

asio::awaitable<void> serve_udp(asio::ip::udp::socket socket, proxy::AnyInboundHandler handler,
                                std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<NatManager> nat_manager) {
    // The whole bound socket is one datagram for the handler, not one per client.
    proxy::AnyInboundDatagram datagram = std::make_unique<proxy::SimpleInboundDatagram>(std::move(socket));
    std::optional<proxy::InboundTransport> transport;
    // The exception text is kept in err and handled after the catch block, because co_await may
    // not appear inside a handler; the same pattern recurs below.
    std::optional<std::string> err;
    try {
        transport = co_await handler->handle_datagram(std::move(datagram));
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (err) {
        logger().debug("handle inbound socket failed: {}", log_text(*err));
        co_return;
    }
    // transport is dereferenced only after err was found empty, so at this point it holds a value.
    co_await handle_inbound_transport(handler->tag(), std::move(*transport), std::move(dispatcher),
                                      std::move(nat_manager));
}

asio::awaitable<void> handle_tcp_connection(asio::ip::tcp::socket socket, proxy::AnyInboundHandler handler,
                                            std::shared_ptr<const Dispatcher> dispatcher,
                                            std::shared_ptr<NatManager> nat_manager) {
    Session sess;
    boost::system::error_code ec;
    // Both endpoints are read with an error_code rather than a throw, so a socket reset between
    // accept and here still gets a Session, with UNSPECIFIED_BIND_ADDR in place of the unreadable
    // address.
    auto peer = socket.remote_endpoint(ec);
    sess.source = ec ? option::UNSPECIFIED_BIND_ADDR() : peer;
    auto local = socket.local_endpoint(ec);
    sess.local_addr = ec ? option::UNSPECIFIED_BIND_ADDR() : local;
    sess.inbound_tag = handler->tag();

    std::optional<proxy::InboundTransport> transport;
    std::optional<std::string> err;
    try {
        // The socket becomes a stream that moves into the handler along with the Session; if the
        // handler throws, this frame no longer owns either one.
        transport = co_await handler->handle_stream(std::move(sess), io::make_tcp_stream(std::move(socket)));
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (err) {
        logger().debug("handle inbound tcp failed: {}", log_text(*err));
        co_return;
    }
    co_await handle_inbound_transport(handler->tag(), std::move(*transport), std::move(dispatcher),
                                      std::move(nat_manager));
}

asio::awaitable<void> handle_inbound_transport(std::string inbound_tag, proxy::InboundTransport transport,
                                               std::shared_ptr<const Dispatcher> dispatcher,
                                               std::shared_ptr<NatManager> nat_manager) {
    if (auto* stream = std::get_if<proxy::InboundStreamItem>(&transport)) {
        // The stream is dispatched in this task, so for a TCP connection the task lasts as long as
        // the proxied stream.
        co_await dispatcher->dispatch_stream(std::move(stream->session), std::move(stream->stream));
        co_return;
    }
    if (auto* datagram = std::get_if<proxy::InboundDatagramItem>(&transport)) {
        // The datagram loop also runs in this task, and for a UDP runner it is what keeps
        // listen_udp running.
        co_await handle_inbound_datagram(std::move(inbound_tag), std::move(datagram->datagram),
                                         std::move(datagram->session), std::move(nat_manager));
        co_return;
    }
    if (auto* incoming = std::get_if<std::unique_ptr<proxy::InboundIncoming>>(&transport)) {
        // A null incoming pointer is treated as a sequence with no items.
        if (!*incoming) co_return;
        // The executor is read once; every item's task is spawned on it and may keep running after
        // this loop has ended.
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::optional<proxy::InboundIncoming::Item> item;
            std::optional<std::string> err;
            try {
                // Items are awaited one at a time, and a throw from next() ends the whole
                // sequence, not just one item.
                item = co_await (*incoming)->next();
            } catch (const std::exception& e) {
                err = e.what();
            }
            if (err) {
                logger().debug("inbound incoming failed: {}", log_text(*err));
                co_return;
            }
            if (!item) co_return;  // the sequence has ended
            if (auto* s = std::get_if<proxy::InboundStreamItem>(&*item)) {
                // dispatcher is copied rather than moved because later items need it too; a task
                // that ends with an exception is reported through log_failure as "inbound task".
                async::spawn(ex, dispatch_owned(dispatcher, std::move(s->session), std::move(s->stream)),
                             async::log_failure(logger(), "inbound task"));
            } else if (auto* d = std::get_if<proxy::InboundDatagramItem>(&*item)) {
                // inbound_tag and nat_manager are copied for the same reason; each datagram item
                // gets its own loop and its own reply channel, and an item that is neither a
                // stream nor a datagram is skipped.
                async::spawn(
                    ex,
                    handle_inbound_datagram(inbound_tag, std::move(d->datagram), std::move(d->session), nat_manager),
                    async::log_failure(logger(), "inbound task"));
            }
        }
    }
    // Empty: the handler has taken care of the connection itself.
}

}  // namespace network_listener

}  // namespace tarn::app
