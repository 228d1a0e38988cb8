// Tick rows as market events: the trade and the quote one tick row carries, the ten tick columns
// of one instrument, and the feed events a portfolio session merges into its schedule.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/result.hpp"

namespace tw {

// The trade of one tick row: the print's price, its size and its signed flow (buy-initiated
// minus sell-initiated quantity).
struct TickTrade {
    double price = 0.0;
    double size = 0.0;
    double flow = 0.0;

    bool operator==(const TickTrade&) const = default;
};

// Whether a tick's last traded price records a trade: only a price above 0 does (zero, negative
// and NaN prices mean no print). The one rule for bars, sessions and the tick runner.
inline bool prints(double price) { return price > 0.0; }

// A row carries a trade only when its last traded price prints. The size is the last traded
// quantity when that is > 0, otherwise |buy_qty_delta| + |sell_qty_delta|; the flow is
// |buy_qty_delta| - |sell_qty_delta| (the deltas' signs are ignored). Inline: array drivers run it
// once per row.
inline std::optional<TickTrade> tick_row_trade(double ltp, double ltq, double buy_qty_delta,
                                               double sell_qty_delta) {
    if (!prints(ltp)) return std::nullopt;
    const double buy = std::fabs(buy_qty_delta);
    const double sell = std::fabs(sell_qty_delta);
    return TickTrade{ltp, ltq > 0.0 ? ltq : buy + sell, buy - sell};
}

// The best bid and ask of one tick row; a size is NaN when the row carried none.
struct TickQuote {
    double bid = 0.0;
    double ask = 0.0;
    double bid_size = 0.0;
    double ask_size = 0.0;
};

// A row carries a quote only when both its bid and its ask are > 0 (NaN fails). A size is the
// row's quantity at that price when > 0, else NaN.
inline std::optional<TickQuote> tick_row_quote(double bid, double ask, double bid_qty, double ask_qty) {
    if (!(bid > 0.0 && ask > 0.0)) return std::nullopt;
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    return TickQuote{bid, ask, bid_qty > 0.0 ? bid_qty : kNone, ask_qty > 0.0 ? ask_qty : kNone};
}

// The tick data of one instrument: ten columns of one length, one row per tick. timestamps and
// ltp are always given; an absent column is all zeros.
struct TickColumns {
    std::vector<int64_t> timestamps;
    std::vector<double> ltp;
    std::vector<double> bid;
    std::vector<double> ask;
    std::vector<double> buy_qty_delta;
    std::vector<double> sell_qty_delta;
    std::vector<double> oi;
    std::vector<double> ltq;
    std::vector<double> bid_qty;
    std::vector<double> ask_qty;

    size_t size() const { return timestamps.size(); }
};

// A copied tick column of `n` values, or n zeros when the column was not given; refused with
// "all tick arrays must share one length" when a given column has another length.
Result<std::vector<double>> tick_column_or_zeros(size_t n, std::optional<std::vector<double>> column);

// Kind of a feed event. Merge priority is another order (see `feed_kind_priority`).
enum class FeedKind : uint8_t { Bar = 0, Quote = 1, Trade = 2, Book = 3 };

// At one timestamp a print comes before the quote that followed it, quotes before book
// snapshots, and bars last: trade 0, quote 1, book 2, bar 3.
inline uint8_t feed_kind_priority(FeedKind k) {
    constexpr uint8_t kPriority[] = {3, 1, 0, 2};
    return kPriority[static_cast<uint8_t>(k)];
}

// Five payload slots, by kind:
//   bar    open, high, low, close, volume
//   trade  price, size, flow, oi
//   quote  bid, ask, bid_size, ask_size
//   book   the snapshot's position in the session depth store
// Slots a kind does not list hold 0.0 and are never read.
using EventPayload = std::array<double, 5>;

inline EventPayload trade_payload(const TickTrade& t, double oi) { return {t.price, t.size, t.flow, oi, 0.0}; }
inline EventPayload quote_payload(const TickQuote& q) { return {q.bid, q.ask, q.bid_size, q.ask_size, 0.0}; }
// A depth-store position held as a double: exact for every position a store can reach.
inline EventPayload book_payload(uint64_t position) { return {static_cast<double>(position), 0.0, 0.0, 0.0, 0.0}; }
inline uint64_t book_position(const EventPayload& p) { return static_cast<uint64_t>(p[0]); }

// One event of one stream of the merge.
struct FeedEvent {
    FeedKind kind = FeedKind::Bar;
    int64_t ts = 0;
    EventPayload payload{};
    uint32_t instrument = 0;
    uint32_t stream = 0;
};

// The trade event and the quote event of row j of the columns, none when the row carries no such
// event. Inline: the schedule's merge reads tick streams row by row through them.
inline std::optional<FeedEvent> tick_trade_event(const TickColumns& c, size_t j, uint32_t instrument,
                                                 uint32_t stream) {
    const auto t = tick_row_trade(c.ltp[j], c.ltq[j], c.buy_qty_delta[j], c.sell_qty_delta[j]);
    if (!t) return std::nullopt;
    return FeedEvent{FeedKind::Trade, c.timestamps[j], trade_payload(*t, c.oi[j]), instrument, stream};
}
inline std::optional<FeedEvent> tick_quote_event(const TickColumns& c, size_t j, uint32_t instrument,
                                                 uint32_t stream) {
    const auto q = tick_row_quote(c.bid[j], c.ask[j], c.bid_qty[j], c.ask_qty[j]);
    if (!q) return std::nullopt;
    return FeedEvent{FeedKind::Quote, c.timestamps[j], quote_payload(*q), instrument, stream};
}

// The events of every row in row order: a row's trade (stream `trade_stream`) ahead of its quote
// (stream `quote_stream`). The caller has checked that the ten columns share one length.
std::vector<FeedEvent> ticks_to_feed_events(const TickColumns& columns, uint32_t instrument, uint32_t trade_stream,
                                            uint32_t quote_stream);

}  // namespace tw
