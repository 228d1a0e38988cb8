// Signal cleaning: raw entry/exit flags become the flags a run acts on. (The one-bar shift of
// the runners that fill at the next bar's open themselves is their schedule's, signals/schedule.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/arrays.hpp"

namespace tw {

// Without accumulation: an entry while flat opens (an exit on that bar is ignored), an exit
// without an entry while in position closes, everything else is dropped. With accumulation up
// to `max_stacked` entries stack while in position and each exit takes one back. With a cap of
// 1 both modes agree. The rule one bar at a time:
class SignalCleaner {
public:
    struct Flags {
        bool entry = false;
        bool exit = false;
    };

    SignalCleaner(uint64_t max_stacked, bool accumulate) : max_stacked_(max_stacked), accumulate_(accumulate) {}

    // The effective flags of the next bar from its raw ones. A bar without raw flags has none
    // and changes nothing.
    Flags step(bool entry, bool exit) {
        Flags out;
        if (!in_position_) {
            if (entry) {
                out.entry = true;
                stacked_ = 1;
                in_position_ = true;
            }
        } else if (exit && !entry) {
            out.exit = true;
            stacked_ -= 1;
            // Without accumulation one exit closes the position.
            in_position_ = accumulate_ && stacked_ > 0;
        } else if (accumulate_ && entry && stacked_ < max_stacked_) {
            out.entry = true;
            stacked_ += 1;
        }
        return out;
    }

private:
    uint64_t max_stacked_;
    bool accumulate_;
    bool in_position_ = false;
    uint64_t stacked_ = 0;
};

struct CleanedSignals {
    BoolVec entries;
    BoolVec exits;
};

// The cleaned flags, one per bar. Flags are 0 or 1 (any non-zero byte counts as set).
// Entries and exits of different lengths are a broken invariant. The runners read
// `cleaned_signal_bars` instead; this plain bar-by-bar form is the reference it is tested against.
CleanedSignals clean_signals(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                             uint64_t max_stacked, bool accumulate);

// A bar where the cleaned signals set a flag.
struct SignalBar {
    uint64_t bar;
    SignalCleaner::Flags flags;
};

// The same cleaning as a list of the bars that carry a cleaned flag, in bar order: what a run
// that passes over the quiet bars between them reads. Lengths as for `clean_signals`.
std::vector<SignalBar> cleaned_signal_bars(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                                           uint64_t max_stacked, bool accumulate);

}  // namespace tw
