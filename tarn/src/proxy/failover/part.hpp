#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/abort.hpp"
#include "proxy/failover/health.hpp"
#include "proxy/failover/schedule.hpp"
#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

// What the stream part and the datagram part of a failover outbound are built from and hold alike.
namespace tarn::proxy::failover {

struct PartSettings {
    std::vector<AnyOutboundHandler> actors;  // in priority order; not empty
    AnyOutboundHandler last_resort;          // serves sessions while the schedule is empty; null: none
    ResolverPtr dns;
    std::chrono::milliseconds fail_timeout{4000};  // time limit of one attempt on one actor
    std::optional<HealthCheckSettings> health;     // none: no health checks, the order never changes
    ProbeTargets targets;                          // where the health checks probe
};

// The state of one part: its own schedule and its health-check task, which the part's first session
// starts and the outbound manager stops through the abort handle.
struct PartCore {
    std::vector<AnyOutboundHandler> actors;
    std::shared_ptr<Schedule> schedule;
    AnyOutboundHandler last_resort;
    ResolverPtr dns;
    std::chrono::milliseconds fail_timeout;
    std::optional<async::AbortableTask> health_task;
    std::optional<async::AbortHandle> health_abort;
};

}  // namespace tarn::proxy::failover
