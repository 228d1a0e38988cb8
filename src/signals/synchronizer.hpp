// Signal synchronisation: several flag series voted into one, bar by bar (the basket's entry and
// exit signals, the multi-strategy runner's combined signals).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/arrays.hpp"
#include "core/words.hpp"

namespace tw {

// How a basket merges its instruments' flags.
enum class SyncMode : uint8_t { All = 0, Any = 1, Majority = 2, Master = 3 };

// "all", "any", "majority", "master", matched exactly; any other text is All.
extern const EnumWords<SyncMode> kSyncModeWords;

// Per bar t < n: set when at least `threshold` of the series have a flag at t (any non-zero
// byte). Every series must hold at least n values.
BoolVec vote_flags(std::span<const std::span<const uint8_t>> series, size_t n, uint64_t threshold);

// The basket's entry signal: All needs every instrument, Any one, Majority at least half
// (N - floor(N/2)), Master the first instrument's flag. The series must have one length
// (a broken invariant otherwise).
BoolVec sync_entries(std::span<const std::span<const uint8_t>> series, SyncMode mode);
// The exit signal, with All and Any swapped: All exits on any instrument's flag, Any needs all.
BoolVec sync_exits(std::span<const std::span<const uint8_t>> series, SyncMode mode);

}  // namespace tw
