#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "proxy/handler.hpp"

namespace tarn::proxy::static_ {

// How a "static" outbound spreads sessions over its actors.
enum class Method : std::uint8_t {
    Random = 0,      // a fresh random actor for every session
    RandomOnce = 1,  // one random actor, drawn when the outbound is built, for every session
    RoundRobin = 2,  // the actors in turn
};

// "random", "random-once" or "rr"; none for any other text (case matters).
std::optional<Method> parse_method(std::string_view text);

// The actor choice of one part of a "static" outbound, shared by all its sessions. `current` is the
// position the next session gets. A session takes its position and moves `current` in one atomic step
// (round robin: a compare-and-swap), so sessions that start at the same moment still go round in turn
// and each position is handed out exactly once per round.
class Picker {
public:
    // `actors` is not empty; `start` is taken modulo its size. `random` is used by Method::Random only.
    Picker(std::vector<AnyOutboundHandler> actors, Method method, std::size_t start, RandomIndex random);

    // The actor at `current`, which the next session will get; nothing moves.
    const AnyOutboundHandler& peek() const noexcept;
    // The actor for a new session; moves `current` on by the method.
    const AnyOutboundHandler& take() const;

    const std::vector<AnyOutboundHandler>& actors() const noexcept { return actors_; }

private:
    std::vector<AnyOutboundHandler> actors_;
    Method method_;
    RandomIndex random_;
    mutable std::atomic<std::size_t> current_;
};

}  // namespace tarn::proxy::static_
