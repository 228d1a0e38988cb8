// Tick rows as market events: the trade carried by one tick row.
#pragma once

#include <cmath>
#include <optional>

namespace tw {

// The trade of one tick row: the print's price, its size and its signed flow (buy-initiated
// minus sell-initiated quantity).
struct TickTrade {
    double price = 0.0;
    double size = 0.0;
    double flow = 0.0;

    bool operator==(const TickTrade&) const = default;
};

// A row carries a trade only when its last traded price is > 0 (zero, negative and NaN prices
// mean no print). The size is the last traded quantity when that is > 0, otherwise
// |buy_qty_delta| + |sell_qty_delta|; the flow is |buy_qty_delta| - |sell_qty_delta| (the
// deltas' signs are ignored). Inline: array drivers run it once per row.
inline std::optional<TickTrade> tick_row_trade(double ltp, double ltq, double buy_qty_delta,
                                               double sell_qty_delta) {
    if (!(ltp > 0.0)) return std::nullopt;
    const double buy = std::fabs(buy_qty_delta);
    const double sell = std::fabs(sell_qty_delta);
    return TickTrade{ltp, ltq > 0.0 ? ltq : buy + sell, buy - sell};
}

}  // namespace tw
