// Signal cleaning: raw entry/exit flags become the flags a run acts on, and the one-bar shift
// of the runners that fill at the next bar's open themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

// The bars at which `clean_signals` with a cap of 1 sets its flags, ascending: the same cleaning,
// found by skipping over unset flags many bytes at a time, so sparse signals cost a scan of the
// entries and of the exits inside positions only. Entries and exits of different lengths are a
// broken invariant.
struct SignalBars {
    std::vector<uint64_t> entries;
    std::vector<uint64_t> exits;
};
SignalBars clean_signal_bars(std::span<const uint8_t> entries, std::span<const uint8_t> exits);

// The first index >= from whose flag is set (any non-zero byte), or flags.size().
size_t next_set_flag(std::span<const uint8_t> flags, size_t from);

// The flags moved one bar later: bar 0 becomes false, the last flag drops out.
BoolVec shift_signals(std::span<const uint8_t> flags);

}  // namespace tw
