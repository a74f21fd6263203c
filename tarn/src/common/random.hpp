#pragma once

#include <cstddef>
#include <functional>
#include <random>

namespace tarn {

// A generator of this thread, seeded once from the operating system's randomness. For choices that
// need to be unpredictable in practice but not secret (dial order shuffles, outbound picks).
std::mt19937_64& thread_rng();

// Draws a position uniformly from [0, n); n is at least 1. One source is shared by every session of an
// outbound, so it is called from many threads at once. Tests inject a scripted one.
using RandomIndex = std::function<std::size_t(std::size_t n)>;

// The source used in production: thread_rng() per calling thread.
RandomIndex system_random_index();

}  // namespace tarn
