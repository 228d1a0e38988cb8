#include "portfolio/metrics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/result.hpp"
#include "metrics/annualization.hpp"

namespace tw {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNanosPerSecond = 1'000'000'000.0;

// b - a in seconds; computed wide so that extreme timestamps cannot overflow.
double seconds_between(int64_t a, int64_t b) {
    const __int128 d = static_cast<__int128>(b) - static_cast<__int128>(a);
    return static_cast<double>(d) / kNanosPerSecond;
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

// x when `keep`, else +0.0, without a branch: sums that are never -0.0 (they start at +0.0 and
// only ever add values of one sign) are left unchanged by the +0.0, so they can add every value.
double kept_or_zero(double x, bool keep) {
    const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(keep);
    return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & mask);
}

// A non-NaN x split by its sign bit without a branch: {x, +0.0} when the sign is negative, else
// {+0.0, x}. Sums over one part equal the sums over the values of that sign, in the same order:
// a zero of either sign added to a sum that is never -0.0 leaves it unchanged.
struct SignParts {
    double negative, positive;
};
SignParts sign_parts(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t negative = uint64_t{0} - (bits >> 63);
    return {std::bit_cast<double>(bits & negative), std::bit_cast<double>(bits & ~negative)};
}

// a / b, with +inf for a positive numerator over a non-positive divisor, else 0.
double ratio_or_inf(double a, double b) {
    if (b > 0.0) return a / b;
    return a > 0.0 ? kInf : 0.0;
}

void trade_figures(MetricsRecord& m, std::span<const TradeRecord> trades, size_t equity_samples) {
    const uint64_t n_total = trades.size();
    uint64_t n_open = 0, winners = 0, losers = 0;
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

    for (const TradeRecord& t : trades) {
        const uint64_t hold = holding_bars(t);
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

        if (is_open(t)) {
            ++n_open;
            open_pnl += t.pnl;
            continue;
        }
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
    const uint64_t n_closed = n_total - n_open;

    m.total_trades = n_total;
    m.total_open_trades = n_open;
    m.total_closed_trades = n_closed;
    m.open_trade_pnl = open_pnl;
    m.total_fees_paid = fees;
    m.best_trade_pct = std::isinf(best) ? 0.0 : best;
    m.worst_trade_pct = std::isinf(worst) ? 0.0 : worst;
    m.winning_trades = winners;
    m.losing_trades = losers;
    m.max_consecutive_wins = best_win_streak;
    m.max_consecutive_losses = best_loss_streak;
    m.total_turnover = turnover;
    m.profit_factor = gross_loss > 0.0 ? gross_profit / gross_loss : (gross_profit > 0.0 ? kInf : 0.0);

    if (n_total > 0) {
        const double n = static_cast<double>(n_total);
        m.avg_trade_return_pct = sum_return_pct / n;
        m.avg_holding_period = static_cast<double>(sum_hold) / n;
        if (secs_valid) m.avg_holding_period_secs = sum_secs / n;
        if (equity_samples > 0) {
            m.exposure_pct = std::fmin(
                static_cast<double>(sum_hold) / static_cast<double>(equity_samples) * 100.0, 100.0);
        }
    }

    if (n_closed > 0) {
        const double nc = static_cast<double>(n_closed);
        m.win_rate_pct = static_cast<double>(winners) / nc * 100.0;
        m.expectancy = closed_pnl / nc;
        m.mae_mfe_coverage_pct = static_cast<double>(excursion_count) / nc * 100.0;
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
    if (winners > 0) {
        m.avg_win_pct = win_return_pct / static_cast<double>(winners);
        m.avg_winning_duration = static_cast<double>(win_hold) / static_cast<double>(winners);
    }
    if (losers > 0) {
        m.avg_loss_pct = loss_return_pct / static_cast<double>(losers);
        m.avg_losing_duration = static_cast<double>(loss_hold) / static_cast<double>(losers);
    }
    if (excursion_count > 0) m.avg_mae_pnl = mae_sum / static_cast<double>(excursion_count);
    if (captured_count > 0 && captured_mfe > 0.0) m.mfe_capture_ratio = captured_pnl / captured_mfe;
    if (gross_profit_before_costs > 0.0) {
        m.cost_to_gross_profit_pct = fees / gross_profit_before_costs * 100.0;
    }
}

void drawdown_figures(MetricsRecord& m, std::span<const double> dd, std::span<const int64_t> ts) {
    const size_t n = dd.size();
    if (n == 0) return;
    double max_dd = 0.0, sum_sq = 0.0, sum_under = 0.0;
    uint64_t under = 0, run = 0, longest = 0;
    size_t best_last = 0;  // last sample of the earliest longest underwater run
    // No branch on whether a sample is underwater: the curve can switch too often to predict.
    for (size_t i = 0; i < n; ++i) {
        const double v = dd[i];
        if (v > max_dd) max_dd = v;
        sum_sq += v * v;
        const bool underwater = v > 0.0;
        under += underwater;
        sum_under += kept_or_zero(v, underwater);
        run = (run + 1) & (uint64_t{0} - underwater);  // 0 above water
        if (run > longest) {
            longest = run;
            best_last = i;
        }
    }
    const double dn = static_cast<double>(n);
    m.max_drawdown_pct = max_dd;
    m.time_under_water_pct = static_cast<double>(under) / dn * 100.0;
    m.ulcer_index = std::sqrt(sum_sq / dn);
    m.max_drawdown_duration = longest;
    if (under > 0) m.avg_drawdown_pct = sum_under / static_cast<double>(under);
    // Measured from the first to the last underwater sample of the run, not to the recovery.
    if (ts.size() >= 2 && longest > 0 && best_last < ts.size()) {
        const size_t best_first = best_last + 1 - longest;
        if (ts[best_last] >= ts[best_first]) {
            m.max_drawdown_duration_secs = seconds_between(ts[best_first], ts[best_last]);
        }
    }
}

// |q95 / q05| of the non-NaN returns; absent under 20 values or with q05 exactly 0. The four
// order statistics come from one histogram pass and one gathering pass over the returns.
std::optional<double> tail_ratio(std::span<const double> returns) {
    const OrderStatistics stats(returns);
    const size_t n = stats.count();
    if (n < 20) return std::nullopt;
    const QuantileRanks lower = quantile_ranks(n, 0.05);
    const QuantileRanks upper = quantile_ranks(n, 0.95);
    const std::array<size_t, 4> ranks{lower.lo, lower.hi, upper.lo, upper.hi};
    std::array<double, 4> v{};
    stats.select(ranks, v);
    const double q05 = interpolate_quantile(lower, v[0], v[1]);
    if (q05 == 0.0) return std::nullopt;
    const double q95 = interpolate_quantile(upper, v[2], v[3]);
    return std::fabs(q95 / q05);
}

}  // namespace

ReturnStats return_ratio_stats(std::span<const double> returns, double periods_per_year,
                               double risk_free_rate) {
    ReturnStats s;
    // Sums over the non-NaN returns, each in list order, and how many are nonzero and positive.
    size_t nan_count = 0;
    uint64_t nonzero = 0, positive = 0;
    double sum = 0.0, gains = 0.0, losses = 0.0, loss_sq = 0.0;
    // No branch on the sign or on zeros: returns switch between them too often to predict.
    for (double r : returns) {
        if (std::isnan(r)) [[unlikely]] {
            ++nan_count;
            continue;
        }
        sum += r;
        const SignParts part = sign_parts(r);
        gains += part.positive;
        losses -= part.negative;  // + |r|
        loss_sq += part.negative * part.negative;
        nonzero += r != 0.0;
        positive += r > 0.0;
    }
    const size_t count = returns.size() - nan_count;
    if (nonzero > 0) {
        s.return_consistency_pct = static_cast<double>(positive) / static_cast<double>(nonzero) * 100.0;
    }
    if (count < 2) return s;

    const double n = static_cast<double>(count);
    const double mean = sum / n;
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (double r : returns) {
        if (std::isnan(r)) continue;
        const double d = r - mean;
        const double d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }

    const double excess = periods_per_year > 0.0 ? mean - risk_free_rate / periods_per_year : mean;
    const double root_ppy = std::sqrt(periods_per_year);
    const double variance = s2 / (n - 1.0);
    s.sharpe_ratio = variance > 0.0 ? (excess / std::sqrt(variance)) * root_ppy : 0.0;

    // Downside deviation over every observation, not only the negative ones.
    const double downside = std::sqrt(loss_sq / n);
    // losses > 0 exactly when some return is negative.
    if (losses > 0.0 && downside > 0.0) {
        s.sortino_ratio = root_ppy * (excess / downside);
    } else {
        s.sortino_ratio = excess > 0.0 ? kInf : 0.0;
    }

    if (losses > 0.0) {
        s.omega_ratio = gains / losses;
    } else {
        s.omega_ratio = gains > 0.0 ? kInf : 1.0;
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
    MetricsRecord m;
    const double start = config.initial_capital;
    const double end = equity.empty() ? start : equity.back();
    const double net = end - start;
    m.start_value = start;
    m.end_value = end;
    // A zero initial capital gives a non-finite figure, passed on as it is.
    m.total_return_pct = net / start * 100.0;

    trade_figures(m, trades, equity.size());
    drawdown_figures(m, drawdown, timestamps);

    const ReturnStats rs =
        return_ratio_stats(returns, metrics_periods_per_year(config, timestamps), config.risk_free_rate);
    m.sharpe_ratio = rs.sharpe_ratio;
    m.sortino_ratio = rs.sortino_ratio;
    m.omega_ratio = rs.omega_ratio;
    m.return_skew = rs.return_skew;
    m.return_kurtosis = rs.return_kurtosis;
    m.return_consistency_pct = rs.return_consistency_pct;

    m.calmar_ratio = ratio_or_inf(m.total_return_pct, m.max_drawdown_pct);
    m.payoff_ratio = ratio_or_inf(m.avg_win_pct.value_or(0.0), std::fabs(m.avg_loss_pct.value_or(0.0)));
    // The drawdown is valued against the initial capital, not the peak.
    if (start > 0.0 && m.max_drawdown_pct > 0.0) {
        const double drawdown_money = m.max_drawdown_pct / 100.0 * start;
        m.recovery_factor = drawdown_money > 0.0 ? net / drawdown_money : 0.0;
    } else {
        m.recovery_factor = net > 0.0 ? kInf : 0.0;
    }

    m.tail_ratio = tail_ratio(returns);
    if (m.total_fees_paid > 0.0 && net > 0.0) m.breakeven_cost_multiple = net / m.total_fees_paid;
    return m;
}

}  // namespace tw
