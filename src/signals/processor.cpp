#include "signals/processor.hpp"

#include <cstring>
#include <string>

#include "core/result.hpp"

namespace tw {

namespace {

void require_same_length(std::span<const uint8_t> entries, std::span<const uint8_t> exits) {
    TW_REQUIRE(entries.size() == exits.size(),
               "Entry and exit arrays must have same length: entries " + std::to_string(entries.size()) +
                   ", exits " + std::to_string(exits.size()));
}

// Calls act(bar, flags) for every bar whose cleaned flags are not both unset, in order.
// Stretches without any raw flag change nothing, and are passed over eight bars at a time.
template <class Act>
void for_each_cleaned(std::span<const uint8_t> entries, std::span<const uint8_t> exits, uint64_t max_stacked,
                      bool accumulate, Act&& act) {
    const size_t n = entries.size();
    SignalCleaner cleaner(max_stacked, accumulate);
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n) {
            uint64_t e, x;
            std::memcpy(&e, entries.data() + i, 8);
            std::memcpy(&x, exits.data() + i, 8);
            if ((e | x) == 0) {
                i += 8;
                continue;
            }
        }
        const SignalCleaner::Flags f = cleaner.step(entries[i] != 0, exits[i] != 0);
        if (f.entry || f.exit) act(i, f);
        ++i;
    }
}

}  // namespace

CleanedSignals clean_signals(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                             uint64_t max_stacked, bool accumulate) {
    require_same_length(entries, exits);
    CleanedSignals out;
    out.entries.assign(entries.size(), 0);
    out.exits.assign(entries.size(), 0);
    for_each_cleaned(entries, exits, max_stacked, accumulate, [&](size_t i, SignalCleaner::Flags f) {
        out.entries[i] = f.entry;
        out.exits[i] = f.exit;
    });
    return out;
}

std::vector<SignalBar> cleaned_signal_bars(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                                           uint64_t max_stacked, bool accumulate) {
    require_same_length(entries, exits);
    std::vector<SignalBar> out;
    for_each_cleaned(entries, exits, max_stacked, accumulate,
                     [&](size_t i, SignalCleaner::Flags f) { out.push_back(SignalBar{i, f}); });
    return out;
}

BoolVec shift_signals(std::span<const uint8_t> flags) {
    BoolVec out(flags.size(), 0);
    for (size_t i = 1; i < flags.size(); ++i) out[i] = flags[i - 1] != 0 ? 1 : 0;
    return out;
}

}  // namespace tw
