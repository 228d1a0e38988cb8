// Python face of a PortfolioSession's market data: bars, ticks and depth snapshots attached and
// sealed into one schedule or pushed live, and the readers of the pending entry.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/classes.hpp"
#include "python/frame/classes.hpp"
#include "python/numpy_bridge.hpp"
#include "python/session_bindings.hpp"
#include "python/strategy_bindings.hpp"
#include "run/session.hpp"

namespace twpy {

namespace {

using tw::PortfolioSession;
using tw::PortfolioSessionState;

// The bar arrays that BarInputs carries, plus the index of the instrument they belong to.
struct SetBarsArgs : BarInputs {
    // The index that `add_instrument` returned for the instrument.
    uint64_t instrument = 0;
};
// `instrument` comes first, and the parameters `bar_params` supplies follow it.
const ArgTable<SetBarsArgs> kSetBars{"set_bars", req(&SetBarsArgs::instrument, "instrument"),
                                     bar_params<SetBarsArgs>()};
// Read in place where a copy is documented: the bars are built from the views at once.
tw::Status<> set_bars(PortfolioSession& session, const SetBarsArgs& a) {
    // `read_bars_as_copy` builds the bars from the argument views. A failure from `set_bars` is
    // returned as a Status rather than raised here.
    return tw::set_bars(session, a.instrument, read_bars_as_copy(a));
}

// Only `timestamps` and `ltp` are required. Every omitted or None column becomes zeros of the
// timestamps' length.
struct SetTicksArgs {
    uint64_t instrument = 0;
    I64Array timestamps;
    F64Array ltp;
    std::optional<F64Array> bid;
    std::optional<F64Array> ask;
    std::optional<F64Array> buy_qty_delta;
    std::optional<F64Array> sell_qty_delta;
    std::optional<F64Array> ltq;
    std::optional<F64Array> bid_qty;
    std::optional<F64Array> ask_qty;
    std::optional<F64Array> oi;
};
// The signature's order, with `oi` last. The assembly in `set_ticks` uses a different order.
const ArgTable<SetTicksArgs> kSetTicks{
    "set_ticks",
    req(&SetTicksArgs::instrument, "instrument"),
    req(&SetTicksArgs::timestamps, "timestamps"),
    req(&SetTicksArgs::ltp, "ltp"),
    opt(&SetTicksArgs::bid, "bid"),
    opt(&SetTicksArgs::ask, "ask"),
    opt(&SetTicksArgs::buy_qty_delta, "buy_qty_delta"),
    opt(&SetTicksArgs::sell_qty_delta, "sell_qty_delta"),
    opt(&SetTicksArgs::ltq, "ltq"),
    opt(&SetTicksArgs::bid_qty, "bid_qty"),
    opt(&SetTicksArgs::ask_qty, "ask_qty"),
    opt(&SetTicksArgs::oi, "oi"),
};
// One optional column: copied and length-checked in its turn, or zeros.
std::vector<double> tick_column(size_t n, std::optional<F64Array>& column) {
    // Stays empty when the column is None or omitted. `tick_column_or_zeros` then returns n zeros;
    // otherwise it checks the column's length against n. For example, with n = 3, a missing bid
    // becomes {0, 0, 0}, while a two-element bid fails and raises.
    std::optional<std::vector<double>> values;
    if (column) values = array_to_vec_f64(std::move(*column));
    return value_or_raise(tw::tick_column_or_zeros(n, std::move(values)));
}
// The columns in their assembly order (which is not the signature's: oi comes fifth).
tw::Status<> set_ticks(PortfolioSession& session, SetTicksArgs& a) {
    // Filled column by column. A length error raises before the session is touched.
    tw::TickColumns c;
    c.timestamps = array_to_vec_i64(std::move(a.timestamps));
    // Every other column is checked against this row count.
    const size_t n = c.timestamps.size();
    // `ltp` is always present, but it still passes through the same length check as the optional
    // columns.
    c.ltp = value_or_raise(tw::tick_column_or_zeros(n, array_to_vec_f64(std::move(a.ltp))));
    c.bid = tick_column(n, a.bid);
    c.ask = tick_column(n, a.ask);
    c.buy_qty_delta = tick_column(n, a.buy_qty_delta);
    c.sell_qty_delta = tick_column(n, a.sell_qty_delta);
    // Columns are checked in this order, so when several lengths are wrong, the first of them in
    // this sequence is the one that raises.
    c.oi = tick_column(n, a.oi);
    c.ltq = tick_column(n, a.ltq);
    c.bid_qty = tick_column(n, a.bid_qty);
    c.ask_qty = tick_column(n, a.ask_qty);
    // The assembled columns are moved into the session. A rejection there comes back as a Status.
    return tw::set_ticks(session, a.instrument, std::move(c));
}

// One row per timestamp in each matrix, with one column per book level.
struct SetDepthArgs {
    uint64_t instrument = 0;
    I64Array timestamps;
    tw::RowMajorMatrix bid_prices;
    tw::RowMajorMatrix bid_sizes;
    tw::RowMajorMatrix ask_prices;
    tw::RowMajorMatrix ask_sizes;
};
// All six parameters are required.
const ArgTable<SetDepthArgs> kSetDepth{
    "set_depth",
    req(&SetDepthArgs::instrument, "instrument"),
    req(&SetDepthArgs::timestamps, "timestamps"),
    req(&SetDepthArgs::bid_prices, "bid_prices"),
    req(&SetDepthArgs::bid_sizes, "bid_sizes"),
    req(&SetDepthArgs::ask_prices, "ask_prices"),
    req(&SetDepthArgs::ask_sizes, "ask_sizes"),
};
tw::Status<> set_depth(PortfolioSession& session, SetDepthArgs& a) {
    // Copied first, because `depth_snapshots` reads the timestamps alongside the four matrices.
    const std::vector<int64_t> timestamps = array_to_vec_i64(std::move(a.timestamps));
    // Any error from building the snapshots raises here, before the session sees any of them.
    std::vector<tw::DepthBook> snapshots =
        value_or_raise(tw::depth_snapshots(timestamps, a.bid_prices, a.bid_sizes, a.ask_prices, a.ask_sizes));
    return tw::set_depth(session, a.instrument, std::move(snapshots));
}

// A parameterless method, used for `seal`.
const ArgTable<NoArgs> kSeal{"seal"};
// Merges the attached streams into the schedule. The push methods also seal first, as their
// docstrings state.
tw::Status<> seal(PortfolioSession& session) { return tw::seal(session); }

// The bar's fields are the parameters after the instrument.
struct PushBarArgs : tw::OhlcvBar {
    // PushBarArgs derives from OhlcvBar, so the table binds the bar's fields directly, and `a`
    // itself is passed as the bar.
    uint64_t instrument = 0;
};
const ArgTable<PushBarArgs> kPushBar{
    "push_bar",
    req(&PushBarArgs::instrument, "instrument"),
    req(&PushBarArgs::timestamp, "timestamp"),
    req(&PushBarArgs::open, "open"),
    req(&PushBarArgs::high, "high"),
    req(&PushBarArgs::low, "low"),
    req(&PushBarArgs::close, "close"),
    req(&PushBarArgs::volume, "volume"),
};
// `a` binds to its OhlcvBar base, so the instrument field does not travel with the bar.
tw::Status<> push_bar(PortfolioSession& session, const PushBarArgs& a) { return tw::push_bar(session, a.instrument, a); }

// Omitted fields stay 0.0, the same value `set_ticks` gives a missing column.
struct PushTickArgs {
    uint64_t instrument = 0;
    int64_t timestamp = 0;
    double ltp = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    double buy_qty_delta = 0.0;
    double sell_qty_delta = 0.0;
    double ltq = 0.0;
    double bid_qty = 0.0;
    double ask_qty = 0.0;
    double oi = 0.0;
};
const ArgTable<PushTickArgs> kPushTick{
    "push_tick",
    req(&PushTickArgs::instrument, "instrument"),
    req(&PushTickArgs::timestamp, "timestamp"),
    req(&PushTickArgs::ltp, "ltp"),
    opt(&PushTickArgs::bid, "bid"),
    opt(&PushTickArgs::ask, "ask"),
    opt(&PushTickArgs::buy_qty_delta, "buy_qty_delta"),
    opt(&PushTickArgs::sell_qty_delta, "sell_qty_delta"),
    opt(&PushTickArgs::ltq, "ltq"),
    opt(&PushTickArgs::bid_qty, "bid_qty"),
    opt(&PushTickArgs::ask_qty, "ask_qty"),
    opt(&PushTickArgs::oi, "oi"),
};
// Returns the number of events appended. For example, ltp 100 with bid 99.5 and ask 100.5 gives 2,
// ltp 100 with bid 0 gives 1, and an all-zero row gives 0.
tw::Result<int> push_tick(PortfolioSession& session, const PushTickArgs& a) {
    return tw::push_tick(session, a.instrument, a.timestamp, a.ltp, a.bid, a.ask, a.buy_qty_delta, a.sell_qty_delta,
                         a.ltq, a.bid_qty, a.ask_qty, a.oi);
}

using PriceSizePairs = std::vector<std::pair<double, double>>;
// Each side is a list of (price, size) tuples as Python passes them.
struct PushDepthArgs {
    uint64_t instrument = 0;
    int64_t timestamp = 0;
    std::vector<std::tuple<double, double>> bids;
    std::vector<std::tuple<double, double>> asks;
};
// All four parameters are required. Either side may be an empty list.
const ArgTable<PushDepthArgs> kPushDepth{
    "push_depth",
    req(&PushDepthArgs::instrument, "instrument"),
    req(&PushDepthArgs::timestamp, "timestamp"),
    req(&PushDepthArgs::bids, "bids"),
    req(&PushDepthArgs::asks, "asks"),
};
// Keeps the caller's order and every level. Any filtering or truncation is left to
// `depth_snapshot`.
PriceSizePairs as_pairs(const std::vector<std::tuple<double, double>>& levels) {
    PriceSizePairs out;
    out.reserve(levels.size());
    for (const auto& [price, size] : levels) out.emplace_back(price, size);
    return out;
}
// The snapshot is built from both sides and the timestamp, then appended for the instrument.
tw::Status<> push_depth(PortfolioSession& session, const PushDepthArgs& a) {
    const tw::DepthBook snapshot = tw::depth_snapshot(as_pairs(a.bids), as_pairs(a.asks), a.timestamp);
    return tw::push_depth(session, a.instrument, snapshot);
}

// The readers never seal the session and never move the cursor.
const ArgTable<NoArgs> kRemaining{"remaining"};
// The cursor is clamped to the schedule size before subtracting, so the result never wraps. For
// example, a schedule of 10 with cursor 4 gives 6, and cursor 12 gives 0.
uint64_t remaining(const PortfolioSession& session) {
    // `live_state` is the finished check that `live_with` relies on.
    const PortfolioSessionState& s = live_state(session);
    return s.feed.schedule.size() - std::min<uint64_t>(s.cursor, s.feed.schedule.size());
}

using PendingBar = std::tuple<uint64_t, uint64_t, int64_t, double, double, double, double, double>;
const ArgTable<NoArgs> kCurrent{"current"};
// Returns only bar entries, so a pending trade, quote or book yields None just as an exhausted
// schedule does.
std::optional<PendingBar> current(const PortfolioSession& session) {
    // Null once every entry has been applied.
    const tw::ScheduleEntry* e = tw::pending_entry(live_state(session));
    if (!e || e->kind != tw::ScheduleKind::Bar) return std::nullopt;
    const tw::EventPayload& p = e->payload;
    // The payload slots 0 to 4 are open, high, low, close and volume, per the method's docstring.
    return PendingBar{e->instrument, e->local_idx, e->ts, p[0], p[1], p[2], p[3], p[4]};
}

using PendingEvent = std::tuple<const char*, uint64_t, uint64_t, int64_t, double, double, double, double, double>;
const ArgTable<NoArgs> kCurrentEvent{"current_event"};
// Always fills five value slots. Slots a kind does not use stay 0.0, because `shown` starts
// zeroed.
std::optional<PendingEvent> current_event(const PortfolioSession& session) {
    const PortfolioSessionState& s = live_state(session);
    const tw::ScheduleEntry* e = tw::pending_entry(s);
    if (!e) return std::nullopt;
    const tw::EventPayload& p = e->payload;
    // Value-initialised to zeros, so a Book entry whose snapshot lookup fails is shown as all
    // zeros.
    tw::EventPayload shown{};
    switch (e->kind) {
        case tw::ScheduleKind::Bar:
        case tw::ScheduleKind::Quote:
            // Bars and quotes are shown exactly as stored.
            shown = p;
            break;
        case tw::ScheduleKind::Trade:
            // Shows slots 0, 1 and 3 as price, size and oi, and skips slot 2.
            shown = {p[0], p[1], p[3], 0.0, 0.0};  // the flow is not shown
            break;
        case tw::ScheduleKind::Book:
            // A side without levels shows zeros: its slots are.
            if (const tw::DepthBook* b = s.feed.depth_at(tw::book_position(p)))
                shown = {b->bids[0].price, b->asks[0].price, b->bids[0].size, b->asks[0].size, 0.0};
            break;
    }
    // The kind word comes from `kScheduleKindWords`: "bar", "trade", "quote" or "book" per the
    // docstring.
    return PendingEvent{tw::word_of(tw::kScheduleKindWords, e->kind), e->instrument, e->local_idx, e->ts,
                        shown[0], shown[1], shown[2], shown[3], shown[4]};
}

using Levels = std::vector<std::pair<double, double>>;
const ArgTable<NoArgs> kCurrentDepth{"current_depth"};
// None unless the pending entry is a book whose snapshot can be found.
std::optional<std::pair<Levels, Levels>> current_depth(const PortfolioSession& session) {
    const PortfolioSessionState& s = live_state(session);
    const tw::ScheduleEntry* e = tw::pending_entry(s);
    if (!e || e->kind != tw::ScheduleKind::Book) return std::nullopt;
    const tw::DepthBook* b = s.feed.depth_at(tw::book_position(e->payload));
    if (!b) return std::nullopt;
    // Copies only the first `count` levels of a side, best first. A side with a count of 0 becomes
    // an empty list.
    const auto side = [](const auto& levels, uint8_t count) {
        Levels out;
        for (uint8_t k = 0; k < count; ++k) out.emplace_back(levels[k].price, levels[k].size);
        return out;
    };
    // Bids first, then asks.
    return std::pair<Levels, Levels>{side(b->bids, b->bid_count), side(b->asks, b->ask_count)};
}

}  // namespace

// These methods are spliced into the PortfolioSession method list right after `add_instrument`, in
// the order listed here.
std::vector<MethodDef> portfolio_feed_methods() {
    return {
        method<&set_bars, kSetBars>("Attach an instrument's bar arrays (ascending timestamps)."),
        method<&set_ticks, kSetTicks>(
            "Attach an instrument's tick arrays (ascending timestamps).\n"
            "\n"
            "A row with `ltp > 0` yields a trade print and a row with `bid > 0` and\n"
            "`ask > 0` a quote; the trade precedes the quote of the same row. Columns\n"
            "after `ltp` may be omitted or None (zeros)."),
        method<&set_depth, kSetDepth>(
            "Attach an instrument's depth snapshots.\n"
            "\n"
            "One row per timestamp, one column per level: bids descending and asks\n"
            "ascending, best level first. Levels beyond the book's capacity (five a\n"
            "side) are truncated; levels without a positive price are skipped."),
        method<&seal, kSeal>("Merge all streams into the deterministic schedule."),
        method<&push_bar, kPushBar>("Append one live bar to the schedule tail (seals first, idempotent)."),
        method<&push_tick, kPushTick>(
            "Append one live feed row to the schedule tail.\n"
            "\n"
            "Seals first, so batch data attached beforehand merges ahead of\n"
            "everything pushed. A row with `ltp > 0` yields a trade print and a row\n"
            "with `bid > 0` and `ask > 0` a quote; the trade precedes the quote.\n"
            "Returns how many events were appended (0, 1 or 2)."),
        method<&push_depth, kPushDepth>("Append one live depth snapshot to the schedule tail."),
        method<&remaining, kRemaining>("Events pushed or merged but not yet applied."),
        method<&current, kCurrent>(
            "The pending bar as\n"
            "`(instrument, local_idx, ts, open, high, low, close, volume)`.\n"
            "\n"
            "Serves bar sessions: None on a non-bar event (see `current_event`,\n"
            "which names the payload kind) and once the schedule is exhausted."),
        method<&current_event, kCurrentEvent>(
            "The pending event, tagged by kind:\n"
            "`(kind, instrument, local_idx, ts, a, b, c, d, e)` with\n"
            "\n"
            "- `\"bar\"`: open, high, low, close, volume\n"
            "- `\"trade\"`: price, size, oi, 0.0, 0.0\n"
            "- `\"quote\"`: bid, ask, bid_size, ask_size, 0.0 (a size is `nan` when\n"
            "  the feed carried none)\n"
            "- `\"book\"`: best bid, best ask, best bid size, best ask size, 0.0\n"
            "\n"
            "None once the schedule is exhausted."),
        method<&current_depth, kCurrentDepth>(
            "The pending book snapshot as `(bids, asks)`, each a list of\n"
            "`(price, size)` levels, best first; None when the pending event is\n"
            "not a book snapshot."),
    };
}

}  // namespace twpy
