/*
 * Answers queries on a depth book: each side's best level, taken from slot 0, or the displayed
 * size at an exactly matching price.
 */
#include "data/book.hpp"

#include <algorithm>

namespace tw {

std::optional<BookLevel> DepthBook::best_bid() const {
    if (bid_count == 0) return std::nullopt;
    return bids[0];
}

std::optional<BookLevel> DepthBook::best_ask() const {
    if (ask_count == 0) return std::nullopt;
    return asks[0];
}

std::optional<double> DepthBook::size_at(bool bid_side, double price) const {
    const auto& levels = bid_side ? bids : asks;
    // Clamped to the array size so a count above five never indexes past the levels.
    const uint8_t n = std::min<uint8_t>(bid_side ? bid_count : ask_count, kMaxLevels);
    for (uint8_t i = 0; i < n; ++i) {
        if (levels[i].price == price) return levels[i].size;
    }
    return std::nullopt;
}

}  // namespace tw
