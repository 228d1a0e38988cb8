#include "portfolio/result.hpp"

#include <cmath>

#include "core/text.hpp"

namespace tw {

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

std::string fmt_order(const OrderView& o) {
    std::string s = "Order(id=" + std::to_string(o.id) + ", " + o.side + " " + o.symbol + ", status=" + o.status;
    if (o.reject_reason) return s + ", rejected=" + *o.reject_reason + ")";
    return s + ", filled=" + fmt_plain(o.filled_qty) + ")";
}

}  // namespace tw
