#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "common/io/stream.hpp"

// A peer that reads slowly but steadily, for tests of limits on writers that wait.
namespace tarn::test {

struct SteadyReader {
    std::size_t got = 0;
    // The longest time between two reads that returned bytes, by the reader's own clock: on a machine
    // too loaded to keep the pace it grows, and the reader may then have stopped reading for real.
    std::chrono::steady_clock::duration longest_gap{};
    std::function<void()> on_read;  // called after every read that returned bytes, when set
};

// Reads at most `slice` bytes every `every` (by its own clock, with no burst to catch up after a late
// turn) until it has `total` bytes or the end, then shuts its side (a WebSocket peer never sees the
// other side's end: there is no half-close). A failing read ends it quietly: the test judges by what
// its writer saw.
boost::asio::awaitable<int> read_steadily(ProxyStream& s, SteadyReader& r, std::size_t total, std::size_t slice,
                                          std::chrono::steady_clock::duration every);

}  // namespace tarn::test
