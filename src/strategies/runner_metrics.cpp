/*
 * Works out the metrics subset of the runners that keep their own books. Sharpe and Sortino come
 * either per trade, through a Welford running variance, or from per-bar returns via
 * return_ratio_stats. subset_metrics assembles the record from the equity, the maximum drawdown,
 * the ratios and the trade list. The CurvePass overload takes the drawdown maximum from the pass
 * instead of scanning a curve. It can then recount trades in pairs and add up fees.
 */
#include "strategies/runner_metrics.hpp"

#include <cmath>
#include <limits>

#include "metrics/annualization.hpp"

namespace tw {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTradeDays = 252.0;
// The square root of 252, written out so that the per-trade ratios need no runtime sqrt.
constexpr double kSqrtTradeDays = 15.874507866387544;

// a / b with the runners' guard: +inf when only the numerator is positive, else 0.
double guarded_ratio(double a, double b) {
    // Example: (10, 5) gives 2; (10, 0) gives +inf; (-3, 0) and (0, 0) give 0.
    if (b > 0.0) return a / b;
    return a > 0.0 ? kInf : 0.0;
}

double runner_periods_per_year(const RunConfig& config, std::span<const int64_t> timestamps) {
    return configured_periods_per_year(config.periods_per_year, config.session_minutes, timestamps,
                                       kRunnerFallbackPeriods);
}

SharpeSortino ratios_of(const ReturnStats& stats) { return SharpeSortino{stats.sharpe_ratio, stats.sortino_ratio}; }

// The subset from its parts: the end value, the total return, the drawdown and Calmar, the trade
// counts over every trade (winning pnl > 0, losing < 0), the win rate and profit factor.
MetricsRecord subset_metrics(std::span<const double> equity, double max_drawdown_pct, SharpeSortino ratios,
                             std::span<const TradeRecord> trades, const RunConfig& config) {
    MetricsRecord m;
    m.start_value = config.initial_capital;
    m.end_value = equity.empty() ? config.initial_capital : equity.back();
    // Example: start 100000 and end 110000 give 10%.
    m.total_return_pct = (m.end_value - m.start_value) / m.start_value * 100.0;
    m.max_drawdown_pct = max_drawdown_pct;
    // Example: a 10% return over a 5% drawdown gives 2. A gain with no drawdown gives +inf.
    m.calmar_ratio = guarded_ratio(m.total_return_pct, m.max_drawdown_pct);

    double gross_profit = 0.0;
    double gross_loss = 0.0;
    // A pnl of exactly 0 counts as neither a win nor a loss, yet it is still in total_trades.
    // Example: pnls 5, -2, 0 give 1 win, 1 loss and 3 trades, a 33.3% win rate and a profit factor
    // of 5 / 2 = 2.5.
    for (const TradeRecord& t : trades) {
        if (t.pnl > 0.0) {
            m.winning_trades += 1;
            gross_profit += t.pnl;
        } else if (t.pnl < 0.0) {
            m.losing_trades += 1;
            gross_loss += std::fabs(t.pnl);
        }
    }
    m.total_trades = trades.size();
    m.win_rate_pct = trades.empty() ? 0.0 : static_cast<double>(m.winning_trades) / static_cast<double>(m.total_trades) * 100.0;
    m.profit_factor = guarded_ratio(gross_profit, gross_loss);
    m.sharpe_ratio = ratios.sharpe;
    m.sortino_ratio = ratios.sortino;
    return m;
}

}  // namespace

SharpeSortino legacy_trade_ratios(std::span<const TradeRecord> trades) {
    double mean = 0.0;
    double m2 = 0.0;
    double downside = 0.0;
    uint64_t k = 0;
    for (const TradeRecord& t : trades) {
        const double x = t.return_pct / 100.0;
        ++k;
        const double previous = mean;
        // Welford's update keeps the variance stable without storing the returns. Example: x =
        // 0.02 then 0.04 gives mean 0.03 and m2 0.0002. The variance is then 0.0002 and the Sharpe
        // is 252 * 0.03 / (0.01414 * 15.87), about 33.7.
        mean = previous + (x - previous) / static_cast<double>(k);
        m2 += (x - previous) * (x - mean);
        const double down = std::fmin(x, 0.0);
        downside += down * down;
    }
    SharpeSortino r;
    // With one trade or none, the Sharpe stays at its default of 0.
    if (k < 2) {
        r.sortino = mean > 0.0 ? kInf : 0.0;
        return r;
    }
    const double var = m2 / static_cast<double>(k - 1);
    // The downside sum is taken around 0, not around the mean, and it is divided by k - 1 over all
    // trades, not only the losing ones.
    const double dvar = downside / static_cast<double>(k - 1);
    r.sharpe = var == 0.0 ? 0.0 : kTradeDays * mean / (std::sqrt(var) * kSqrtTradeDays);
    if (dvar == 0.0) {
        r.sortino = mean > 0.0 ? kInf : 0.0;
    } else {
        r.sortino = kTradeDays * mean / (std::sqrt(dvar) * kSqrtTradeDays);
    }
    return r;
}

SharpeSortino runner_ratios(std::span<const double> returns, std::span<const TradeRecord> trades,
                            std::span<const int64_t> timestamps, const RunConfig& config) {
    // The legacy path ignores returns and timestamps entirely.
    if (config.legacy_annualization) return legacy_trade_ratios(trades);
    return ratios_of(return_ratio_stats(returns, runner_periods_per_year(config, timestamps), config.risk_free_rate));
}

double runner_max_drawdown(std::span<const double> drawdown) {
    double worst = 0.0;
    // Starting at 0 means a curve of only negative or NaN values reports 0.
    for (double d : drawdown) {
        if (d > worst) worst = d;  // NaN never compares greater
    }
    return worst;
}

MetricsRecord runner_metrics(std::span<const double> equity, std::span<const double> drawdown,
                             std::span<const double> returns, std::span<const TradeRecord> trades,
                             std::span<const int64_t> timestamps, const RunConfig& config) {
    return subset_metrics(equity, runner_max_drawdown(drawdown), runner_ratios(returns, trades, timestamps, config),
                          trades, config);
}

MetricsRecord runner_metrics(const CurvePass& pass, std::span<const double> equity, std::span<const double> returns,
                             std::span<const TradeRecord> trades, std::span<const int64_t> timestamps,
                             const RunConfig& config, RunnerFigures figures) {
    const SharpeSortino ratios =
        config.legacy_annualization
            ? legacy_trade_ratios(trades)
            : ratios_of(return_ratio_stats(pass, returns, runner_periods_per_year(config, timestamps), config.risk_free_rate));
    // The maximum comes from the pass already made over the drawdown curve, so the curve is not
    // scanned a second time.
    MetricsRecord m = subset_metrics(equity, pass.drawdown.max(), ratios, trades, config);
    if (figures.count == RunnerFigures::TradeCount::PerPair) {
        const PairTradeCounts counts = pair_trade_counts(trades);
        m.total_trades = counts.total;
        m.winning_trades = counts.winning;
        // Losing is total minus winning, so a pair whose pnl sums to exactly 0 counts as losing
        // here. The per-record count leaves such a trade out.
        m.losing_trades = counts.total - counts.winning;
        m.win_rate_pct =
            counts.total == 0 ? 0.0 : static_cast<double>(counts.winning) / static_cast<double>(counts.total) * 100.0;
    }
    if (figures.fees_paid) {
        for (const TradeRecord& t : trades) m.total_fees_paid += t.fees;
    }
    return m;
}

PairTradeCounts pair_trade_counts(std::span<const TradeRecord> trades) {
    PairTradeCounts c;
    for (size_t k = 0; k < trades.size(); k += 2) {
        // Example: five records give the chunks (0, 1), (2, 3) and (4), so the total is 3.
        const double pnl = k + 1 < trades.size() ? trades[k].pnl + trades[k + 1].pnl : trades[k].pnl;
        c.total += 1;
        if (pnl > 0.0) c.winning += 1;
    }
    return c;
}

}  // namespace tw
