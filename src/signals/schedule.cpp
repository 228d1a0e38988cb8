// The signal schedule and its one-bar shift.
#include "signals/schedule.hpp"

#include <cstring>

namespace tw {

namespace {

// The bars among the first n with a raw flag. Flags are sparse, so eight bars are read at once
// and a quiet word skipped.
std::vector<SignalBar> raw_signal_bars(const uint8_t* entries, const uint8_t* exits, size_t n) {
    std::vector<SignalBar> out;
    auto visit = [&](size_t i) {
        if ((entries[i] | exits[i]) != 0) out.push_back(SignalBar{i, {entries[i] != 0, exits[i] != 0}});
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t e, x;
        std::memcpy(&e, entries + i, 8);
        std::memcpy(&x, exits + i, 8);
        if ((e | x) == 0) continue;
        for (size_t k = i; k < i + 8; ++k) visit(k);
    }
    for (; i < n; ++i) visit(i);
    return out;
}

}  // namespace

void shift_signals(std::vector<SignalBar>& bars, size_t n) {
    // Ascending bars: only the last can stand on bar n - 1.
    if (!bars.empty() && bars.back().bar + 1 >= n) bars.pop_back();
    for (SignalBar& b : bars) b.bar += 1;
}

SignalSchedule SignalSchedule::of(std::span<const uint8_t> entries, std::span<const uint8_t> exits, size_t n,
                                  SignalCleaning cleaning, FillTiming timing) {
    SignalSchedule s;
    s.bars_ = cleaning == SignalCleaning::OnePosition ? cleaned_signal_bars(entries, exits, 1, false)
                                                       : raw_signal_bars(entries.data(), exits.data(), n);
    s.shifted_ = timing == FillTiming::next_bar_open;
    if (s.shifted_) shift_signals(s.bars_, n);
    return s;
}

}  // namespace tw
