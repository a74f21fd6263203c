#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/failover/part.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::failover {

class CacheCell;

struct CacheSettings {
    std::size_t size = 256;                  // entries at most; 0 stores nothing
    std::chrono::seconds lifetime{60 * 60};  // since an entry's last insertion or hit
};

// The stream part of "failover": a session goes to the first actor of the schedule that gives a stream
// within the attempt time limit, trying them one after another. With the destination cache, an actor
// after the first one that served a destination is tried first (without the schedule) by the next
// session to the same destination text. While the schedule is empty (the health checks found no actor
// fit and there is a last resort), the last resort serves, without a time limit.
//
// The part connects nothing itself (connect_addr none): each attempt connects its actor's own transport
// (connect_and_handle_stream), so a chain accepts it only as its first actor.
class TcpHandler final : public OutboundStreamHandler {
public:
    TcpHandler(PartSettings settings, std::optional<CacheSettings> cache);
    ~TcpHandler() override;

    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    bool dials_own_connection() const override { return true; }
    // The stream given is not used. Starts the health checks on the first call. Throws IoError other
    // "all outbound attempts failed" when no actor of the schedule served, "invalid actor index" for a
    // schedule entry outside the actors; with an empty schedule, the last resort's own result.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;

    // The handle that stops the health checks; none without them.
    const std::optional<async::AbortHandle>& health_abort() const { return core_.health_abort; }
    std::vector<std::size_t> schedule() const { return core_.schedule->copy(); }

private:
    PartCore core_;
    std::unique_ptr<CacheCell> cache_;
};

}  // namespace tarn::proxy::failover
