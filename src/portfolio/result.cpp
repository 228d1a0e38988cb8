#include "portfolio/result.hpp"

#include <cmath>
#include <utility>

#include "core/text.hpp"

namespace tw {

namespace {

// The ratios that divide by a quantity that may be zero come out infinite or NaN; Python
// shows those as None rather than as a misleading float.
std::optional<double> finite_or_none(double x) {
    if (std::isfinite(x)) return x;
    return std::nullopt;
}

}  // namespace

BacktestMetrics metrics_to_python(const MetricsRecord& m) {
    BacktestMetrics p;
    p.total_return_pct = m.total_return_pct;
    p.sharpe_ratio = m.sharpe_ratio;
    p.sortino_ratio = finite_or_none(m.sortino_ratio);
    p.calmar_ratio = finite_or_none(m.calmar_ratio);
    p.omega_ratio = finite_or_none(m.omega_ratio);
    p.max_drawdown_pct = m.max_drawdown_pct;
    p.max_drawdown_duration = m.max_drawdown_duration;
    p.max_drawdown_duration_secs = m.max_drawdown_duration_secs;
    p.ulcer_index = m.ulcer_index;
    p.time_under_water_pct = m.time_under_water_pct;
    p.win_rate_pct = m.win_rate_pct;
    p.profit_factor = finite_or_none(m.profit_factor);
    p.expectancy = m.expectancy;
    p.sqn = m.sqn;
    p.total_trades = m.total_trades;
    p.total_closed_trades = m.total_closed_trades;
    p.total_open_trades = m.total_open_trades;
    p.open_trade_pnl = m.open_trade_pnl;
    p.winning_trades = m.winning_trades;
    p.losing_trades = m.losing_trades;
    p.start_value = m.start_value;
    p.end_value = m.end_value;
    p.total_fees_paid = m.total_fees_paid;
    p.best_trade_pct = m.best_trade_pct;
    p.worst_trade_pct = m.worst_trade_pct;
    p.avg_trade_return_pct = m.avg_trade_return_pct;
    p.avg_win_pct = m.avg_win_pct;
    p.avg_loss_pct = m.avg_loss_pct;
    p.avg_winning_duration = m.avg_winning_duration;
    p.avg_losing_duration = m.avg_losing_duration;
    p.max_consecutive_wins = m.max_consecutive_wins;
    p.max_consecutive_losses = m.max_consecutive_losses;
    p.avg_holding_period = m.avg_holding_period;
    p.avg_holding_period_secs = m.avg_holding_period_secs;
    p.exposure_pct = m.exposure_pct;
    p.payoff_ratio = finite_or_none(m.payoff_ratio);
    p.recovery_factor = finite_or_none(m.recovery_factor);
    p.total_turnover = m.total_turnover;
    p.return_skew = m.return_skew;
    p.return_kurtosis = m.return_kurtosis;
    p.tail_ratio = m.tail_ratio;
    p.cost_to_gross_profit_pct = m.cost_to_gross_profit_pct;
    p.breakeven_cost_multiple = m.breakeven_cost_multiple;
    p.return_consistency_pct = m.return_consistency_pct;
    p.avg_drawdown_pct = m.avg_drawdown_pct;
    p.mae_mfe_coverage_pct = m.mae_mfe_coverage_pct;
    p.avg_mae_pnl = m.avg_mae_pnl;
    p.mfe_capture_ratio = m.mfe_capture_ratio;
    return p;
}

Trade trade_to_python(TradeRecord&& t) {
    Trade p;
    p.id = t.id;
    p.symbol = std::move(t.symbol);
    p.entry_idx = t.entry_idx;
    p.exit_idx = t.exit_idx;
    p.entry_price = t.entry_price;
    p.exit_price = t.exit_price;
    p.size = t.size;
    p.direction = static_cast<int32_t>(t.direction);
    p.pnl = t.pnl;
    p.return_pct = t.return_pct;
    p.entry_time = t.entry_time;
    p.exit_time = t.exit_time;
    p.fees = t.fees;
    p.entry_fees = t.entry_fees;
    p.exit_fees = t.exit_fees;
    if (t.fee_breakdown) p.fee_breakdown = cost_breakdown_to_map(*t.fee_breakdown);
    p.exit_reason = fmt_exit_reason(t.exit_reason);
    p.mae_price = t.mae_price;
    p.mfe_price = t.mfe_price;
    p.mae_pnl = t.mae_pnl;
    p.mfe_pnl = t.mfe_pnl;
    return p;
}

Order order_to_python(OrderView&& o) {
    Order p;
    p.id = o.id;
    p.client_id = std::move(o.client_id);
    p.symbol = std::move(o.symbol);
    p.side = std::move(o.side);
    p.kind = std::move(o.kind);
    p.tif = std::move(o.tif);
    p.status = std::move(o.status);
    p.submitted_idx = o.submitted_idx;
    p.submitted_ts = o.submitted_ts;
    p.requested_qty = o.requested_qty;
    p.filled_qty = o.filled_qty;
    p.avg_fill_price = o.avg_fill_price;
    p.last_fill_idx = o.last_fill_idx;
    p.fill_slices = o.fill_slices;
    p.limit_price = o.limit_price;
    p.trigger_price = o.trigger_price;
    p.reject_reason = std::move(o.reject_reason);
    p.parent_id = o.parent_id;
    p.oco_group = o.oco_group;
    return p;
}

BacktestResult result_to_python(EngineResult&& r) {
    BacktestResult p;
    p.trades.reserve(r.trades.size());
    for (TradeRecord& t : r.trades) p.trades.push_back(trade_to_python(std::move(t)));
    p.orders.reserve(r.orders.size());
    for (OrderView& o : r.orders) p.orders.push_back(order_to_python(std::move(o)));
    p.metrics = metrics_to_python(r.metrics);
    p.equity_curve = std::move(r.equity_curve);
    p.drawdown_curve = std::move(r.drawdown_curve);
    p.returns = std::move(r.returns);
    return p;
}

Trade clone_trade(const Trade& t) { return t; }

std::vector<Order> clone_order_list(const std::vector<Order>& orders) { return orders; }

std::string fmt_backtest_result(const BacktestResult& r) {
    return "BacktestResult(return=" + fmt_2dp(r.metrics.total_return_pct) +
           "%, trades=" + std::to_string(r.metrics.total_trades) +
           ", max_dd=" + fmt_2dp(r.metrics.max_drawdown_pct) + "%)";
}

std::string fmt_backtest_metrics(const BacktestMetrics& m) {
    return "BacktestMetrics(return=" + fmt_2dp(m.total_return_pct) + "%, sharpe=" + fmt_2dp(m.sharpe_ratio) +
           ", max_dd=" + fmt_2dp(m.max_drawdown_pct) + "%, trades=" + std::to_string(m.total_trades) + ")";
}

std::string fmt_trade(const Trade& t) {
    return "Trade(symbol=" + t.symbol + ", entry=" + fmt_2dp(t.entry_price) + ", exit=" + fmt_2dp(t.exit_price) +
           ", pnl=" + fmt_2dp(t.pnl) + ", return=" + fmt_2dp(t.return_pct) + "%)";
}

std::string fmt_order(const Order& o) {
    std::string s = "Order(id=" + std::to_string(o.id) + ", " + o.side + " " + o.symbol + ", status=" + o.status;
    if (o.reject_reason) return s + ", rejected=" + *o.reject_reason + ")";
    return s + ", filled=" + fmt_plain(o.filled_qty) + ")";
}

}  // namespace tw
