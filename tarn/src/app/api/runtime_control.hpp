#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/snapshot.hpp"

namespace tarn::app {
class OutboundManager;
class StatManager;
}  // namespace tarn::app

namespace tarn::app::api {

// What the control API may do with the runtime that serves it. The runtime fills in every member when
// it starts the server; the server's handlers share the record for as long as they run.
struct RuntimeControl {
    // Reloads the configuration from the runtime's file; a failure carries the text of its debug line.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>()> reload;
    // Whether the runtime's shutdown wait has ended, so that no shutdown request is taken any more.
    std::function<bool()> shutdown_closed;
    // Hands the shutdown request to the runtime without blocking; false when its wait has ended.
    std::function<bool()> shut_down;
    // Selects the actor `actor` of the select outbound `outbound` in the runtime's current outbounds and
    // queues the cache write, without waiting for it; `stored` runs on the cache writer once the write has
    // been tried. False when there is no such selector or actor. A reload runs wholly before or wholly
    // after it, so a choice never lands in outbounds a reload is replacing.
    std::function<bool(const std::string& outbound, const std::string& actor, std::function<void()> stored)> select;
    // The runtime's outbounds (a reload swaps the snapshot) and its link counters; null when absent.
    std::shared_ptr<Snapshot<OutboundManager>> outbound_manager;
    std::shared_ptr<StatManager> stat_manager;
};

}  // namespace tarn::app::api
