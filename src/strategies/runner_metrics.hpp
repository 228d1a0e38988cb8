// The metrics of the runners that keep their own books (basket, options, pairs, the independent
// multi-strategy mode): a subset of the full record, with Sharpe and Sortino either per trade
// (legacy annualisation) or from the per-bar returns; the result of a run with no inputs; and the
// per-bar curves such a runner writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/config.hpp"
#include "core/types.hpp"
#include "portfolio/equity.hpp"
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

// The subset: start and end value (end = last equity, the initial capital without bars), total
// return, max drawdown, Calmar, trade counts over every trade (winning pnl > 0, losing < 0), win
// rate, profit factor, Sharpe and Sortino. Every other figure 0, every optional one absent.
MetricsRecord runner_metrics(std::span<const double> equity, std::span<const double> drawdown,
                             std::span<const double> returns, std::span<const TradeRecord> trades,
                             std::span<const int64_t> timestamps, const RunConfig& config);
// The same after the run curves' pass over exactly the drawdown curve and `returns`.
MetricsRecord runner_metrics(const CurvePass& pass, std::span<const double> equity, std::span<const double> returns,
                             std::span<const TradeRecord> trades, std::span<const int64_t> timestamps,
                             const RunConfig& config);

// A run without instruments or strategies: every figure 0 except start and end value (the
// initial capital), empty curves, trades and orders.
EngineResult empty_runner_result(double initial_capital);

// The equity, drawdown and return curves of a runner's own loop over `bars` bars, marked through
// the run curves (one EquityTracker, peak from the initial capital): bar by bar, a flat stretch
// at once, or a held stretch through a sampler.
class RunnerCurves {
public:
    RunnerCurves(double initial_capital, size_t bars) : curves_(EquityTracker(initial_capital), bars) {}

    // The next bar's equity.
    void mark(double equity) {
        curves_.record(equity);
        ++marked_;
    }
    // The bars from the next one up to `to` (excluded), in which nothing trades: all at `cash`
    // while flat, else through the sampler `held()` makes of the open position (`sample(k,
    // equity)` setting bar k's equity and returning true).
    template <class MakeSample>
    void mark_quiet(size_t to, bool holding, double cash, MakeSample&& held) {
        if (to <= marked_) return;
        if (holding) {
            auto sample = held();
            curves_.record_run(marked_, to, sample);
        } else {
            curves_.record_repeated(to - marked_, cash);
        }
        marked_ = to;
    }

    // The last bar, whose value `mark` is restated as `equity` by a close booked after it: the
    // peak takes in `mark` (a NaN leaves it), then `equity`; the drawdown is the equity's below
    // it and the return is on the bar before (0 for the first bar or after exactly 0, as the
    // tracker has it). No bar is marked after it.
    void mark_restated(double mark, double equity);

    // Moves the curves into the result; their pass for the metrics.
    CurvePass move_into(EngineResult& r) &&;

private:
    RunCurves curves_;
    size_t marked_ = 0;  // bars marked so far
    struct Restated {
        double equity, drawdown_pct, ret;
    };
    std::optional<Restated> restated_;
};

}  // namespace tw
