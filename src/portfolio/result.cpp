/*
 * Turns run records into what the Python classes show: repr strings, engine events and position
 * snapshots. The fmt_ functions build fixed-layout text from record fields. to_engine_event copies
 * each event's kind and bar index, then fills only the fields that kind's case names. It moves
 * trades and texts out of the kernel event, so the caller must not read those events afterwards.
 * The snapshot functions copy ledger positions one at a time, in ledger order.
 */
#include "portfolio/result.hpp"

#include <cmath>
#include <utility>

#include "core/text.hpp"

namespace tw {

// std::isfinite is false for NaN and for both infinities, so an infinite profit factor and a NaN
// ratio both come back as none.
std::optional<double> finite_or_none(double x) {
    if (std::isfinite(x)) return x;
    return std::nullopt;
}

std::string fmt_backtest_result(const EngineResult& r) {
    return "BacktestResult(return=" + fmt_2dp(r.metrics.total_return_pct) +
           "%, trades=" + std::to_string(r.metrics.total_trades) +
           ", max_dd=" + fmt_2dp(r.metrics.max_drawdown_pct) + "%)";
}

std::string fmt_backtest_metrics(const MetricsRecord& m) {
    return "BacktestMetrics(return=" + fmt_2dp(m.total_return_pct) + "%, sharpe=" + fmt_2dp(m.sharpe_ratio) +
           ", max_dd=" + fmt_2dp(m.max_drawdown_pct) + "%, trades=" + std::to_string(m.total_trades) + ")";
}

std::string fmt_trade(const TradeRecord& t) {
    return "Trade(symbol=" + t.symbol + ", entry=" + fmt_2dp(t.entry_price) + ", exit=" + fmt_2dp(t.exit_price) +
           ", pnl=" + fmt_2dp(t.pnl) + ", return=" + fmt_2dp(t.return_pct) + "%)";
}

// A present reject reason takes the place of the filled quantity, so a rejected order ends in ",
// rejected=<reason>)" with no filled figure.
std::string fmt_order(const OrderView& o) {
    std::string s = "Order(id=" + std::to_string(o.id) + ", " + o.side + " " + o.symbol + ", status=" + o.status;
    if (o.reject_reason) return s + ", rejected=" + *o.reject_reason + ")";
    return s + ", filled=" + fmt_plain(o.filled_qty) + ")";
}

std::string fmt_portfolio_result(const PortfolioResult& r) {
    // The halt flag is written as lowercase true or false. halted_at is not part of the text.
    return "PortfolioResult(instruments=" + std::to_string(r.per_instrument.size()) +
           ", rejected_entries=" + std::to_string(r.rejected_entries) + ", halted=" + (r.halted ? "true" : "false") +
           ")";
}

std::string fmt_instrument_summary(const InstrumentSummary& s) {
    return "InstrumentSummary(symbol='" + s.symbol + "', trades=" + std::to_string(s.trades) + ", pnl=" + fmt_2dp(s.pnl) +
           ", rejected_entries=" + std::to_string(s.rejected_entries) + ")";
}

EngineEvent to_engine_event(KernelEvent&& e) {
    using K = KernelEventKind;
    EngineEvent v;
    v.kind = e.kind;
    v.idx = e.idx;
    // Each case sets only its own fields; every other optional in v stays absent.
    switch (e.kind) {
        case K::Entered:
            v.price = e.price;
            v.size = e.size;
            // An entry's direction is taken from the event's code field.
            v.direction = e.code;
            break;
        case K::Exited:
            // An exit event without a trade yields only kind and idx, because its price, size and
            // direction are read from the trade, not from the event.
            if (e.trade) {
                v.price = e.trade->exit_price;
                v.size = e.trade->size;
                v.direction = e.trade->direction;
                v.trade = std::move(e.trade);
            }
            break;
        case K::EntryRejected:
            // The reason becomes its word only when the event carries one; otherwise reject_reason
            // stays absent.
            if (const auto reason = e.reject_reason()) v.reject_reason = word_of(kRejectReasonWords, *reason);
            break;
        case K::OrderFilled:
            v.price = e.price;
            v.size = e.size;
            v.order_id = e.order_id;
            v.client_order_id = std::move(e.client_id);
            break;
        case K::OrderRejected:
            v.reject_reason = std::move(e.reason);
            v.order_id = e.order_id;
            v.client_order_id = std::move(e.client_id);
            break;
        case K::MarginCall:
            v.price = e.price;
            v.size = e.size;
            break;
        case K::AlgoCompleted:
            v.order_id = e.order_id;
            v.client_order_id = std::string();  // present and empty, unlike an absent client id
            break;
        case K::OrderAccepted:
        case K::OrderTriggered:
        case K::OrderCanceled:
        case K::OrderExpired:
        case K::AlgoStarted:
            v.order_id = e.order_id;
            v.client_order_id = std::move(e.client_id);
            break;
    }
    return v;
}

std::vector<EngineEvent> to_engine_event(std::vector<KernelEvent>&& events) {
    std::vector<EngineEvent> out;
    out.reserve(events.size());
    // Each event is moved from, which leaves the input's trades and strings in a moved-from state.
    // The reserve call keeps this to one allocation.
    for (KernelEvent& e : events) out.push_back(to_engine_event(std::move(e)));
    return out;
}

PositionSnapshot position_snapshot(const OpenPosition& p) {
    // This is positional initialisation, so the order here must match PositionSnapshot's field
    // order, or values land in the wrong fields.
    return PositionSnapshot{p.position_id, p.entry_idx,  p.entry_price,  p.size,
                            p.direction,   p.stop_price, p.target_price};
}

std::optional<PositionSnapshot> first_position_snapshot(const Ledger& ledger) {
    if (ledger.positions.empty()) return std::nullopt;
    return position_snapshot(ledger.positions.front());
}

std::vector<PositionSnapshot> position_snapshots(const Ledger& ledger) {
    std::vector<PositionSnapshot> out;
    out.reserve(ledger.positions.size());
    for (const OpenPosition& p : ledger.positions) out.push_back(position_snapshot(p));
    return out;
}

std::string fmt_engine_event(const EngineEvent& e) {
    return std::string("EngineEvent(kind=") + word_of(kKernelEventKindWords, e.kind) + ", idx=" + std::to_string(e.idx) +
           ")";
}

std::string fmt_position_snapshot(const PositionSnapshot& p) {
    return "PositionSnapshot(entry_idx=" + std::to_string(p.entry_idx) + ", entry_price=" + fmt_2dp(p.entry_price) +
           ", size=" + fmt_2dp(p.size) + ", direction=" + std::to_string(p.direction) + ")";
}

}  // namespace tw
