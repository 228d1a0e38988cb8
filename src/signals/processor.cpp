#include "signals/processor.hpp"

#include <string>

#include "core/result.hpp"

namespace tw {

CleanedSignals clean_signals(std::span<const uint8_t> entries, std::span<const uint8_t> exits,
                             uint64_t max_stacked, bool accumulate) {
    TW_REQUIRE(entries.size() == exits.size(),
               "Entry and exit arrays must have same length: entries " + std::to_string(entries.size()) +
                   ", exits " + std::to_string(exits.size()));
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

BoolVec shift_signals(std::span<const uint8_t> flags) {
    BoolVec out(flags.size(), 0);
    for (size_t i = 1; i < flags.size(); ++i) out[i] = flags[i - 1] != 0 ? 1 : 0;
    return out;
}

}  // namespace tw
