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
    // How late the reader's own timers fired at worst. While it runs the reader keeps a timer ticking
    // (at its pace, also while a read waits for bytes): on a machine too loaded to run it in time a tick
    // comes late, and the reader (with everything else on its thread) did stop for that long. A stream
    // that stops feeding the reader is no lateness of the reader: it waits in a read, on time.
    std::chrono::steady_clock::duration most_late{};
    std::function<void()> on_read;  // called after every read that returned bytes, when set
    bool shuts = true;              // shuts its side once done (else the caller goes on with the stream)
};

// Reads at most `slice` bytes every `every` (by its own clock, with no burst to catch up after a late
// turn) until it has `total` bytes or the end, then shuts its side (a WebSocket peer never sees the
// other side's end: there is no half-close) unless told not to (SteadyReader::shuts). A failing read ends it quietly:
// the test judges by what its writer saw.
boost::asio::awaitable<int> read_steadily(ProxyStream& s, SteadyReader& r, std::size_t total, std::size_t slice,
                                          std::chrono::steady_clock::duration every);

}  // namespace tarn::test
