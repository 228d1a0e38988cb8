// Signal cleaning: raw entry/exit flags become the flags a run acts on, and the one-bar shift
// of the runners that fill at the next bar's open themselves.
#pragma once

#include <cstdint>
#include <span>

#include "core/arrays.hpp"

namespace tw {

struct CleanedSignals {
    BoolVec entries;
    BoolVec exits;
};

// Without accumulation: an entry while flat opens (an exit on that bar is ignored), an exit
// without an entry while in position closes, everything else is dropped. With accumulation up
// to `max_stacked` entries stack while in position and each exit takes one back. With a cap of
// 1 both modes agree. Flags are 0 or 1 (any non-zero byte counts as set).
// Entries and exits of different lengths are a broken invariant.
CleanedSignals clean_signals(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                             uint64_t max_stacked, bool accumulate);

// The flags moved one bar later: bar 0 becomes false, the last flag drops out.
BoolVec shift_signals(std::span<const uint8_t> flags);

}  // namespace tw
