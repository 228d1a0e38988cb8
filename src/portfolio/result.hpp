// The result of one run, in engine form (`EngineResult`, what every runner and session produces)
// and in the form the Python classes hold (`BacktestResult`, `BacktestMetrics`, `Trade`,
// `Order`). The conversion between the two is one-way and moves series and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fees.hpp"
#include "core/types.hpp"
#include "portfolio/metrics.hpp"

namespace tw {

// What a run or a session hands back. Owned values, moved into the conversion.
struct EngineResult {
    MetricsRecord metrics;
    std::vector<double> equity_curve;    // account value per bar
    std::vector<double> drawdown_curve;  // percent below the running peak, per bar
    std::vector<TradeRecord> trades;     // in closing order
    std::vector<double> returns;         // per-bar fractional returns
    std::vector<OrderView> orders;       // submission order; empty without typed orders
};

// ---------------------------------------------------------------------------------------------
// The values behind the Python classes.

// The metrics record as Python sees it: the six ratios that may come out non-finite are
// optional here, absent unless finite.
struct BacktestMetrics {
    double total_return_pct = 0.0;
    double sharpe_ratio = 0.0;
    std::optional<double> sortino_ratio;
    std::optional<double> calmar_ratio;
    std::optional<double> omega_ratio;
    double max_drawdown_pct = 0.0;
    uint64_t max_drawdown_duration = 0;
    std::optional<double> max_drawdown_duration_secs;
    double ulcer_index = 0.0;
    double time_under_water_pct = 0.0;
    double win_rate_pct = 0.0;
    std::optional<double> profit_factor;
    double expectancy = 0.0;
    double sqn = 0.0;
    uint64_t total_trades = 0;
    uint64_t total_closed_trades = 0;
    uint64_t total_open_trades = 0;
    double open_trade_pnl = 0.0;
    uint64_t winning_trades = 0;
    uint64_t losing_trades = 0;
    double start_value = 0.0;
    double end_value = 0.0;
    double total_fees_paid = 0.0;
    double best_trade_pct = 0.0;
    double worst_trade_pct = 0.0;
    double avg_trade_return_pct = 0.0;
    std::optional<double> avg_win_pct;
    std::optional<double> avg_loss_pct;
    std::optional<double> avg_winning_duration;
    std::optional<double> avg_losing_duration;
    uint64_t max_consecutive_wins = 0;
    uint64_t max_consecutive_losses = 0;
    double avg_holding_period = 0.0;
    std::optional<double> avg_holding_period_secs;
    double exposure_pct = 0.0;
    std::optional<double> payoff_ratio;
    std::optional<double> recovery_factor;
    double total_turnover = 0.0;
    std::optional<double> return_skew;
    std::optional<double> return_kurtosis;
    std::optional<double> tail_ratio;
    std::optional<double> cost_to_gross_profit_pct;
    std::optional<double> breakeven_cost_multiple;
    std::optional<double> return_consistency_pct;
    std::optional<double> avg_drawdown_pct;
    std::optional<double> mae_mfe_coverage_pct;
    std::optional<double> avg_mae_pnl;
    std::optional<double> mfe_capture_ratio;
};

// A closed round trip as Python sees it.
struct Trade {
    uint64_t id = 0;
    std::string symbol;
    uint64_t entry_idx = 0;
    uint64_t exit_idx = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    double size = 0.0;
    int32_t direction = 1;
    double pnl = 0.0;
    double return_pct = 0.0;
    int64_t entry_time = 0;
    int64_t exit_time = 0;
    double fees = 0.0;
    double entry_fees = 0.0;
    double exit_fees = 0.0;
    std::optional<CostMap> fee_breakdown;  // the six parts and "total", Indian schedule only
    std::string exit_reason;               // "Signal", "StopLoss", ..., "Squareoff"
    std::optional<double> mae_price;
    std::optional<double> mfe_price;
    std::optional<double> mae_pnl;
    std::optional<double> mfe_pnl;
};

// The final public record of an order; every field equals the `OrderView` field of that name.
struct Order {
    uint64_t id = 0;
    std::string client_id;
    std::string symbol;
    std::string side;
    std::string kind;
    std::string tif;
    std::string status;
    uint64_t submitted_idx = 0;
    int64_t submitted_ts = 0;
    std::optional<double> requested_qty;
    double filled_qty = 0.0;
    std::optional<double> avg_fill_price;
    std::optional<uint64_t> last_fill_idx;
    uint32_t fill_slices = 0;
    std::optional<double> limit_price;
    std::optional<double> trigger_price;
    std::optional<std::string> reject_reason;
    std::optional<uint64_t> parent_id;
    std::optional<uint64_t> oco_group;
};

struct BacktestResult {
    BacktestMetrics metrics;
    std::vector<double> equity_curve;
    std::vector<double> drawdown_curve;
    std::vector<Trade> trades;
    std::vector<double> returns;
    std::vector<Order> orders;
};

// ---------------------------------------------------------------------------------------------
// Conversions. None of them fails.

BacktestResult result_to_python(EngineResult&& result);
Trade trade_to_python(TradeRecord&& trade);
Order order_to_python(OrderView&& order);
BacktestMetrics metrics_to_python(const MetricsRecord& metrics);

// Independent copies for values that stay in place (a result's trade list, an event's trade).
Trade clone_trade(const Trade& trade);
std::vector<Order> clone_order_list(const std::vector<Order>& orders);

// Text forms of the reprs.
std::string fmt_backtest_result(const BacktestResult& r);
std::string fmt_backtest_metrics(const BacktestMetrics& m);
std::string fmt_trade(const Trade& t);
std::string fmt_order(const Order& o);

}  // namespace tw
