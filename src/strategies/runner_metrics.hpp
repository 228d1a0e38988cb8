// The metrics of the runners that keep their own books (basket, options, pairs, the independent
// multi-strategy mode): a subset of the full record, with Sharpe and Sortino either per trade
// (legacy annualisation) or from the per-bar returns, and the figures some of them add to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/config.hpp"
#include "core/types.hpp"
#include "portfolio/metrics.hpp"
#include "portfolio/result.hpp"

namespace tw {

struct SharpeSortino {
    double sharpe = 0.0;
    double sortino = 0.0;  // may be +inf
};

// Per trade, over x = return_pct / 100 in list order: a running mean and sum of squared
// deviations, and the downside sum of min(x, 0)^2. Sharpe = 252 mean / (sqrt(var) sqrt(252)),
// 0 when the variance is 0; Sortino likewise over the downside variance, +inf when that is 0 and
// the mean > 0, else 0. Fewer than two trades: Sharpe 0, Sortino +inf when the mean > 0, else 0.
SharpeSortino legacy_trade_ratios(std::span<const TradeRecord> trades);

// Legacy annualisation: the per-trade ratios. Otherwise Sharpe and Sortino of the per-bar
// returns, annualised by the configured periods per year or the bar spacing (fallback 252).
SharpeSortino runner_ratios(std::span<const double> returns, std::span<const TradeRecord> trades,
                            std::span<const int64_t> timestamps, const RunConfig& config);

// Largest of 0 and the drawdown values, NaN skipped.
double runner_max_drawdown(std::span<const double> drawdown);

// Trades counted as pairs: the records in consecutive chunks of two from the first (the two legs
// of one signal exit; an end-of-data record is a last chunk of one). A chunk wins when its pnl
// sum is > 0; every other chunk counts as losing.
struct PairTradeCounts {
    uint64_t total = 0;
    uint64_t winning = 0;
};
PairTradeCounts pair_trade_counts(std::span<const TradeRecord> trades);

// What a runner's metrics add to the subset.
struct RunnerFigures {
    enum class TradeCount : uint8_t {
        PerRecord = 0,  // every record a trade
        PerPair = 1,    // total, winning and losing trades and the win rate over pair_trade_counts
    };
    TradeCount count = TradeCount::PerRecord;
    bool fees_paid = false;  // total_fees_paid: the records' fees summed in order
};

// The subset: start and end value (end = last equity, the initial capital without bars), total
// return, max drawdown, Calmar, trade counts over every trade (winning pnl > 0, losing < 0), win
// rate, profit factor, Sharpe and Sortino. Every other figure 0, every optional one absent.
MetricsRecord runner_metrics(std::span<const double> equity, std::span<const double> drawdown,
                             std::span<const double> returns, std::span<const TradeRecord> trades,
                             std::span<const int64_t> timestamps, const RunConfig& config);
// The same after the run curves' pass over exactly the drawdown curve and `returns`, with the
// runner's own figures.
MetricsRecord runner_metrics(const CurvePass& pass, std::span<const double> equity, std::span<const double> returns,
                             std::span<const TradeRecord> trades, std::span<const int64_t> timestamps,
                             const RunConfig& config, RunnerFigures figures = {});

}  // namespace tw
