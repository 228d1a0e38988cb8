// The fill models' random generator: SplitMix64 over an explicit u64 state (the engine state
// keeps it, seeded from the run's fill seed), and the unit draw the models compare against.
#pragma once

#include <cstdint>

namespace tw {

// Advances `state` and returns the next 64-bit output.
inline uint64_t splitmix64_next(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One draw in [0, 1): the top 53 bits of the next output, (z >> 11) x 2^-53.
inline double unit_draw(uint64_t& state) {
    return static_cast<double>(splitmix64_next(state) >> 11) * 0x1.0p-53;
}

}  // namespace tw
