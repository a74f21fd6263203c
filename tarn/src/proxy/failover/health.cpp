/*
 * Runs the failover health checks. Each cycle spawns one probe per actor, waits for all of them,
 * sorts the results and replaces the shared schedule, then sleeps. A stream probe times the first
 * reply byte to an HTTP HEAD request sent through the actor. A datagram probe times the first
 * packet back after a DNS A query. Every probe yields either elapsed milliseconds or a fixed mark
 * for a connect, send, receive or timeout failure. A cancelled exchange throws instead of
 * returning a mark.
 */
#include "proxy/failover/health.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <string_view>

#include "common/async/timeout.hpp"
#include "common/dns/dns_message.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "proxy/connect.hpp"

namespace tarn::proxy::failover {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& tcp_logger() {
    static auto& lg = log::get("tarn::proxy::failover::tcp");
    return lg;
}
spdlog::logger& udp_logger() {
    static auto& lg = log::get("tarn::proxy::failover::udp");
    return lg;
}

// The request line and the blank line that ends the head; no header lines. Any reply, an error status
// included, counts.
constexpr std::string_view kHeadRequest = "HEAD / HTTP/1.1\r\n\r\n";
constexpr std::size_t kReplyBuffer = 1500;

// Whole milliseconds since `start`, with the fraction dropped: 1999.7 ms gives 1999; a clock
// reading before `start` gives 0.
ProbeValue elapsed_ms(Clock::time_point start) {
    const auto now = Clock::now();
    if (now < start) return 0;
    return static_cast<ProbeValue>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A zero or negative pause returns without creating a timer, so a drawn delay of 0 costs nothing.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Session probe_session(SocksAddr destination) {
    Session sess;
    sess.destination = std::move(destination);
    sess.new_connection = true;  // a multiplexing actor opens a connection of its own for the probe
    return sess;
}

// A failure mark, unless the failure came from the probe's cancellation (its time limit or the end of
// the task): then the probe throws, so that the time limit counts as such.
asio::awaitable<ProbeValue> failed(ProbeValue mark) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw IoError(IoErrorKind::Cancelled, "cancelled");
    co_return mark;
}

// The exchange of the stream probe, from the start mark on; throws only when it is cancelled.
asio::awaitable<ProbeValue> tcp_exchange(AnyOutboundHandler actor, ResolverPtr dns, SocksAddr target) {
    const Session sess = probe_session(std::move(target));
    const auto start = Clock::now();
    std::optional<ProbeValue> failure;
    AnyStream stream;
    try {
        stream = co_await connect_and_handle_stream(sess, std::move(dns), std::move(actor));
    } catch (const std::exception&) {
        failure = kProbeConnectFailed;
    }
    // A handler may return without throwing yet give no stream; that also counts as a connect
    // failure.
    if (!failure && !stream) failure = kProbeConnectFailed;
    if (!failure) {
        try {
            // Any error from the write or the flush becomes the send-failure mark.
            co_await stream->write_all(
                ConstBytes(reinterpret_cast<const std::uint8_t*>(kHeadRequest.data()), kHeadRequest.size()));
            // A protocol that collects writes into frames sends them on flush.
            co_await stream->flush();
        } catch (const std::exception&) {
            failure = kProbeSendFailed;
        }
    }
    // failed() throws while the probe is being cancelled, so a fired limit leaves probe() with its
    // timeout mark rather than this one.
    if (failure) {
        const ProbeValue v = co_await failed(*failure);
        co_return v;
    }
    ProbeValue value = kProbeRecvFailed;
    bool replied = false;
    try {
        std::uint8_t byte = 0;
        // One byte is enough because the value is the time to the first byte; a read of 0 bytes
        // (the peer closed) counts as no reply.
        const std::size_t n = co_await stream->read(MutableBytes(&byte, 1));
        replied = n == 1;
    } catch (const std::exception&) {
        replied = false;
    }
    if (replied) {
        // Measured from before the connect, so the value covers connecting, sending and the first
        // reply byte.
        value = elapsed_ms(start);
    } else {
        value = co_await failed(kProbeRecvFailed);
    }
    try {
        co_await stream->shutdown();
    } catch (const std::exception&) {
        // The value is known; how the stream ends does not change it.
    }
    co_return value;
}

std::uint16_t random_id() {
    std::random_device rd;
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(rd));
}

// The exchange of the datagram probe, from the start mark on; throws only when it is cancelled.
asio::awaitable<ProbeValue> udp_exchange(AnyOutboundHandler actor, ResolverPtr dns, SocketAddr server,
                                         std::string name) {
    // The DNS server's address itself is the session destination, so the actor relays the query
    // there.
    const Session sess = probe_session(SocksAddr(server));
    const auto start = Clock::now();
    std::optional<ProbeValue> failure;
    AnyOutboundDatagram datagram;
    try {
        datagram = co_await connect_and_handle_datagram(sess, std::move(dns), std::move(actor));
    } catch (const std::exception&) {
        failure = kProbeConnectFailed;
    }
    if (!failure && !datagram) failure = kProbeConnectFailed;
    if (failure) {
        const ProbeValue v = co_await failed(*failure);
        co_return v;
    }

    // The name may be given absolute ("name."): the message codec takes either form.
    auto qname = dns::parse_name(name);
    // A bad name or a failed encoding is logged and returned as a connect failure, without the
    // cancellation check of failed().
    if (!qname) {
        udp_logger().warn("invalid domain name: {}", qname.error());
        co_return kProbeConnectFailed;
    }
    auto query = dns::new_query(*qname, dns::RecordType::A, random_id());
    if (!query) {
        udp_logger().warn("encode message to buffer failed: {}", query.error());
        co_return kProbeConnectFailed;
    }

    OutboundDatagramHalves halves;
    try {
        // split() consumes the datagram socket into send and receive halves; it sits in the same
        // try, so its failure also counts as a send failure.
        halves = std::move(*datagram).split();
        co_await halves.send->send_to(query->wire, SocksAddr(server));
    } catch (const std::exception&) {
        failure = kProbeSendFailed;
    }
    if (!failure) {
        try {
            // Any packet counts as the reply; it is not looked at.
            std::array<std::uint8_t, kReplyBuffer> buf{};
            // The number of bytes and the sender returned here are ignored; any packet ends the
            // wait.
            co_await halves.recv->recv_from(buf);
        } catch (const std::exception&) {
            failure = kProbeRecvFailed;
        }
    }
    if (failure) {
        const ProbeValue v = co_await failed(*failure);
        co_return v;
    }
    co_return elapsed_ms(start);
}

// The delay, the debug line, the exchange under the limit.
template <typename Exchange>
asio::awaitable<ProbeResult> probe(spdlog::logger& lg, std::string_view network, std::size_t index,
                                   const AnyOutboundHandler& actor, std::chrono::milliseconds delay,
                                   std::chrono::milliseconds limit, Exchange exchange) {
    // The result starts as the timeout mark, which stays when the limit passes first or the task
    // is cancelled.
    ProbeResult r{index, kProbeTimedOut};
    try {
        co_await pause(delay);
        lg.debug("health checking {} for [{}] index [{}]", network, actor->tag(), index);
        // The random start delay lies outside the limit; only the exchange is timed.
        auto value = co_await async::with_timeout(exchange(), limit);
        if (value) r.value = *value;
    } catch (const std::exception&) {
        // Only a cancellation of the task gets here; the task is ending and the value is not used.
    }
    co_return r;
}

using ProbeFn = asio::awaitable<ProbeResult> (*)(const HealthCheck&, std::size_t index,
                                                 std::chrono::milliseconds delay);

// The limit is the settings' timeout in seconds, converted to milliseconds; the probe starts only
// once the returned awaitable is spawned.
asio::awaitable<ProbeResult> tcp_probe_of(const HealthCheck& hc, std::size_t i, std::chrono::milliseconds delay) {
    return probe_tcp(i, hc.actors[i], hc.dns, delay, std::chrono::seconds(hc.settings.timeout_secs), hc.targets.http);
}

asio::awaitable<ProbeResult> udp_probe_of(const HealthCheck& hc, std::size_t i, std::chrono::milliseconds delay) {
    return probe_udp(i, hc.actors[i], hc.dns, delay, std::chrono::seconds(hc.settings.timeout_secs),
                     hc.targets.dns_server, hc.targets.dns_name);
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// `hc` is held by value for the task's whole life; the schedule inside it is the one shared with
// the part.
asio::awaitable<void> run_cycles(HealthCheck hc, spdlog::logger& lg, std::string_view network, ProbeFn probe_of) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<ProbeResult>>(), asio::deferred));
    // An interval_secs of 0 becomes 1 second, so the loop always pauses between cycles.
    const std::chrono::seconds interval(std::max<std::uint32_t>(hc.settings.interval_secs, 1));
    if (hc.actors.empty()) co_return;  // nothing to probe, nothing to reorder
    for (;;) {
        // A new generator each cycle; each probe's delay is drawn uniformly from 0 to delay_ms
        // inclusive, e.g. 0 to 200 ms for a delay_ms of 200.
        std::mt19937_64 rng{std::random_device{}()};
        std::uniform_int_distribution<std::uint32_t> draw(0, hc.settings.delay_ms);
        std::vector<Op> ops;
        ops.reserve(hc.actors.size());
        for (std::size_t i = 0; i < hc.actors.size(); ++i) {
            // Deferred spawns start only when the parallel group is awaited, so all probes of a
            // cycle begin together.
            ops.push_back(asio::co_spawn(ex, probe_of(hc, i, std::chrono::milliseconds(draw(rng))), asio::deferred));
        }
        // wait_for_all lets every probe finish; errors and results follow spawn position, so index
        // i is actor i, while `order` would give completion order.
        auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        // A cancelled task returns before writing, so a cycle cut short never replaces the
        // schedule.
        const bool stopping = co_await cancelled();
        if (stopping) co_return;
        std::vector<ProbeResult> pairs(hc.actors.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // A probe coroutine that threw counts as a connect failure for its actor.
            pairs[i] = errors[i] ? ProbeResult{i, kProbeConnectFailed} : results[i];
        }
        const auto sorted = sort_results(std::move(pairs));
        if (lg.should_log(spdlog::level::trace)) {
            lg.trace("sorted {} health check results:\n{}", network, results_text(sorted));
        }
        if (lg.should_log(spdlog::level::debug)) {
            lg.debug("{} priority after health check: {}", network, priority_text(hc.actors, sorted));
        }
        // next_schedule gets the sorted results, whether a last resort exists, the timeout and the
        // failover flag, and returns the actor indices for the schedule.
        auto next = next_schedule(sorted, hc.has_last_resort, hc.settings.timeout_secs, hc.settings.failover);
        for (auto i : next) lg.trace("put {} in schedule", i);
        // Sessions take a copy of the schedule before their attempts, so the new order affects
        // only sessions that start later.
        hc.schedule->replace(std::move(next));
        // The pause comes after the write, so the first cycle runs at once and each later one
        // starts an interval after the previous one ended.
        co_await pause(interval);
    }
}

}  // namespace

ProbeTargets ProbeTargets::from_options() {
    const auto& http = option::HEALTH_CHECK_HTTP_HOST();
    // The option holds at most 255 bytes of host, which a destination always takes.
    auto target = SocksAddr::try_from(http.host, http.port);
    // The host is used as an IP destination when it parses as one, and as a domain name otherwise.
    return ProbeTargets{target ? std::move(*target) : SocksAddr::domain(http.host, http.port),
                        option::HEALTH_CHECK_DNS_SERVER(), option::HEALTH_CHECK_DNS_NAME()};
}

asio::awaitable<ProbeResult> probe_tcp(std::size_t index, AnyOutboundHandler actor, ResolverPtr dns,
                                       std::chrono::milliseconds delay, std::chrono::milliseconds limit,
                                       SocksAddr target) {
    // The lambda captures by reference; probe() calls it while this frame, which holds actor, dns
    // and target, is still alive.
    auto exchange = [&] { return tcp_exchange(actor, dns, target); };
    ProbeResult r = co_await probe(tcp_logger(), "tcp", index, actor, delay, limit, exchange);
    co_return r;
}

asio::awaitable<ProbeResult> probe_udp(std::size_t index, AnyOutboundHandler actor, ResolverPtr dns,
                                       std::chrono::milliseconds delay, std::chrono::milliseconds limit,
                                       SocketAddr server, std::string name) {
    auto exchange = [&] { return udp_exchange(actor, dns, server, name); };
    ProbeResult r = co_await probe(udp_logger(), "udp", index, actor, delay, limit, exchange);
    co_return r;
}

asio::awaitable<void> health_check_tcp(HealthCheck hc) {
    co_await run_cycles(std::move(hc), tcp_logger(), "tcp", tcp_probe_of);
}

asio::awaitable<void> health_check_udp(HealthCheck hc) {
    co_await run_cycles(std::move(hc), udp_logger(), "udp", udp_probe_of);
}

}  // namespace tarn::proxy::failover
