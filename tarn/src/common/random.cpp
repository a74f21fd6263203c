/*
 * Keeps one Mersenne Twister per thread, seeded once from random_device, and wraps it as a uniform
 * index source.
 */
#include "common/random.hpp"

namespace tarn {

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

RandomIndex system_random_index() {
    return [](std::size_t n) -> std::size_t {
        if (n <= 1) return 0;
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(thread_rng());
    };
}

}  // namespace tarn
