// Depth book: the last displayed levels of one instrument, up to five a side, best first.
// The trading sessions fill it; the queue-position fill model reads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tw {

struct BookLevel {
    double price = 0.0;
    double size = 0.0;
    bool operator==(const BookLevel&) const = default;
};

struct DepthBook {
    static constexpr uint8_t kMaxLevels = 5;

    std::array<BookLevel, kMaxLevels> bids{};  // best (highest) first
    std::array<BookLevel, kMaxLevels> asks{};  // best (lowest) first
    int64_t ts = 0;
    uint8_t bid_count = 0;  // 0..5; slots beyond the count are zero
    uint8_t ask_count = 0;

    // Best level of a side, none when the side is empty.
    std::optional<BookLevel> best_bid() const;
    std::optional<BookLevel> best_ask() const;
    // Displayed size at exactly `price` on one side (bids when `bid_side`), none when no level
    // has that price.
    std::optional<double> size_at(bool bid_side, double price) const;

    // Keeps the first five levels of each list (extra levels are dropped); empty slots are zero.
    template <class It>
    static DepthBook from_levels(It bids_begin, It bids_end, It asks_begin, It asks_end, int64_t ts) {
        DepthBook b;
        b.ts = ts;
        for (It it = bids_begin; it != bids_end && b.bid_count < kMaxLevels; ++it) b.bids[b.bid_count++] = *it;
        for (It it = asks_begin; it != asks_end && b.ask_count < kMaxLevels; ++it) b.asks[b.ask_count++] = *it;
        return b;
    }

    bool operator==(const DepthBook&) const = default;
};

}  // namespace tw
