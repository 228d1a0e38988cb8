#include "signals/processor.hpp"

#include <bit>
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

// Calls act(bar, flags) for every bar whose cleaned flags are not both unset, in order. Only
// bars with a raw flag can change anything: eight bars are read at once and the walk jumps from
// one flagged bar of them to the next.
template <class Act>
void for_each_cleaned(std::span<const uint8_t> entries, std::span<const uint8_t> exits, uint64_t max_stacked,
                      bool accumulate, Act&& act) {
    const size_t n = entries.size();
    SignalCleaner cleaner(max_stacked, accumulate);
    auto step = [&](size_t i) {
        const SignalCleaner::Flags f = cleaner.step(entries[i] != 0, exits[i] != 0);
        if (f.entry || f.exit) act(i, f);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t e, x;
        std::memcpy(&e, entries.data() + i, 8);
        std::memcpy(&x, exits.data() + i, 8);
        uint64_t flagged = e | x;
        if constexpr (std::endian::native != std::endian::little) {
            if (flagged != 0) {
                for (size_t k = 0; k < 8; ++k) step(i + k);
            }
            continue;
        }
        while (flagged != 0) {
            // The lowest set bit names the first flagged byte left (the load is little-endian).
            const unsigned k = static_cast<unsigned>(std::countr_zero(flagged)) / 8;
            step(i + k);
            flagged = k == 7 ? 0 : flagged & ~((uint64_t{1} << (8 * (k + 1))) - 1);  // the bytes after it
        }
    }
    for (; i < n; ++i) step(i);
}

}  // namespace

// Bar by bar, with nothing skipped: the plain form the runners' sparse walk is tested against.
CleanedSignals clean_signals(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                             uint64_t max_stacked, bool accumulate) {
    require_same_length(entries, exits);
    CleanedSignals out;
    out.entries.assign(entries.size(), 0);
    out.exits.assign(entries.size(), 0);
    SignalCleaner cleaner(max_stacked, accumulate);
    for (size_t i = 0; i < entries.size(); ++i) {
        const SignalCleaner::Flags f = cleaner.step(entries[i] != 0, exits[i] != 0);
        out.entries[i] = f.entry;
        out.exits[i] = f.exit;
    }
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

}  // namespace tw
