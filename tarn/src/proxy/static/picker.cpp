/*
 * Hands out actors from a fixed list by one shared atomic position: peek reads it, take returns
 * the actor there and moves it by the method.
 */
#include "proxy/static/picker.hpp"

namespace tarn::proxy::static_ {

std::optional<Method> parse_method(std::string_view text) {
    if (text == "random") return Method::Random;
    if (text == "random-once") return Method::RandomOnce;
    if (text == "rr") return Method::RoundRobin;
    return std::nullopt;
}

// Start 5 over three actors puts the first session at position 2.
Picker::Picker(std::vector<AnyOutboundHandler> actors, Method method, std::size_t start, RandomIndex random)
    : actors_(std::move(actors)),
      method_(method),
      random_(std::move(random)),
      current_(actors_.empty() ? 0 : start % actors_.size()) {}

const AnyOutboundHandler& Picker::peek() const noexcept {
    return actors_[current_.load(std::memory_order_relaxed)];
}

const AnyOutboundHandler& Picker::take() const {
    const std::size_t n = actors_.size();
    std::size_t i = current_.load(std::memory_order_relaxed);
    switch (method_) {
        case Method::RandomOnce: break;
        case Method::Random: {
            // A draw that lands out of range (a faulty source) counts as the first actor.
            std::size_t next = random_ ? random_(n) : 0;
            if (next >= n) next = 0;
            // The session gets the earlier draw, which peek showed; the fresh draw is kept for the
            // next session.
            i = current_.exchange(next, std::memory_order_relaxed);
            break;
        }
        case Method::RoundRobin:
            // A failed swap reloads i with the latest position; with three actors, i 2 hands out
            // actors_[2] and wraps to 0.
            while (!current_.compare_exchange_weak(i, i + 1 < n ? i + 1 : 0, std::memory_order_relaxed)) {
            }
            break;
    }
    return actors_[i];
}

}  // namespace tarn::proxy::static_
