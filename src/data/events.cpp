/*
 * Turns absent tick columns into zeros, refusing given ones of another length, and converts tick
 * rows into trade and quote feed events in row order.
 */
#include "data/events.hpp"

#include <utility>

namespace tw {

Result<std::vector<double>> tick_column_or_zeros(size_t n, std::optional<std::vector<double>> column) {
    if (!column) return std::vector<double>(n, 0.0);
    if (column->size() != n) return user_error("all tick arrays must share one length");
    return std::move(*column);
}

std::vector<FeedEvent> ticks_to_feed_events(const TickColumns& c, uint32_t instrument, uint32_t trade_stream,
                                            uint32_t quote_stream) {
    const size_t n = c.size();
    std::vector<FeedEvent> out;
    // Each row yields at most a trade and a quote, so reserving 2n never reallocates.
    out.reserve(2 * n);
    for (size_t j = 0; j < n; ++j) {
        if (auto t = tick_trade_event(c, j, instrument, trade_stream)) out.push_back(*t);
        if (auto q = tick_quote_event(c, j, instrument, quote_stream)) out.push_back(*q);
    }
    return out;
}

}  // namespace tw
