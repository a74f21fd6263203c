#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "proxy/handler.hpp"

namespace spdlog {
class logger;
}

namespace tarn::proxy::select {

// The index of the selected actor, shared by a selector (which changes it) and the two parts of its
// outbound (which read it once per session). One atomic word: a change is seen by the next session at
// once, without a lock.
using SelectedCell = std::atomic<std::size_t>;

// The actor at the cell's index. The index is always within the list (the selector only stores
// positions of its own actor list, which the parts copy); a stray value falls back to the first actor.
inline const AnyOutboundHandler& selected_actor(const std::vector<AnyOutboundHandler>& actors,
                                                const SelectedCell& cell) noexcept {
    const std::size_t i = cell.load(std::memory_order_acquire);
    return actors[i < actors.size() ? i : 0];
}

// The selected actor for one session, with the debug line "select handles to [TAG]" on `lg`.
const AnyOutboundHandler& pick(const std::vector<AnyOutboundHandler>& actors, const SelectedCell& cell,
                               spdlog::logger& lg);

}  // namespace tarn::proxy::select
