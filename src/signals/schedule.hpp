// The signal schedule of a runner that keeps its own book (basket, options, pairs, spreads): the
// bars that carry a flag, cleaned or as given, moved one bar later in a run that fills at the
// next bar's open. Next-bar-open is applied here once for all of them; the kernel defers its own
// fills instead and never reads a schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/config.hpp"
#include "signals/processor.hpp"

namespace tw {

// Which flags a schedule lists.
enum class SignalCleaning : uint8_t {
    AsGiven = 0,      // the raw flags (the spread runner cleans nothing)
    OnePosition = 1,  // cleaned for one position at a time: at most one entry, no accumulation
};

// The shift rule: each flagged bar of n moves one bar later and the flags of bar n - 1 drop out,
// so bar 0 carries none. Bars in ascending order.
void shift_signals(std::vector<SignalBar>& bars, size_t n);

class SignalSchedule {
public:
    // The flagged bars among the first n of `entries` and `exits`, shifted when `timing` is
    // next_bar_open. A cleaned schedule reads both arrays whole, which must have one length (the
    // cleaning's broken invariant otherwise); one of flags as given reads their first n values.
    static SignalSchedule of(std::span<const uint8_t> entries, std::span<const uint8_t> exits, size_t n,
                             SignalCleaning cleaning, FillTiming timing);

    // Whether the flags act one bar after the bar they were given on, at that bar's open.
    bool shifted() const { return shifted_; }
    // The flagged bars in ascending order.
    std::span<const SignalBar> bars() const { return bars_; }
    // The bar whose flags act on bar i (a shifted flag never acts on bar 0).
    uint64_t signal_bar(uint64_t i) const { return shifted_ ? i - 1 : i; }

    // A walk over every bar in ascending order: the flags of each, none on a bar without.
    class Walk {
    public:
        explicit Walk(std::span<const SignalBar> bars) : next_(bars.data()), end_(bars.data() + bars.size()) {}
        SignalCleaner::Flags at(uint64_t i) {
            if (next_ == end_ || next_->bar != i) return {};
            return (next_++)->flags;
        }
        // For a walk that skips the quiet bars: the first flagged bar at or after `from`, or none
        // past the last. `from` never decreases from one call to the next.
        const SignalBar* seek(uint64_t from) {
            while (next_ != end_ && next_->bar < from) ++next_;
            return next_ == end_ ? nullptr : next_;
        }

    private:
        const SignalBar* next_;
        const SignalBar* end_;
    };
    Walk walk() const { return Walk(bars_); }

private:
    std::vector<SignalBar> bars_;
    bool shifted_ = false;
};

}  // namespace tw
