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
    out.reserve(2 * n);
    for (size_t j = 0; j < n; ++j) {
        const int64_t ts = c.timestamps[j];
        if (const auto t = tick_row_trade(c.ltp[j], c.ltq[j], c.buy_qty_delta[j], c.sell_qty_delta[j]))
            out.push_back(FeedEvent{FeedKind::Trade, ts, trade_payload(*t, c.oi[j]), instrument, trade_stream});
        if (const auto q = tick_row_quote(c.bid[j], c.ask[j], c.bid_qty[j], c.ask_qty[j]))
            out.push_back(FeedEvent{FeedKind::Quote, ts, quote_payload(*q), instrument, quote_stream});
    }
    return out;
}

}  // namespace tw
