#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "common/io/copy.hpp"
#include "common/io/stream.hpp"

namespace tarn::test {

// Relays a link to its end as the core runs links (io::relay_link: a failed one ends both of its streams
// abortively), then drops both streams, as a session's task does however it ends: also when the relay
// throws, so that a fault there shows at once as what the peers read, not as a hang. A relay that has not
// ended within `hung` is cut and reported as TimedOut "the relay did not end".
boost::asio::awaitable<io::RelayResult> relayed_link(AnyStream& lhs, AnyStream& rhs, std::size_t size,
                                                     io::RelayLimits limits, std::chrono::steady_clock::duration hung);

}  // namespace tarn::test
