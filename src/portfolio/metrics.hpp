// Performance figures of one run: the full metrics record, the return-ratio statistics that the
// runners with their own records share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/config.hpp"
#include "core/types.hpp"
#include "metrics/quantile.hpp"  // select_nth_value, interpolated_quantile

namespace tw {

// Fields hold 0 (optional ones absent) when a figure cannot be computed, except where noted.
// Six ratios may hold +infinity; the Python conversion shows those as None.
struct MetricsRecord {
    double total_return_pct = 0.0;
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;  // may be +inf
    double calmar_ratio = 0.0;   // may be +inf
    double omega_ratio = 0.0;    // may be +inf
    double max_drawdown_pct = 0.0;
    uint64_t max_drawdown_duration = 0;  // samples
    std::optional<double> max_drawdown_duration_secs;
    double ulcer_index = 0.0;
    double time_under_water_pct = 0.0;
    double win_rate_pct = 0.0;
    double profit_factor = 0.0;  // may be +inf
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
    std::optional<double> avg_winning_duration;  // bars
    std::optional<double> avg_losing_duration;   // bars
    uint64_t max_consecutive_wins = 0;
    uint64_t max_consecutive_losses = 0;
    double avg_holding_period = 0.0;  // bars
    std::optional<double> avg_holding_period_secs;
    double exposure_pct = 0.0;
    double payoff_ratio = 0.0;     // may be +inf
    double recovery_factor = 0.0;  // may be +inf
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

struct ReturnStats {
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;  // may be +inf
    double omega_ratio = 1.0;    // may be +inf; threshold 0
    std::optional<double> return_skew;      // sample skewness, needs 3 values
    std::optional<double> return_kurtosis;  // sample excess kurtosis, needs 4 values
    std::optional<double> return_consistency_pct;  // positive among the nonzero returns, if any
};

// Risk-adjusted ratios of a per-bar return series; NaN entries are skipped.
ReturnStats return_ratio_stats(std::span<const double> returns, double periods_per_year,
                               double risk_free_rate);

// The annualisation of the full metrics: 365 under `legacy_annualization`, otherwise the
// configured or inferred factor with a 365 fallback.
double metrics_periods_per_year(const RunConfig& config, std::span<const int64_t> timestamps);

// Every figure of one run. `trades` in closing order, force-closed ones (EndOfData) included;
// `timestamps` index-aligned with `drawdown`, possibly empty. The lists may differ in length.
MetricsRecord compute_backtest_metrics(std::span<const double> equity,
                                       std::span<const double> drawdown,
                                       std::span<const double> returns,
                                       std::span<const TradeRecord> trades,
                                       std::span<const int64_t> timestamps,
                                       const RunConfig& config);

}  // namespace tw
