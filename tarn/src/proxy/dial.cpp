/*
 * Opens an outbound TCP connection to a host and port. new_tcp_stream looks up the name, orders
 * the addresses with arrange_addresses, and tries them in batches of dial_concurrency() concurrent
 * connect_attempt calls. The first success in a batch wins, the rest of that batch is cancelled,
 * and the winning address is passed to the resolver's promote_address. When a whole batch fails,
 * the next batch is tried. Each connect's time limit comes from OUTBOUND_DIAL_TIMEOUT. It is
 * enforced by the executor's shared TimeLimit when that is supported, and otherwise by a
 * steady_timer raced against the connect.
 */
#include "proxy/dial.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/async/time_limit.hpp"
#include "common/io/tcp_stream.hpp"
#include "common/io_error.hpp"
#include "common/random.hpp"
#include "log/log.hpp"
#include "proxy/bind.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

spdlog::logger& logger() {
    // The logger is looked up once and kept in a function-local static.
    static auto& lg = log::get("tarn::proxy");
    return lg;
}

// The time limit of one connect, or none when the deadline could not be represented.
std::optional<Clock::duration> dial_limit() {
    const std::uint64_t secs = option::OUTBOUND_DIAL_TIMEOUT();
    // room is how many whole seconds remain before the clock's maximum time point. A timeout at or
    // past that would overflow when added to now, so it counts as no limit.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
    if (secs >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return std::chrono::seconds(secs);
}

IoError all_failed(std::string_view last) {
    // Only the last attempt's message is kept in the error text.
    return IoError::other(fmt::format("all attempts failed, last error: {}", last));
}

// One connect attempt: a socket of the target's family, bound by the outbound rules, connected within
// the time limit. Dropping the attempt (cancellation) closes the socket.
asio::awaitable<AnyStream> connect_attempt(SocketAddr target) {
    auto& lg = logger();
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    // The socket is opened with the target's protocol, so an IPv6 target gets an IPv6 socket.
    socket.open(target.protocol(), ec);
    if (ec) throw IoError::from(ec);
    // Binding happens before connect, because the local address must be fixed before the
    // connection is made.
    bind_socket(socket, target);

    lg.trace("tcp dialing {}", tarn::to_string(target));
    const auto start = Clock::now();
    const auto limit = dial_limit();
    if (limit && async::TimeLimit::supported(ex)) {
        // The loop's shared limits: no timer of its own for a connect that nearly always ends first.
        struct CancelConnect : async::TimeLimit {
            tcp::socket* socket = nullptr;
            bool expired = false;
        } expiry;
        expiry.socket = &socket;
        // On expiry the callback marks the attempt expired and cancels the socket, which makes the
        // pending async_connect complete with an error.
        expiry.arm(ex, *limit, [](async::TimeLimit& l) noexcept {
            auto& self = static_cast<CancelConnect&>(l);
            self.expired = true;
            boost::system::error_code ignored;
            self.socket->cancel(ignored);
        });
        auto [connect_ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        expiry.disarm();
        // expired is checked before connect_ec, because a cancelled connect carries its own error
        // code, which would otherwise be thrown instead of "timed out".
        if (expiry.expired) throw IoError(IoErrorKind::TimedOut, "timed out");
        if (connect_ec) throw IoError::from(connect_ec);
    } else if (limit) {
        asio::steady_timer timer(ex);
        timer.expires_after(*limit);
        // wait_for_one finishes when either operation completes and cancels the other; order[0]
        // tells which one finished first.
        auto [order, connect_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(socket.async_connect(target, asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        // Index 1 is the timer, so the limit passed before the connect completed.
        if (order[0] == 1) throw IoError(IoErrorKind::TimedOut, "timed out");
        if (connect_ec) throw IoError::from(connect_ec);
    } else {
        auto [connect_ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (connect_ec) throw IoError::from(connect_ec);
    }

    // ec is set only by these calls: when keep_alive fails, no_delay is skipped and that first
    // failure is thrown.
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // A protocol's small writes (a request header, a handshake flight) must not wait for the server's
    // delayed acknowledgement of the one before.
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) throw IoError::from(ec);

    // The local address and the elapsed time are computed only when trace logging is on; if
    // local_endpoint fails, the line shows "?".
    if (lg.should_log(spdlog::level::trace)) {
        const auto local = socket.local_endpoint(ec);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        lg.trace("tcp {} <-> {} connected in {}ms", ec ? std::string("?") : tarn::to_string(local),
                 tarn::to_string(target), ms);
    }
    co_return io::make_tcp_stream(std::move(socket));
}

}  // namespace

std::size_t dial_concurrency() {
    // The option is read once, on the first call, and every later call returns the same value.
    static const std::size_t n = [] {
        const std::uint64_t v = option::OUTBOUND_DIAL_CONCURRENCY();
        if (v == 0) {
            // A batch of nothing would never move on to the next address.
            logger().warn("OUTBOUND_DIAL_CONCURRENCY 0 counts as 1");
            return std::size_t{1};
        }
        // This caps the value at SIZE_MAX, for platforms where size_t is narrower than 64 bits.
        return v > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(v);
    }();
    return n;
}

asio::awaitable<AnyStream> new_tcp_stream(ResolverPtr dns, std::string host, std::uint16_t port) {
    std::vector<IpAddr> ips;
    try {
        ips = co_await dns->lookup(host);
    } catch (const IoError& e) {
        throw IoError::other(fmt::format("resolve address failed: lookup {} failed: {}", host, e.message()));
    }
    // The addresses are ordered by the OUTBOUND_DIAL_ORDER option, using the thread's random
    // generator, before the empty check, so the error for no addresses is the same in both cases.
    arrange_addresses(ips, option::OUTBOUND_DIAL_ORDER(), thread_rng());
    if (ips.empty()) throw IoError(IoErrorKind::InvalidInput, "could not resolve to any address");

    auto ex = co_await asio::this_coro::executor;
    const std::size_t batch = dial_concurrency();
    std::optional<IoError> kept;
    // Example: 5 addresses with a batch size of 2 give batches at 0 and 1, then 2 and 3, then a
    // single attempt at 4.
    for (std::size_t first = 0; first < ips.size(); first += std::min(batch, ips.size() - first)) {
        const std::size_t count = std::min(batch, ips.size() - first);
        std::optional<std::size_t> winner;
        AnyStream stream;

        // A batch of one is awaited directly, without spawning a parallel group.
        if (count == 1) {
            try {
                stream = co_await connect_attempt(SocketAddr(ips[first], port));
                winner = first;
            } catch (const IoError& e) {
                // kept is overwritten by every failed batch, so the error finally thrown belongs
                // to the last batch.
                kept = all_failed(e.message());
            }
        } else {
            using Op = decltype(asio::co_spawn(ex, connect_attempt(SocketAddr()), asio::deferred));
            std::vector<Op> ops;
            ops.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                ops.push_back(asio::co_spawn(ex, connect_attempt(SocketAddr(ips[first + i], port)), asio::deferred));
            }
            // The first success cancels the others; a loser that connected all the same is closed when
            // `streams` goes out of scope.
            auto [order, errors, streams] =
                co_await asio::experimental::make_parallel_group(std::move(ops))
                    .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
            // order lists the attempts by completion time, and the first one without an error is
            // taken.
            for (auto i : order) {
                if (!errors[i]) {
                    winner = first + i;
                    stream = std::move(streams[i]);
                    break;
                }
            }
            // When every attempt fails, the error reported is that of the attempt that finished
            // last.
            if (!winner) kept = all_failed(exception_text(errors[order.back()]));
        }

        if (winner) {
            dns->promote_address(host, ips[*winner]);
            co_return stream;
        }
    }
    // This point is reached only after every batch failed. ips is non-empty, so at least one batch
    // ran and set kept.
    throw std::move(*kept);
}

}  // namespace tarn::proxy
