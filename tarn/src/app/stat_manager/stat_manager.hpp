#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/stat_manager/counting.hpp"
#include "common/io/datagram.hpp"
#include "common/io/stream.hpp"
#include "session/session.hpp"

namespace tarn::app {

// One counted link: a copy of its session taken when its outbound was set up, and its cells.
struct Counter {
    Session sess;
    std::shared_ptr<CounterCells> cells;
};

// What the control API shows of one counter, read at one moment.
struct CounterSnapshot {
    Session sess;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recvd = 0;
    bool send_completed = false;
    bool recv_completed = false;
};

// The counted links of one runtime, in the order they were connected (the clean-up moves the last one
// into each gap). Its lock is held only for an append, a clean-up pass or a read of the list, never
// across a wait, and never while bytes are counted.
class StatManager {
public:
    // Appends a counter for the link and returns its outbound stream wrapped in a CountingStream.
    AnyStream stat_stream(AnyStream stream, Session sess);
    // Appends a counter for the flow and returns its outbound datagram wrapped in a CountingDatagram.
    AnyOutboundDatagram stat_datagram(AnyOutboundDatagram datagram, Session sess);

    // One clean-up pass: removes every counter whose two directions have finished, filling each gap
    // with the last counter of the list.
    void cleanup();

    std::vector<CounterSnapshot> snapshot() const;
    std::size_t size() const;

private:
    std::shared_ptr<CounterCells> append(Session sess);

    mutable std::mutex lock_;
    std::vector<Counter> counters_;
};

// A byte count for people: "0.00byte", "1023.00byte", "1.50kb", "1024.00kb", "1.00mb", ... up to "pb"
// (a count of 1024 pb or more stays in pb). Two decimals, no blank before the unit.
std::string format_byte_count(std::uint64_t count);

namespace stat_manager {

inline constexpr std::chrono::seconds kCleanupInterval{60};

// Waits for a duration; the clean-up task takes it as an argument so that tests drive its clock.
using Sleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// Runs a clean-up pass every kCleanupInterval (the first one interval after the start, each later one
// interval after the previous pass) until cancelled. Without `sleep` it waits on a steady timer.
asio::awaitable<void> cleanup_task(std::shared_ptr<StatManager> stats, Sleep sleep = {});

}  // namespace stat_manager

}  // namespace tarn::app
