#include "app/inbound/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "common/async/loops.hpp"
#include "common/async/tasks.hpp"
#include "log/log.hpp"

namespace tarn::app::network_listener {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::inbound::network_listener");
    return lg;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

[[nodiscard]] std::expected<asio::ip::tcp::acceptor, boost::system::error_code> bind_tcp(
    const asio::any_io_executor& ex, const SocketAddr& addr) {
    asio::ip::tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(addr.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Accepted sockets inherit TCP_NODELAY from the listener (Linux), so small writes (a handshake
    // reply, a short answer) leave at once, at no cost per connection.
    if (!ec) acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) acceptor.bind(addr, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
}

[[nodiscard]] std::expected<asio::ip::udp::socket, boost::system::error_code> bind_udp(const asio::any_io_executor& ex,
                                                                                       const SocketAddr& addr) {
    asio::ip::udp::socket socket(ex);
    const auto udp_addr = to_udp(addr);
    boost::system::error_code ec;
    socket.open(udp_addr.protocol(), ec);
    if (!ec) socket.bind(udp_addr, ec);
    if (ec) return std::unexpected(ec);
    return socket;
}

AcceptFailure classify_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return AcceptFailure::Listener;
    }
    switch (ec.value()) {
        // accept(2): errors pending on the new connection are reported by accept itself; the
        // connection is gone, the listener is fine.
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case ENONET:
        case EINTR:
        case EAGAIN: return AcceptFailure::Client;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::Shortage;
        default: return AcceptFailure::Listener;
    }
}

std::chrono::milliseconds shortage_pause(unsigned n) {
    constexpr std::chrono::milliseconds kFirst{10};
    constexpr std::chrono::milliseconds kMax{1000};
    if (n == 0) n = 1;
    auto pause = kFirst;
    for (unsigned i = 1; i < n && pause < kMax; ++i) pause *= 2;
    return pause < kMax ? pause : kMax;
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, ConnectionTask task) {
    auto& lg = logger();
    const auto ex = acceptor.get_executor();
    const auto base = async::unwrap_strand(ex);
    unsigned shortages = 0;
    for (;;) {
        // Every connection goes to the next of the runtime's event loops (the listener's own when it has
        // no others), on a strand of its own unless one thread runs that loop: its task and its socket's
        // operations stay serial and on that loop for the connection's whole life.
        auto [ec, socket] =
            co_await acceptor.async_accept(async::serial_executor(async::next_connection_loop(base)), kTuple);
        if (ec == asio::error::operation_aborted) co_return;  // the runner is being torn down
        if (ec) {
            switch (classify_accept_error(ec)) {
                case AcceptFailure::Client: lg.debug("accept connection failed: {}", ec.message()); continue;
                case AcceptFailure::Shortage: {
                    lg.error("accept connection failed: {}", ec.message());
                    asio::steady_timer pause(ex, shortage_pause(++shortages));
                    auto [wait_ec] = co_await pause.async_wait(kTuple);
                    if (wait_ec) co_return;
                    continue;
                }
                case AcceptFailure::Listener: lg.error("accept connection failed: {}", ec.message()); co_return;
            }
        }
        shortages = 0;

        boost::system::error_code opt_ec;
        socket.set_option(asio::socket_base::keep_alive(true), opt_ec);
        if (opt_ec) {
            // The connection went away between accept and here; only it is closed.
            lg.debug("accept connection failed: {}", opt_ec.message());
            continue;
        }
        auto strand = socket.get_executor();
        async::spawn(strand, task(std::move(socket)), async::log_failure(logger(), "connection task"));
    }
}

}  // namespace tarn::app::network_listener
