#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net.hpp"
#include "proxy/failover/schedule.hpp"
#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"
#include "session/session.hpp"

// The health checks of a failover part: a task that probes every actor over and over and rewrites the
// part's schedule so that the fastest actor comes first.
namespace tarn::proxy::failover {

// Where the probes go through each actor.
struct ProbeTargets {
    SocksAddr http;         // the stream probe's HTTP HEAD request goes to this host and port
    SocketAddr dns_server;  // the datagram probe's DNS query goes here
    std::string dns_name;   // and asks for the A records of this name (a final dot is optional)

    // HEALTH_CHECK_HTTP_HOST, HEALTH_CHECK_DNS_SERVER and HEALTH_CHECK_DNS_NAME.
    static ProbeTargets from_options();
};

struct HealthCheckSettings {
    std::uint32_t delay_ms = 200;       // upper bound of each probe's random start delay
    std::uint32_t timeout_secs = 4;     // time limit of one probe; a pass is a value below it (in ms)
    std::uint32_t interval_secs = 300;  // pause after each cycle; 0 counts as 1
    bool failover = true;               // the schedule holds every actor (true) or only the best one
};

// What one task holds: its own copy of the part's actors and the part's shared schedule.
struct HealthCheck {
    ResolverPtr dns;
    std::vector<AnyOutboundHandler> actors;
    std::shared_ptr<Schedule> schedule;
    bool has_last_resort = false;
    HealthCheckSettings settings;
    ProbeTargets targets;
};

// The tasks of the stream and the datagram part: cycles without end, the first at once. A cycle probes
// all actors at the same time (each after its random delay), waits for every result, logs the order and
// rewrites the schedule (next_schedule), then pauses. It runs until it is cancelled.
asio::awaitable<void> health_check_tcp(HealthCheck hc);
asio::awaitable<void> health_check_udp(HealthCheck hc);

// One probe through `actor`, after `delay`, under `limit`: an HTTP HEAD request to `target`, the value the
// time until the first byte of any reply. Never fails: every failure is a mark.
asio::awaitable<ProbeResult> probe_tcp(std::size_t index, AnyOutboundHandler actor, ResolverPtr dns,
                                       std::chrono::milliseconds delay, std::chrono::milliseconds limit,
                                       SocksAddr target);
// A DNS query of type A for `name` sent to `server`, the value the time until any packet comes back.
asio::awaitable<ProbeResult> probe_udp(std::size_t index, AnyOutboundHandler actor, ResolverPtr dns,
                                       std::chrono::milliseconds delay, std::chrono::milliseconds limit,
                                       SocketAddr server, std::string name);

}  // namespace tarn::proxy::failover
