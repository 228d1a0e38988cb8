#include "signals/processor.hpp"

#include <cstring>
#include <string>

#include "core/result.hpp"

namespace tw {

namespace {

void require_same_length(size_t entries, size_t exits) {
    TW_REQUIRE(entries == exits, "Entry and exit arrays must have same length: entries " + std::to_string(entries) +
                                     ", exits " + std::to_string(exits));
}

}  // namespace

CleanedSignals clean_signals(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                             uint64_t max_stacked, bool accumulate) {
    require_same_length(entries.size(), exits.size());
    const size_t n = entries.size();
    CleanedSignals out;
    out.entries.assign(n, 0);
    out.exits.assign(n, 0);
    bool in_position = false;
    if (!accumulate) {
        for (size_t i = 0; i < n; ++i) {
            const bool e = entries[i] != 0;
            const bool x = exits[i] != 0;
            if (!in_position) {
                if (e) {
                    out.entries[i] = 1;
                    in_position = true;
                }
            } else if (x && !e) {
                out.exits[i] = 1;
                in_position = false;
            }
        }
        return out;
    }
    uint64_t stacked = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool e = entries[i] != 0;
        const bool x = exits[i] != 0;
        if (!in_position) {
            if (e) {
                out.entries[i] = 1;
                stacked = 1;
                in_position = true;
            }
        } else if (x && !e) {
            out.exits[i] = 1;
            stacked -= 1;
            in_position = stacked > 0;
        } else if (e && stacked < max_stacked) {
            out.entries[i] = 1;
            stacked += 1;
        }
    }
    return out;
}

size_t next_set_flag(std::span<const uint8_t> flags, size_t from) {
    const uint8_t* p = flags.data();
    const size_t n = flags.size();
    size_t i = from;
    // A cache line a step while it is all unset, then byte by byte.
    auto word = [p](size_t at) {
        uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        return w;
    };
    while (i + 64 <= n) {
        const uint64_t any = (word(i) | word(i + 8)) | (word(i + 16) | word(i + 24)) | (word(i + 32) | word(i + 40)) |
                             (word(i + 48) | word(i + 56));
        if (any != 0) break;
        i += 64;
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}

SignalBars clean_signal_bars(std::span<const uint8_t> entries, std::span<const uint8_t> exits) {
    require_same_length(entries.size(), exits.size());
    const size_t n = entries.size();
    SignalBars out;
    size_t i = 0;
    while ((i = next_set_flag(entries, i)) < n) {
        out.entries.push_back(i);
        // In position: the first later exit flag without an entry flag on its bar closes.
        size_t j = i + 1;
        while ((j = next_set_flag(exits, j)) < n && entries[j] != 0) ++j;
        if (j == n) break;
        out.exits.push_back(j);
        i = j + 1;
    }
    return out;
}

BoolVec shift_signals(std::span<const uint8_t> flags) {
    BoolVec out(flags.size(), 0);
    for (size_t i = 1; i < flags.size(); ++i) out[i] = flags[i - 1] != 0 ? 1 : 0;
    return out;
}

}  // namespace tw
