// The session recorder: order views from a step's events, curves taken over, and the result.
#include "run/session_core.hpp"

#include <utility>

#include "portfolio/orders.hpp"

namespace tw {

// Only the three curves get room here; timestamps_ grows on its own as record(equity, ts) appends
// to it.
void SessionRecorder::reserve(size_t samples) {
    equity_.reserve(samples);
    drawdown_.reserve(samples);
    returns_.reserve(samples);
}

// Returns the order's existing view, or builds one from the order record with its fill fields
// cleared, so the totals start at zero and grow only from the fill events folded here.
OrderView& SessionRecorder::order_view_slot(const EngineState& engine, const OrderRecord& order) {
    auto it = order_views_.find(order.order_id);
    if (it != order_views_.end()) return it->second;
    OrderView v = order_view(order, engine.ledger.symbol);
    v.filled_qty = 0.0;
    v.avg_fill_price.reset();
    v.last_fill_idx.reset();
    v.fill_slices = 0;
    return order_views_.emplace(order.order_id, std::move(v)).first->second;
}

void SessionRecorder::fold_events(const EngineState& engine, uint64_t idx, std::vector<KernelEvent>& events,
                                  EventsAfter after) {
    // The events are taken by non-const reference because keep_trade moves each trade out when
    // `after` is Dropped.
    for (KernelEvent& e : events) {
        switch (e.kind) {
            case KernelEventKind::Exited:
                if (e.trade) keep_trade(*e.trade, after);
                break;
            case KernelEventKind::OrderFilled: {
                const OrderRecord* order = engine.find_order(e.order_id);
                if (!order) break;
                OrderView& v = order_view_slot(engine, *order);
                // Running average price. Example: 10 filled at 100, then 5 at 103, gives filled 15
                // and average (100·10 + 103·5) / 15 = 101.
                const double filled = v.filled_qty + e.size;
                const double prev_avg = v.avg_fill_price.value_or(0.0);
                if (filled > 0.0) {
                    v.avg_fill_price = (prev_avg * v.filled_qty + e.price * e.size) / filled;
                } else {
                    // A total that is not above zero, such as a first fill of size 0, leaves no
                    // average.
                    v.avg_fill_price.reset();
                }
                v.filled_qty = filled;
                // The step index passed in is recorded, not an index carried by the event.
                v.last_fill_idx = idx;
                v.fill_slices += 1;
                break;
            }
            case KernelEventKind::OrderRejected: {
                const OrderRecord* order = engine.find_order(e.order_id);
                if (!order) break;
                // A rejection also creates the view when none exists, so the reason reaches
                // order_list even if the order never filled.
                order_view_slot(engine, *order).reject_reason = e.reason;
                break;
            }
            default:
                break;
        }
    }
}

std::vector<OrderView> SessionRecorder::order_list(const EngineState& engine) {
    std::vector<OrderView> orders;
    orders.reserve(engine.orders.size());
    for (const OrderRecord& o : engine.orders) {
        auto it = order_views_.find(o.order_id);
        if (it != order_views_.end()) {
            OrderView v = std::move(it->second);
            // The view was made at the order's first fill or rejection, so its status is refreshed
            // from the record.
            v.status = word_of(kOrderStatusWords, o.status);
            orders.push_back(std::move(v));
        } else {
            // Orders that neither filled nor were refused get a fresh view straight from the
            // record.
            orders.push_back(order_view(o, engine.ledger.symbol));
        }
    }
    return orders;
}

void SessionRecorder::take_curves(std::vector<double>&& equity, std::vector<double>&& drawdown,
                                  std::vector<double>&& returns, const EquityTracker& tracker) {
    equity_ = std::move(equity);
    drawdown_ = std::move(drawdown);
    returns_ = std::move(returns);
    // The loop's tracker is copied in, so tracker() afterwards reports that loop's peak and halt.
    tracker_ = tracker;
}

EngineResult SessionRecorder::finish(const RunConfig& config, std::span<const int64_t> timestamps,
                                     std::vector<OrderView>&& orders, std::optional<CurvePass> first_pass) && {
    EngineResult r;
    // The metrics are computed before the curves and trades are moved into the result, because
    // they read them; a first pass, when given, goes to the overload that takes it.
    if (first_pass) {
        r.metrics = compute_backtest_metrics(std::move(*first_pass), equity_, drawdown_, returns_, trades_, timestamps,
                                             config);
    } else {
        r.metrics = compute_backtest_metrics(equity_, drawdown_, returns_, trades_, timestamps, config);
    }
    r.equity_curve = std::move(equity_);
    r.drawdown_curve = std::move(drawdown_);
    r.trades = std::move(trades_);
    r.returns = std::move(returns_);
    r.orders = std::move(orders);
    return r;
}

}  // namespace tw
