// Performance figures of one run: the full metrics record, the return-ratio statistics that the
// runners with their own records share, and the first pass over a run's curves that a loop
// writing the curves can make as it writes them.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/types.hpp"
#include "metrics/quantile.hpp"  // select_nth_value, interpolated_quantile, KeyHistogram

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

// The risk-adjusted ratios of a return series.
struct ReturnStats {
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;  // may be +inf
    double omega_ratio = 1.0;    // may be +inf; threshold 0
    std::optional<double> return_skew;      // sample skewness, needs 3 values
    std::optional<double> return_kurtosis;  // sample excess kurtosis, needs 4 values
    std::optional<double> return_consistency_pct;  // positive among the nonzero returns, if any
};

// ---------------------------------------------------------------------------------------------
// The first pass over the curves, one sample at a time. Its sums run in list order, so feeding
// it from the loop that writes the curves gives the figures of a pass over the finished lists.

namespace metrics_detail {

// x when `keep`, else +0.0, by a mask rather than a branch: the sign of a return or whether a
// drawdown is under water switch too often to predict. Sums that are never -0.0 (they start at
// +0.0 and only ever add values of one sign) are left unchanged by the +0.0, so they can add
// every value: the sum over one part equals the sum over the values of that sign, in order.
inline double kept_or_zero(double x, bool keep) {
    const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(keep);
    return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & mask);
}
// The positive and negative parts: x or +0.0 (a NaN gives +0.0).
inline double positive_part(double x) { return kept_or_zero(x, x > 0.0); }
inline double negative_part(double x) { return kept_or_zero(x, x < 0.0); }

}  // namespace metrics_detail

// The drawdown figures' pass: maximum, squares, the samples under water and the longest run of
// them. No branch on whether a sample is under water: the curve can switch too often to predict.
class DrawdownPass {
public:
    // Sample i of the curve (0, 1, 2, ... in order).
    [[gnu::always_inline]] void add(size_t i, double v) {
        if (v > max_) max_ = v;
        sum_sq_ += v * v;
        const bool underwater = v > 0.0;
        under_ += underwater;
        sum_under_ += metrics_detail::positive_part(v);
        run_ = (run_ + 1) & (uint64_t{0} - underwater);  // 0 above water
        if (run_ > longest_) {
            longest_ = run_;
            best_last_ = i;
        }
        count_ = i + 1;
    }
    // Samples first, first + 1, ... (`count` of them) all equal to v: what as many `add` calls
    // do, the sums still added one by one (adding +0.0 changes none, so zeros cost nothing).
    void add_repeated(size_t first, size_t count, double v) {
        if (count == 0) return;
        if (v > max_) max_ = v;
        const double square = v * v, under = metrics_detail::positive_part(v);
        if (square != 0.0 || under != 0.0) {
            for (size_t k = 0; k < count; ++k) {
                sum_sq_ += square;
                sum_under_ += under;
            }
        }
        if (v > 0.0) {
            under_ += count;
            run_ += count;
            if (run_ > longest_) {
                longest_ = run_;
                best_last_ = first + count - 1;
            }
        } else {
            run_ = 0;
        }
        count_ = first + count;
    }
    size_t count() const { return count_; }
    // The largest of 0 and the samples (NaN ignored).
    double max() const { return max_; }

    // The drawdown figures of the record; `timestamps` index-aligned with the samples.
    void figures(MetricsRecord& m, std::span<const int64_t> timestamps) const;

private:
    double max_ = 0.0, sum_sq_ = 0.0, sum_under_ = 0.0;
    uint64_t under_ = 0, run_ = 0, longest_ = 0;
    size_t count_ = 0;
    size_t best_last_ = 0;  // last sample of the earliest longest underwater run
};

// The second pass of the return statistics, over the non-NaN returns in list order: the sums
// of the second, third and fourth powers of their distances from the mean, the sums of the
// gains, of the losses and of the squared losses, and how many are nonzero and positive. No
// branch on the sign or on zeros: returns switch between them too often to predict.
struct ReturnMoments {
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    double gains = 0.0, losses = 0.0, loss_sq = 0.0;
    uint64_t nonzero = 0, positive = 0;

    [[gnu::always_inline]] void add(double r, double mean) {
        if (std::isnan(r)) [[unlikely]] return;
        const double d = r - mean;
        const double d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
        add_signs(r);
    }
    // `count` returns in a row equal to r: their powers worked out once, every sum still added
    // one by one (adding +0.0 changes none, so zeros cost nothing there).
    void add_repeated(double r, double mean, size_t count) {
        if (std::isnan(r) || count == 0) return;
        const double d = r - mean;
        const double d2 = d * d, d3 = d2 * d, d4 = d2 * d2;
        for (size_t k = 0; k < count; ++k) {
            s2 += d2;
            s3 += d3;
            s4 += d4;
        }
        if (r == 0.0) return;
        for (size_t k = 0; k < count; ++k) add_signs(r);
    }

private:
    [[gnu::always_inline]] void add_signs(double r) {
        const double loss = metrics_detail::negative_part(r);
        gains += metrics_detail::positive_part(r);
        losses -= loss;  // + |r|
        loss_sq += loss * loss;
        nonzero += r != 0.0;
        positive += r > 0.0;
    }
};

// The return statistics' first pass: the sum of the non-NaN returns in list order (for their
// mean) and how many there are.
class ReturnPass {
public:
    // Return i of the list (0, 1, 2, ... in order).
    [[gnu::always_inline]] void add(size_t i, double r) {
        count_ = i + 1;
        if (std::isnan(r)) [[unlikely]] {
            ++nan_count_;
            return;
        }
        sum_ += r;
    }
    // Returns first, first + 1, ... (`count` of them) all equal to r, as for `add_repeated` of
    // the drawdown pass: a run of zeros costs nothing.
    void add_repeated(size_t first, size_t count, double r) {
        if (count == 0) return;
        count_ = first + count;
        if (std::isnan(r)) {
            nan_count_ += count;
            return;
        }
        if (r == 0.0) return;
        for (size_t k = 0; k < count; ++k) sum_ += r;
    }
    size_t count() const { return count_; }

    // The second pass is needed whenever some return is not NaN.
    bool needs_second_pass() const { return count_ > nan_count_; }
    double mean() const { return sum_ / static_cast<double>(count_ - nan_count_); }
    // The statistics from this pass and the second one (an empty second pass without values).
    ReturnStats stats(const ReturnMoments& second, double periods_per_year, double risk_free_rate) const;

private:
    size_t count_ = 0, nan_count_ = 0;
    double sum_ = 0.0;
};

// The metrics' first pass over a run's drawdown curve and returns, with the tail ratio's
// histogram of the returns. The parts are plain values (the histogram's tally too), so a loop
// that writes the curves can copy them in, keep them in registers and copy them back.
struct CurvePass {
    // For curves of about `samples` values: the histogram counts when the returns will be many.
    explicit CurvePass(size_t samples);

    // Sample i of both curves (0, 1, 2, ... in order).
    [[gnu::always_inline]] void add(size_t i, double drawdown_pct, double ret) {
        drawdown.add(i, drawdown_pct);
        add_return(i, ret);
    }
    [[gnu::always_inline]] void add_return(size_t i, double ret) {
        returns.add(i, ret);
        tail.tally().add(i, ret);
    }

    // A stretch of returns that all equal its first one, which the second pass reads once.
    struct Repeat {
        size_t first, count;
    };
    // Notes such a stretch (they come in list order, without overlap).
    void note_repeat(size_t first, size_t count) { repeats.push_back({first, count}); }

    DrawdownPass drawdown;
    ReturnPass returns;
    KeyHistogram tail;
    std::vector<Repeat> repeats;
};

// Risk-adjusted ratios of a per-bar return series; NaN entries are skipped.
ReturnStats return_ratio_stats(std::span<const double> returns, double periods_per_year,
                               double risk_free_rate);
// The same after a first pass over exactly `returns` (a broken invariant otherwise): one more
// pass, which reads each noted stretch of equal returns once.
ReturnStats return_ratio_stats(const CurvePass& pass, std::span<const double> returns, double periods_per_year,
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

// The same after a first pass over exactly `drawdown` and `returns` (a broken invariant
// otherwise): one more pass over the returns, and none over the drawdown curve.
MetricsRecord compute_backtest_metrics(CurvePass&& pass,
                                       std::span<const double> equity,
                                       std::span<const double> drawdown,
                                       std::span<const double> returns,
                                       std::span<const TradeRecord> trades,
                                       std::span<const int64_t> timestamps,
                                       const RunConfig& config);

}  // namespace tw
