#include "portfolio/metrics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "metrics/annualization.hpp"

namespace tw {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// b - a in seconds; computed wide so that extreme timestamps cannot overflow.
double seconds_between(int64_t a, int64_t b) {
    const __int128 d = static_cast<__int128>(b) - static_cast<__int128>(a);
    return static_cast<double>(d) / static_cast<double>(kNsPerSecond);
}

// Bars held; an exit index before the entry index counts as 0 rather than wrapping around.
uint64_t holding_bars(const TradeRecord& t) {
    return t.exit_idx >= t.entry_idx ? t.exit_idx - t.entry_idx : 0;
}

bool is_open(const TradeRecord& t) { return t.exit_reason == ExitReason::EndOfData; }

// Positions still open at the end and settled contracts never traded their exit leg.
bool has_exit_leg(const TradeRecord& t) {
    return t.exit_reason != ExitReason::EndOfData && t.exit_reason != ExitReason::Settlement;
}

// a / b, with +inf for a positive numerator over a non-positive divisor, else 0.
double ratio_or_inf(double a, double b) {
    if (b > 0.0) return a / b;
    return a > 0.0 ? kInf : 0.0;
}

// The sums and counts of one pass over the trades in closing order: every trade's, then the
// closed trades' (a trade still open at the end counts towards its own few).
struct TradeTally {
    uint64_t n_total = 0, n_open = 0, winners = 0, losers = 0;
    double open_pnl = 0.0, fees = 0.0, sum_return_pct = 0.0, turnover = 0.0;
    double best = -kInf, worst = kInf;
    uint64_t sum_hold = 0;
    bool secs_valid = true;
    double sum_secs = 0.0;
    uint64_t win_streak = 0, loss_streak = 0, best_win_streak = 0, best_loss_streak = 0;
    double closed_pnl = 0.0, gross_profit = 0.0, gross_loss = 0.0, gross_profit_before_costs = 0.0;
    double win_return_pct = 0.0, loss_return_pct = 0.0;
    uint64_t win_hold = 0, loss_hold = 0;
    uint64_t excursion_count = 0, captured_count = 0;
    double mae_sum = 0.0, captured_pnl = 0.0, captured_mfe = 0.0;

    void add(const TradeRecord& t) {
        const uint64_t hold = holding_bars(t);
        add_any(t, hold);
        if (is_open(t)) {
            ++n_open;
            open_pnl += t.pnl;
            return;
        }
        add_closed(t, hold);
    }
    uint64_t n_closed() const { return n_total - n_open; }

private:
    // Every trade: fees, returns, holding time, turnover and the streaks.
    void add_any(const TradeRecord& t, uint64_t hold) {
        ++n_total;
        fees += t.fees;
        sum_return_pct += t.return_pct;
        if (!std::isnan(t.return_pct)) {
            best = std::fmax(best, t.return_pct);
            worst = std::fmin(worst, t.return_pct);
        }
        sum_hold += hold;
        if (t.exit_time < t.entry_time) {
            secs_valid = false;
        } else {
            sum_secs += seconds_between(t.entry_time, t.exit_time);
        }
        turnover += std::fabs(t.size * t.entry_price);
        if (has_exit_leg(t)) turnover += std::fabs(t.size * t.exit_price);
        // A zero or NaN pnl neither extends nor breaks a streak.
        if (t.pnl > 0.0) {
            loss_streak = 0;
            best_win_streak = std::max(best_win_streak, ++win_streak);
        } else if (t.pnl < 0.0) {
            win_streak = 0;
            best_loss_streak = std::max(best_loss_streak, ++loss_streak);
        }
    }
    // A closed trade: wins and losses, and its excursions.
    void add_closed(const TradeRecord& t, uint64_t hold) {
        closed_pnl += t.pnl;
        if (t.pnl > 0.0) {
            ++winners;
            gross_profit += t.pnl;
            gross_profit_before_costs += t.pnl + t.fees;
            win_return_pct += t.return_pct;
            win_hold += hold;
        } else if (t.pnl < 0.0) {
            ++losers;
            gross_loss += std::fabs(t.pnl);
            loss_return_pct += t.return_pct;
            loss_hold += hold;
        }
        if (t.mae_pnl && t.mfe_pnl) {
            ++excursion_count;
            mae_sum += *t.mae_pnl;
            if (t.pnl > 0.0) {
                ++captured_count;
                captured_pnl += t.pnl + t.fees;
                captured_mfe += *t.mfe_pnl;
            }
        }
    }
};

// The counts, sums and extremes of all trades, and the averages per trade (with the exposure over
// the equity samples).
void write_trade_totals(MetricsRecord& m, const TradeTally& k, size_t equity_samples) {
    m.total_trades = k.n_total;
    m.total_open_trades = k.n_open;
    m.total_closed_trades = k.n_closed();
    m.open_trade_pnl = k.open_pnl;
    m.total_fees_paid = k.fees;
    m.best_trade_pct = std::isinf(k.best) ? 0.0 : k.best;
    m.worst_trade_pct = std::isinf(k.worst) ? 0.0 : k.worst;
    m.winning_trades = k.winners;
    m.losing_trades = k.losers;
    m.max_consecutive_wins = k.best_win_streak;
    m.max_consecutive_losses = k.best_loss_streak;
    m.total_turnover = k.turnover;
    m.profit_factor = k.gross_loss > 0.0 ? k.gross_profit / k.gross_loss : (k.gross_profit > 0.0 ? kInf : 0.0);
    if (k.n_total > 0) {
        const double n = static_cast<double>(k.n_total);
        m.avg_trade_return_pct = k.sum_return_pct / n;
        m.avg_holding_period = static_cast<double>(k.sum_hold) / n;
        if (k.secs_valid) m.avg_holding_period_secs = k.sum_secs / n;
        if (equity_samples > 0) {
            m.exposure_pct = std::fmin(
                static_cast<double>(k.sum_hold) / static_cast<double>(equity_samples) * 100.0, 100.0);
        }
    }
}

// The figures of the closed trades: win rate, expectancy and its spread (SQN), the average win and
// loss, the excursions and the costs against the gross profit.
void write_closed_figures(MetricsRecord& m, const TradeTally& k, std::span<const TradeRecord> trades) {
    const uint64_t n_closed = k.n_closed();
    if (n_closed > 0) {
        const double nc = static_cast<double>(n_closed);
        m.win_rate_pct = static_cast<double>(k.winners) / nc * 100.0;
        m.expectancy = k.closed_pnl / nc;
        m.mae_mfe_coverage_pct = static_cast<double>(k.excursion_count) / nc * 100.0;
    }
    if (n_closed > 1) {
        double ss = 0.0;
        for (const TradeRecord& t : trades) {
            if (is_open(t)) continue;
            const double d = t.pnl - m.expectancy;
            ss += d * d;
        }
        const double variance = ss / static_cast<double>(n_closed - 1);
        if (variance > 0.0) {
            m.sqn = std::sqrt(static_cast<double>(n_closed)) * (m.expectancy / std::sqrt(variance));
        }
    }
    if (k.winners > 0) {
        m.avg_win_pct = k.win_return_pct / static_cast<double>(k.winners);
        m.avg_winning_duration = static_cast<double>(k.win_hold) / static_cast<double>(k.winners);
    }
    if (k.losers > 0) {
        m.avg_loss_pct = k.loss_return_pct / static_cast<double>(k.losers);
        m.avg_losing_duration = static_cast<double>(k.loss_hold) / static_cast<double>(k.losers);
    }
    if (k.excursion_count > 0) m.avg_mae_pnl = k.mae_sum / static_cast<double>(k.excursion_count);
    if (k.captured_count > 0 && k.captured_mfe > 0.0) m.mfe_capture_ratio = k.captured_pnl / k.captured_mfe;
    if (k.gross_profit_before_costs > 0.0) {
        m.cost_to_gross_profit_pct = k.fees / k.gross_profit_before_costs * 100.0;
    }
}

void trade_figures(MetricsRecord& m, std::span<const TradeRecord> trades, size_t equity_samples) {
    TradeTally tally;
    for (const TradeRecord& t : trades) tally.add(t);
    write_trade_totals(m, tally, equity_samples);
    write_closed_figures(m, tally, trades);
}

// The tail ratio's ranks: both ends of the two interpolations, q05 first.
struct TailRanks {
    QuantileRanks lower, upper;
    std::array<size_t, 4> ranks() const { return {lower.lo, lower.hi, upper.lo, upper.hi}; }
};

// |q95 / q05| from the values at the four ranks; absent with q05 exactly 0.
std::optional<double> tail_ratio_of(const TailRanks& t, const std::array<double, 4>& v) {
    const double q05 = interpolate_quantile(t.lower, v[0], v[1]);
    if (q05 == 0.0) return std::nullopt;
    const double q95 = interpolate_quantile(t.upper, v[2], v[3]);
    return std::fabs(q95 / q05);
}

// The second pass over the returns: the moments around the mean and the sums by sign (when some
// value is not NaN) and, when the tail ratio's selection needs values, the gathering of its
// keys. A stretch noted as repeating one value is read once: its figures are worked out once
// and added one by one as the values would be.
template <bool kMoments, bool kGather>
[[gnu::noinline]] void second_pass_values(const double* returns, size_t count, double mean, ReturnMoments& moments,
                                          RankSelection* tail) {
    ReturnMoments m = moments;  // a local copy, so that the sums stay in registers
    for (size_t i = 0; i < count; ++i) {
        if constexpr (kMoments) m.add(returns[i], mean);
        if constexpr (kGather) tail->offer(returns[i]);
    }
    moments = m;
}

template <bool kMoments, bool kGather>
void second_pass_over(std::span<const double> returns, std::span<const CurvePass::Repeat> repeats, double mean,
                      ReturnMoments& moments, RankSelection* tail) {
    size_t i = 0;
    for (const CurvePass::Repeat& rep : repeats) {
        second_pass_values<kMoments, kGather>(returns.data() + i, rep.first - i, mean, moments, tail);
        const double r = returns[rep.first];
        if constexpr (kMoments) moments.add_repeated(r, mean, rep.count);
        if constexpr (kGather) tail->offer_repeated(r, rep.count);
        i = rep.first + rep.count;
    }
    second_pass_values<kMoments, kGather>(returns.data() + i, returns.size() - i, mean, moments, tail);
}

// Return statistics and tail ratio from the first pass over the returns, with one more pass.
void return_figures(MetricsRecord& m, const ReturnPass& first, KeyHistogram&& tail_histogram,
                    std::span<const CurvePass::Repeat> repeats, std::span<const double> returns,
                    double periods_per_year, double risk_free_rate) {
    // |q95 / q05| of the non-NaN returns; absent under 20 values.
    const OrderStatistics order(returns, std::move(tail_histogram));
    const size_t n = order.count();
    std::optional<TailRanks> tail;
    std::optional<RankSelection> selection;
    if (n >= 20) {
        tail = TailRanks{quantile_ranks(n, 0.05), quantile_ranks(n, 0.95)};
        const std::array<size_t, 4> ranks = tail->ranks();
        selection = order.plan(ranks);
    }
    const bool gather = selection && selection->needs_values();

    ReturnMoments moments;
    RankSelection* gathering = gather ? &*selection : nullptr;
    if (first.needs_second_pass()) {
        const double mean = first.mean();
        if (gather) {
            second_pass_over<true, true>(returns, repeats, mean, moments, gathering);
        } else {
            second_pass_over<true, false>(returns, repeats, mean, moments, nullptr);
        }
    } else if (gather) {
        second_pass_over<false, true>(returns, repeats, 0.0, moments, gathering);
    }
    const ReturnStats rs = first.stats(moments, periods_per_year, risk_free_rate);
    m.sharpe_ratio = rs.sharpe_ratio;
    m.sortino_ratio = rs.sortino_ratio;
    m.omega_ratio = rs.omega_ratio;
    m.return_skew = rs.return_skew;
    m.return_kurtosis = rs.return_kurtosis;
    m.return_consistency_pct = rs.return_consistency_pct;
    if (tail) {
        std::array<double, 4> v{};
        selection->finish(v);
        m.tail_ratio = tail_ratio_of(*tail, v);
    }
}

}  // namespace

void DrawdownPass::figures(MetricsRecord& m, std::span<const int64_t> ts) const {
    const size_t n = count_;
    if (n == 0) return;
    const double dn = static_cast<double>(n);
    m.max_drawdown_pct = max_;
    m.time_under_water_pct = static_cast<double>(under_) / dn * 100.0;
    m.ulcer_index = std::sqrt(sum_sq_ / dn);
    m.max_drawdown_duration = longest_;
    if (under_ > 0) m.avg_drawdown_pct = sum_under_ / static_cast<double>(under_);
    // Measured from the first to the last underwater sample of the run, not to the recovery.
    if (ts.size() >= 2 && longest_ > 0 && best_last_ < ts.size()) {
        const size_t best_first = best_last_ + 1 - longest_;
        if (ts[best_last_] >= ts[best_first]) {
            m.max_drawdown_duration_secs = seconds_between(ts[best_first], ts[best_last_]);
        }
    }
}

ReturnStats ReturnPass::stats(const ReturnMoments& moments, double periods_per_year, double risk_free_rate) const {
    ReturnStats s;
    if (moments.nonzero > 0) {
        s.return_consistency_pct =
            static_cast<double>(moments.positive) / static_cast<double>(moments.nonzero) * 100.0;
    }
    const size_t count = count_ - nan_count_;
    if (count < 2) return s;

    const double n = static_cast<double>(count);
    const double mean = sum_ / n;
    const double s2 = moments.s2, s3 = moments.s3, s4 = moments.s4;

    const double excess = periods_per_year > 0.0 ? mean - risk_free_rate / periods_per_year : mean;
    const double root_ppy = std::sqrt(periods_per_year);
    const double variance = s2 / (n - 1.0);
    s.sharpe_ratio = variance > 0.0 ? (excess / std::sqrt(variance)) * root_ppy : 0.0;

    // Downside deviation over every observation, not only the negative ones.
    const double downside = std::sqrt(moments.loss_sq / n);
    // losses > 0 exactly when some return is negative.
    if (moments.losses > 0.0 && downside > 0.0) {
        s.sortino_ratio = root_ppy * (excess / downside);
    } else {
        s.sortino_ratio = excess > 0.0 ? kInf : 0.0;
    }

    if (moments.losses > 0.0) {
        s.omega_ratio = moments.gains / moments.losses;
    } else {
        s.omega_ratio = moments.gains > 0.0 ? kInf : 1.0;
    }

    const double m2 = s2 / n;
    if (count > 2 && m2 > 0.0) {
        s.return_skew = std::sqrt((n - 1.0) * n) * ((s3 / n) / std::pow(m2, 1.5)) / (n - 2.0);
        if (count > 3) {
            s.return_kurtosis = (n - 1.0) * ((n + 1.0) * ((s4 / n) / (m2 * m2) - 3.0) + 6.0) /
                                ((n - 2.0) * (n - 3.0));
        }
    }
    return s;
}

CurvePass::CurvePass(size_t samples) : tail(KeyHistogram::for_size(samples, OrderStatistics::kBucketedMinSize)) {}

ReturnStats return_ratio_stats(std::span<const double> returns, double periods_per_year,
                               double risk_free_rate) {
    ReturnPass first;
    for (size_t i = 0; i < returns.size(); ++i) first.add(i, returns[i]);
    ReturnMoments moments;
    if (first.needs_second_pass()) {
        const double mean = first.mean();
        for (double r : returns) moments.add(r, mean);
    }
    return first.stats(moments, periods_per_year, risk_free_rate);
}

ReturnStats return_ratio_stats(const CurvePass& pass, std::span<const double> returns, double periods_per_year,
                               double risk_free_rate) {
    TW_REQUIRE(pass.returns.count() == returns.size(), "first pass over other returns");
    ReturnMoments moments;
    if (pass.returns.needs_second_pass())
        second_pass_over<true, false>(returns, pass.repeats, pass.returns.mean(), moments, nullptr);
    return pass.returns.stats(moments, periods_per_year, risk_free_rate);
}

double metrics_periods_per_year(const RunConfig& config, std::span<const int64_t> timestamps) {
    if (config.legacy_annualization) return kLegacyPeriodsPerYear;
    return configured_periods_per_year(config.periods_per_year, config.session_minutes, timestamps,
                                       kMetricsFallbackPeriods);
}

MetricsRecord compute_backtest_metrics(std::span<const double> equity,
                                       std::span<const double> drawdown,
                                       std::span<const double> returns,
                                       std::span<const TradeRecord> trades,
                                       std::span<const int64_t> timestamps,
                                       const RunConfig& config) {
    CurvePass pass(returns.size());
    for (size_t i = 0; i < drawdown.size(); ++i) pass.drawdown.add(i, drawdown[i]);
    for (size_t i = 0; i < returns.size(); ++i) pass.add_return(i, returns[i]);
    return compute_backtest_metrics(std::move(pass), equity, drawdown, returns, trades, timestamps, config);
}

MetricsRecord compute_backtest_metrics(CurvePass&& pass,
                                       std::span<const double> equity,
                                       std::span<const double> drawdown,
                                       std::span<const double> returns,
                                       std::span<const TradeRecord> trades,
                                       std::span<const int64_t> timestamps,
                                       const RunConfig& config) {
    TW_REQUIRE(pass.drawdown.count() == drawdown.size() && pass.returns.count() == returns.size(),
               "first pass over other curves");
    MetricsRecord m;
    const double start = config.initial_capital;
    const double end = equity.empty() ? start : equity.back();
    const double net = end - start;
    m.start_value = start;
    m.end_value = end;
    // A zero initial capital gives a non-finite figure, passed on as it is.
    m.total_return_pct = net / start * 100.0;

    trade_figures(m, trades, equity.size());
    pass.drawdown.figures(m, timestamps);
    return_figures(m, pass.returns, std::move(pass.tail), pass.repeats, returns,
                   metrics_periods_per_year(config, timestamps), config.risk_free_rate);

    m.calmar_ratio = ratio_or_inf(m.total_return_pct, m.max_drawdown_pct);
    m.payoff_ratio = ratio_or_inf(m.avg_win_pct.value_or(0.0), std::fabs(m.avg_loss_pct.value_or(0.0)));
    // The drawdown is valued against the initial capital, not the peak.
    if (start > 0.0 && m.max_drawdown_pct > 0.0) {
        const double drawdown_money = m.max_drawdown_pct / 100.0 * start;
        m.recovery_factor = drawdown_money > 0.0 ? net / drawdown_money : 0.0;
    } else {
        m.recovery_factor = net > 0.0 ? kInf : 0.0;
    }

    if (m.total_fees_paid > 0.0 && net > 0.0) m.breakeven_cost_multiple = net / m.total_fees_paid;
    return m;
}

}  // namespace tw
