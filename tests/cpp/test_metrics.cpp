/*
 * Tests a backtest metrics library: per-bar return statistics, the rules that choose a
 * periods-per-year annualisation factor, order selection and interpolated quantiles, and the full
 * metrics record built from equity, drawdown, returns, trades, timestamps and a RunConfig. Most
 * tests are tables of hand-worked cases looped under SCOPED_TRACE, so a failure names its case.
 * The helpers at the top build nanosecond timestamps and trades, and compare optional, NaN and
 * infinite expectations exactly while finite ones get a tolerance. Later tests check the tail
 * ratio against a full-sort reference, and check a CurvePass fed a repeated stretch in one call
 * against sample-by-sample input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "metrics/annualization.hpp"
#include "portfolio/metrics.hpp"
#include "metrics_compare.hpp"

namespace {

// NaN and Inf serve both as inputs and as expected values; the comparators below special-case them
// because NaN never equals itself and EXPECT_NEAR against an infinity fails (inf minus inf is
// NaN).
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// Timestamps are int64 nanoseconds, so one second is 1e9 ticks; the seconds-valued metrics come
// back on this scale, e.g. entry and exit 30 * kSec apart report 30 seconds.
constexpr int64_t kSec = 1'000'000'000;
// One calendar day in nanoseconds, 8.64e13, used for daily and weekly bar spacings.
constexpr int64_t kDay = 86'400 * kSec;
using Series = std::vector<double>;
using Opt = std::optional<double>;

// An absent expectation requires an absent result (value_or only feeds the message), an infinite
// one exact equality including sign, a finite one nearness within tol. ASSERT_TRUE in this void
// helper returns from the helper only, so the calling test continues.
void expect_opt(const Opt& got, const Opt& want, double tol, const char* what) {
    if (!want) {
        EXPECT_FALSE(got.has_value()) << what << " should be absent, is " << got.value_or(0);
        return;
    }
    ASSERT_TRUE(got.has_value()) << what << " should be " << *want;
    if (std::isinf(*want)) {
        EXPECT_EQ(*got, *want) << what;
    } else {
        EXPECT_NEAR(*got, *want, tol) << what;
    }
}
// Plain-double twin of expect_opt: a NaN expectation accepts any NaN, an infinity must match
// exactly, finite values use EXPECT_NEAR.
void expect_num(double got, double want, double tol, const char* what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " should be NaN, is " << got;
    } else if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what;
    } else {
        EXPECT_NEAR(got, want, tol) << what;
    }
}

// The default start is 1.7e9 seconds after the epoch, so start + i * step stays well inside int64
// for the small n used here; a step of 60 * kSec gives minute bars.
std::vector<int64_t> evenly_spaced(size_t n, int64_t step, int64_t start = 1'700'000'000 * kSec) {
    std::vector<int64_t> ts(n);
    for (size_t i = 0; i < n; ++i) ts[i] = start + static_cast<int64_t>(i) * step;
    return ts;
}

// Minimal trade with the given profit, return percentage and exit reason; size 1 at price 100
// makes each leg's price * size turnover 100.
tw::TradeRecord trade(double pnl, double return_pct, tw::ExitReason reason = tw::ExitReason::Signal) {
    tw::TradeRecord t;
    t.pnl = pnl;
    t.return_pct = return_pct;
    t.exit_reason = reason;
    t.size = 1.0;
    t.entry_price = 100.0;
    t.exit_price = 100.0;
    return t;
}

// ------------------------------------------------------------------------------------------
// Return-ratio statistics

struct RatioCase {
    const char* name;
    Series returns;
    // ppy is the annualisation factor and rf the annual risk-free rate, spread per period as rf /
    // ppy.
    double ppy, rf;
    double sharpe, sortino, omega;
    // Absent when too few usable values remain or they have no spread: in these rows skew needs
    // three values and kurtosis four.
    Opt skew, kurtosis;
    Opt consistency;  // positive among the nonzero returns, %
};

TEST(MetricsReturnStats, HandComputedSeries) {
    // For "mixed": deviations from the mean 0.005 are ±0.005 and ±0.025, squares sum to 0.0013, so
    // Sharpe is 0.005 / sqrt(0.0013 / 3) * sqrt(252) ≈ 3.8129 and Sortino 0.005 / 0.01 * sqrt(252)
    // ≈ 7.937. NaN inputs are dropped before anything is counted.
    const std::vector<RatioCase> cases{
        // mean 0.005, sd sqrt(0.0013/3); downside sqrt(0.0004/4) = 0.01; gains 0.04 / losses 0.02;
        // deviations symmetric, so no skew.
        {"mixed", {0.01, -0.02, 0.03, 0.0}, 252, 0.0, 3.8129334558, 7.9372539332, 2.0, 0.0, 0.3905325444, 200.0 / 3.0},
        // rf / ppy = 0.0001 comes off the mean; Omega keeps its 0 threshold.
        {"risk-free", {0.01, -0.02, 0.03, 0.0}, 252, 0.0252, 3.7366747867, 7.7785088545, 2.0, 0.0, 0.3905325444, 200.0 / 3.0},
        // Downside over all three values: sqrt(0.0009 / 3), not over the one negative value.
        {"downside over all", {0.02, 0.04, -0.03}, 1, 0.0, 0.2773500981, 0.5773502692, 2.0, -1.1520696383, std::nullopt, 200.0 / 3.0},
        // Five values: skew and excess kurtosis from exact central moments.
        {"five", {0.01, -0.02, 0.03, 0.0, 0.10}, 1, 0.0, 0.5200216680, 2.6832815730, 7.0, 1.4302630384, 2.3269192621, 75.0},
        // NaN skipped: two values left, too few for skew.
        {"nan skipped", {0.01, NaN, 0.02}, 4, 0.0, 4.2426406871, Inf, Inf, std::nullopt, std::nullopt, 100.0},
        // Too few for the ratios, enough for the consistency.
        {"one value", {NaN, 0.05, NaN}, 252, 0.0, 0.0, 0.0, 1.0, std::nullopt, std::nullopt, 100.0},
        {"empty", {}, 252, 0.0, 0.0, 0.0, 1.0, std::nullopt, std::nullopt, std::nullopt},
        {"all zero", {0, -0.0, 0, 0}, 252, 0.0, 0.0, 0.0, 1.0, std::nullopt, std::nullopt, std::nullopt},
        // No variance: Sharpe 0; downside 0.25 gives -sqrt(4); no gains: Omega 0.
        {"constant loss", {-0.25, -0.25, -0.25}, 4, 0.0, 0.0, -2.0, 0.0, std::nullopt, std::nullopt, 0.0},
        {"constant gain", {0.25, 0.25, 0.25}, 4, 0.0, 0.0, Inf, Inf, std::nullopt, std::nullopt, 100.0},
        // Gains only but below the risk-free rate: Sortino 0, not +inf.
        {"below risk-free", {0.001, 0.002}, 1, 0.01, -12.0208152802, 0.0, Inf, std::nullopt, std::nullopt, 100.0},
        // No positive annualisation: the risk-free rate is not applied.
        {"zero ppy", {0.01, 0.03}, 0, 0.5, 0.0, Inf, Inf, std::nullopt, std::nullopt, 100.0},
        // A loss of -0.0 is no loss: Sortino and Omega as with gains only.
        // Deviations -1, -4, 5 (/300): Sharpe 4 / sqrt(21), skew sqrt(6) * 20 / 14^1.5.
        {"negative zero", {0.01, -0.0, 0.03}, 1, 0.0, 0.8728715609, Inf, Inf, 0.9352195296, std::nullopt, 100.0},
        // Infinite returns: a NaN mean, so no variance (Sharpe 0); inf / inf elsewhere.
        {"infinities", {Inf, -Inf, 0.01}, 1, 0.0, 0.0, NaN, NaN, std::nullopt, std::nullopt, 200.0 / 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tw::ReturnStats s = tw::return_ratio_stats(c.returns, c.ppy, c.rf);
        // Sharpe and Sortino carry square roots and ten-digit constants, so they get 1e-8; Omega
        // and consistency are plain ratios of sums or counts and must match to 1e-12.
        expect_num(s.sharpe_ratio, c.sharpe, 1e-8, "sharpe");
        expect_num(s.sortino_ratio, c.sortino, 1e-8, "sortino");
        expect_num(s.omega_ratio, c.omega, 1e-12, "omega");
        expect_opt(s.return_skew, c.skew, 1e-8, "skew");
        expect_opt(s.return_kurtosis, c.kurtosis, 1e-8, "kurtosis");
        expect_opt(s.return_consistency_pct, c.consistency, 1e-12, "consistency");
    }
}

// ------------------------------------------------------------------------------------------
// Annualisation

TEST(MetricsAnnualization, ResolveRules) {
    // The resolver reads only the median positive step of these lists: one minute or one day.
    const auto minute = evenly_spaced(10, 60 * kSec);
    const auto daily = evenly_spaced(10, kDay);
    // Fields follow resolve_periods_per_year's argument order: explicit factor, timestamps, 24x7
    // flag, session minutes, and the fallback used when no positive step exists.
    struct Case {
        const char* name;
        Opt explicit_periods;
        std::vector<int64_t> ts;
        bool continuous;
        double session_minutes;
        double fallback;
        double want;
    };
    // A positive finite explicit factor wins; otherwise 375 one-minute bars per session times 252
    // sessions give 94,500 and an 870-minute session 219,240, while a continuous market, or a zero
    // or NaN session, counts 365 * 1440 = 525,600. Daily and weekly bars count calendar steps per
    // year (365, 365 / 7) rather than sessions.
    const std::vector<Case> cases{
        {"explicit wins", 52.0, minute, false, 375, 365, 52},
        {"explicit 0 is ignored", 0.0, minute, false, 375, 365, 94'500},
        {"explicit negative is ignored", -12.0, minute, false, 375, 365, 94'500},
        {"explicit NaN is ignored", NaN, minute, false, 375, 365, 94'500},
        // 375 one-minute bars per session x 252 sessions.
        {"NSE minute bars", std::nullopt, minute, false, 375, 365, 94'500},
        {"MCX minute bars", std::nullopt, minute, false, 870, 365, 219'240},
        // 365 days of minutes.
        {"continuous minute bars", std::nullopt, minute, true, 375, 365, 525'600},
        {"zero session length", std::nullopt, minute, false, 0, 365, 525'600},
        {"NaN session length", std::nullopt, minute, false, NaN, 365, 525'600},
        {"daily bars", std::nullopt, daily, false, 375, 252, 365},
        {"weekly bars", std::nullopt, evenly_spaced(5, 7 * kDay), false, 375, 252, 365.0 / 7.0},
        // 5-hour bars: 1.25 bars per session; 10-hour bars: under one, raised to one.
        {"long intraday bars", std::nullopt, evenly_spaced(4, 300 * 60 * kSec), false, 375, 365, 315},
        {"bars longer than a session", std::nullopt, evenly_spaced(4, 600 * 60 * kSec), false, 375, 365, 252},
        {"no timestamps", std::nullopt, {}, false, 375, 365, 365},
        {"one timestamp", std::nullopt, {5}, false, 375, 252, 252},
        {"no positive step", std::nullopt, {100, 100, 50, 50}, false, 375, 252, 252},
        // Steps 60 s, 0 (skipped), -30 s (skipped), 120 s: even count, median (60 + 120) / 2 = 90 s,
        // so 250 bars per session.
        {"even median, non-positive steps skipped", std::nullopt,
         {0, 60 * kSec, 60 * kSec, 30 * kSec, 150 * kSec}, false, 375, 365, 63'000},
        // Steps 60, 60, 600 s: the median ignores the gap.
        {"odd median", std::nullopt, {0, 60 * kSec, 120 * kSec, 720 * kSec}, false, 375, 365, 94'500},
        // The step between the extremes is wider than int64: saturates instead of overflowing.
        {"extreme timestamps", std::nullopt,
         {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}, false, 375, 365,
         31'536'000'000'000'000.0 / 9'223'372'036'854'775'807.0},
    };
    // The tolerance is relative, 1e-9 * |want|, so one check fits factors from about 0.0034 (365
    // days in nanoseconds over the saturated INT64_MAX step) up to 525,600.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(tw::resolve_periods_per_year(c.explicit_periods, c.ts, c.continuous,
                                                 c.session_minutes, c.fallback),
                    c.want, 1e-9 * std::fabs(c.want));
    }
}

TEST(MetricsAnnualization, ConfiguredAndLegacy) {
    const auto minute = evenly_spaced(10, 60 * kSec);
    tw::RunConfig cfg;
    // A default RunConfig leaves session_minutes unset, resolved as a 375-minute session: 375 *
    // 252 = 94,500 for minute bars.
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, minute), 94'500);  // unset = NSE session
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, {}), 365);          // metrics fallback
    // The same resolution given the runner's fallback yields 252 when there are no timestamps,
    // explicit factor or session, against 365 for the metrics path.
    EXPECT_DOUBLE_EQ(tw::configured_periods_per_year(std::nullopt, std::nullopt, {}, tw::kRunnerFallbackPeriods), 252);
    cfg.session_minutes = 480.0;  // CDS
    // 480 minutes times 252 sessions = 120,960 one-minute bars a year.
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, minute), 120'960);
    cfg.session_minutes = 0.0;  // 24x7
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, minute), 525'600);
    // A negative session length counts like zero: minute bars round the clock, 525,600.
    cfg.session_minutes = -1.0;
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, minute), 525'600);
    // An explicit factor takes precedence over the session rule.
    cfg.periods_per_year = 52.0;
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, minute), 52);
    // The legacy constant overrides even an explicit factor.
    cfg.legacy_annualization = true;
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, minute), 365);
    EXPECT_DOUBLE_EQ(tw::metrics_periods_per_year(cfg, {}), 365);
}

TEST(MetricsAnnualization, MedianStep) {
    // Absent when no consecutive difference is positive: the second list has steps 0 and -2 only.
    EXPECT_FALSE(tw::median_positive_step(std::vector<int64_t>{}).has_value());
    EXPECT_FALSE(tw::median_positive_step(std::vector<int64_t>{3, 3, 1}).has_value());
    // Unsorted steps 5, 1, 100, 2 -> middle pair 2 and 5.
    EXPECT_DOUBLE_EQ(*tw::median_positive_step(std::vector<int64_t>{0, 5, 6, 106, 108}), 3.5);
    // An odd count of positive steps (5, 1, 100) returns the middle one, 5.
    EXPECT_DOUBLE_EQ(*tw::median_positive_step(std::vector<int64_t>{0, 5, 6, 106}), 5.0);
}

// ------------------------------------------------------------------------------------------
// Selection and quantiles

TEST(MetricsQuantiles, SelectAndInterpolate) {
    // select_nth_value reorders v in place, so v is rebuilt for each k.
    for (size_t k = 0; k < 7; ++k) {
        Series v{5, -1, 4, 2, 3, 2, 9};
        const Series sorted{-1, 2, 2, 3, 4, 5, 9};
        const double x = tw::select_nth_value(v, k);
        EXPECT_EQ(x, sorted[k]);
        // Partition property: nothing left of k is greater and nothing right of it smaller; the
        // duplicate 2s may sit on either side.
        for (size_t i = 0; i < k; ++i) EXPECT_LE(v[i], x);
        for (size_t i = k + 1; i < v.size(); ++i) EXPECT_GE(v[i], x);
    }
    // 20 values 1..20 scrambled: pos 0.95 -> 1.95, pos 18.05 -> 19.05; exact positions need no
    // interpolation.
    Series v;
    // 7 is coprime with 20, so (i * 7) % 20 + 1 visits each of 1..20 exactly once, scrambled.
    for (int i = 0; i < 20; ++i) v.push_back(static_cast<double>((i * 7) % 20 + 1));
    EXPECT_NEAR(tw::interpolated_quantile(v, 0.05), 1.95, 1e-12);
    EXPECT_NEAR(tw::interpolated_quantile(v, 0.95), 19.05, 1e-12);
    EXPECT_DOUBLE_EQ(tw::interpolated_quantile(v, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(tw::interpolated_quantile(v, 1.0), 20.0);
    // Position 0.5 * 19 = 9.5 averages ranks 9 and 10, values 10 and 11.
    EXPECT_DOUBLE_EQ(tw::interpolated_quantile(v, 0.5), 10.5);
    Series single{7.5};
    // With one value n - 1 is zero, so every p lands on position 0.
    EXPECT_DOUBLE_EQ(tw::interpolated_quantile(single, 0.95), 7.5);
}

TEST(MetricsQuantiles, NanIsABrokenInvariant) {
    Series v{1, NaN, 3};
    // The input must be NaN-free; a NaN makes select_nth_value raise tw::InvariantFailure carrying
    // the message checked below, and FAIL is reached only if the call returns normally.
    try {
        tw::select_nth_value(v, 1);
        FAIL() << "expected an invariant failure";
    } catch (const tw::InvariantFailure& e) {
        EXPECT_STREQ(e.what(), "NaN filtered above");
    }
}

// ------------------------------------------------------------------------------------------
// Full metrics record

TEST(MetricsRecord, ControlledRun) {
    using R = tw::ExitReason;
    // Times are given in seconds and stored in nanoseconds; mae and mfe stay optional per trade,
    // and the coverage figures count only trades with both.
    auto make = [](uint64_t e_idx, uint64_t x_idx, int64_t e_s, int64_t x_s, double entry, double exit,
                   double size, double pnl, double fees, double ret, R reason, Opt mae, Opt mfe) {
        tw::TradeRecord t;
        t.entry_idx = e_idx;
        t.exit_idx = x_idx;
        t.entry_time = e_s * kSec;
        t.exit_time = x_s * kSec;
        t.entry_price = entry;
        t.exit_price = exit;
        t.size = size;
        t.pnl = pnl;
        t.fees = fees;
        t.return_pct = ret;
        t.exit_reason = reason;
        t.mae_pnl = mae;
        t.mfe_pnl = mfe;
        return t;
    };
    // pnl +18, 0, +10, -12, then -3 still open at the end.
    const std::vector<tw::TradeRecord> trades{
        make(0, 2, 0, 120, 100, 110, 2, 18, 2, 9.0, R::Signal, -4.0, 24.0),
        make(2, 3, 120, 180, 100, 104, 1, 0, 4, 0.0, R::TakeProfit, std::nullopt, std::nullopt),
        make(3, 5, 180, 300, 100, 112, 1, 10, 2, 10.0, R::Signal, -1.0, 14.0),
        make(5, 6, 300, 360, 110, 105, 2, -12, 2, -5.5, R::StopLoss, -12.0, 2.0),
        make(7, 10, 420, 600, 120, 118, 1, -3, 1, -2.5, R::EndOfData, -3.0, 1.0),
    };
    // Eleven equal samples ending at 1030 give net profit 30 and a 3 % return on 1000; the eleven
    // samples are also exposure's denominator.
    Series equity(11, 1000.0);
    equity.back() = 1030.0;
    // Three underwater runs of two samples each (indices 2-3, 6-7, 9-10) peaking at 2.5; squares
    // sum to 14.75 for the ulcer index and six samples are under water.
    const Series drawdown{0, 0, 1, 2, 0, 0, 0.5, 1.5, 0, 2.5, 1};
    // Minute bars from time 0, so the earliest run spans ts[3] - ts[2] = 60 seconds.
    const auto ts = evenly_spaced(11, 60 * kSec, 0);
    // Without the NaN these are the "mixed" returns of the ratio table; four values are short of
    // the 20 the tail ratio needs, so it is absent.
    const Series returns{NaN, 0.01, -0.02, 0.03, 0.0};
    tw::RunConfig cfg;
    cfg.initial_capital = 1000.0;
    // An explicit factor makes the ratios match the table whatever the timestamps.
    cfg.periods_per_year = 252.0;

    const tw::MetricsRecord m = tw::compute_backtest_metrics(equity, drawdown, returns, trades, ts, cfg);

    EXPECT_DOUBLE_EQ(m.start_value, 1000);
    EXPECT_DOUBLE_EQ(m.end_value, 1030);
    EXPECT_NEAR(m.total_return_pct, 3.0, 1e-12);
    EXPECT_EQ(m.total_trades, 5u);
    // EndOfData marks the last trade open, so four are closed and the win rate is 2 of 4.
    EXPECT_EQ(m.total_closed_trades, 4u);
    EXPECT_EQ(m.total_open_trades, 1u);
    EXPECT_DOUBLE_EQ(m.open_trade_pnl, -3);
    EXPECT_EQ(m.winning_trades, 2u);
    EXPECT_EQ(m.losing_trades, 1u);  // the zero trade is neither
    EXPECT_DOUBLE_EQ(m.win_rate_pct, 50);
    // Closed gains 18 + 10 = 28 over closed losses 12; the open -3 is left out.
    EXPECT_NEAR(m.profit_factor, 28.0 / 12.0, 1e-12);
    EXPECT_DOUBLE_EQ(m.expectancy, 4);  // (18 + 0 + 10 - 12) / 4
    // Deviations 14, -4, 6, -16: variance 504 / 3 = 168.
    EXPECT_NEAR(m.sqn, 2.0 * 4.0 / std::sqrt(168.0), 1e-12);
    // Fees of all five trades, the open one included: 2 + 4 + 2 + 2 + 1.
    EXPECT_DOUBLE_EQ(m.total_fees_paid, 11);
    EXPECT_DOUBLE_EQ(m.best_trade_pct, 10);
    EXPECT_DOUBLE_EQ(m.worst_trade_pct, -5.5);
    // Best, worst and the average take return_pct of every trade, open included: (9 + 0 + 10 - 5.5
    // - 2.5) / 5.
    EXPECT_NEAR(m.avg_trade_return_pct, 11.0 / 5.0, 1e-12);
    // Win and loss averages use closed trades only, (9 + 10) / 2 and -5.5; durations are exit_idx
    // - entry_idx bars, 2 and 2 for the winners, 1 for the loser.
    expect_opt(m.avg_win_pct, 9.5, 1e-12, "avg_win_pct");
    expect_opt(m.avg_loss_pct, -5.5, 1e-12, "avg_loss_pct");
    expect_opt(m.avg_winning_duration, 2.0, 1e-12, "avg_winning_duration");
    expect_opt(m.avg_losing_duration, 1.0, 1e-12, "avg_losing_duration");
    // +, 0, +, -, - (the open trade extends the losing streak).
    EXPECT_EQ(m.max_consecutive_wins, 2u);
    EXPECT_EQ(m.max_consecutive_losses, 2u);
    EXPECT_DOUBLE_EQ(m.avg_holding_period, 9.0 / 5.0);  // 2 + 1 + 2 + 1 + 3 bars
    // Seconds held, open trade included: 120 + 60 + 120 + 60 + 180 = 540.
    expect_opt(m.avg_holding_period_secs, 540.0 / 5.0, 1e-9, "avg_holding_period_secs");
    EXPECT_NEAR(m.exposure_pct, 9.0 / 11.0 * 100.0, 1e-12);
    // Average win over the magnitude of the average loss.
    EXPECT_NEAR(m.payoff_ratio, 9.5 / 5.5, 1e-12);
    // Entry and exit legs; the open trade only its entry: 420 + 204 + 212 + 430 + 120.
    EXPECT_DOUBLE_EQ(m.total_turnover, 1386);

    EXPECT_DOUBLE_EQ(m.max_drawdown_pct, 2.5);
    // All runs last two samples; the earliest is reported.
    EXPECT_EQ(m.max_drawdown_duration, 2u);
    expect_opt(m.max_drawdown_duration_secs, 60.0, 1e-12, "max_drawdown_duration_secs");
    EXPECT_NEAR(m.ulcer_index, std::sqrt(14.75 / 11.0), 1e-12);
    EXPECT_NEAR(m.time_under_water_pct, 6.0 / 11.0 * 100.0, 1e-12);
    // Averages the six underwater samples only: 8.5 / 6.
    expect_opt(m.avg_drawdown_pct, 8.5 / 6.0, 1e-12, "avg_drawdown_pct");
    // Total return 3 % over max drawdown 2.5 %.
    EXPECT_NEAR(m.calmar_ratio, 3.0 / 2.5, 1e-12);
    // Drawdown money 2.5 % of the initial 1000 = 25.
    EXPECT_NEAR(m.recovery_factor, 30.0 / 25.0, 1e-12);

    EXPECT_NEAR(m.sharpe_ratio, 3.8129334558, 1e-8);
    EXPECT_NEAR(m.sortino_ratio, 7.9372539332, 1e-8);
    EXPECT_DOUBLE_EQ(m.omega_ratio, 2.0);
    expect_opt(m.return_skew, 0.0, 1e-8, "return_skew");
    expect_opt(m.return_kurtosis, 0.3905325444, 1e-8, "return_kurtosis");
    expect_opt(m.tail_ratio, std::nullopt, 0, "tail_ratio");
    expect_opt(m.return_consistency_pct, 200.0 / 3.0, 1e-12, "return_consistency_pct");

    // Fees of every trade over the winners' profit before costs (20 + 12).
    expect_opt(m.cost_to_gross_profit_pct, 11.0 / 32.0 * 100.0, 1e-12, "cost_to_gross_profit_pct");
    // Net profit 30 over total fees 11.
    expect_opt(m.breakeven_cost_multiple, 30.0 / 11.0, 1e-12, "breakeven_cost_multiple");
    // Closed trades with both excursions: the two winners and the loser.
    expect_opt(m.mae_mfe_coverage_pct, 75.0, 1e-12, "mae_mfe_coverage_pct");
    // Mean of the adverse excursions -4, -1 and -12.
    expect_opt(m.avg_mae_pnl, -17.0 / 3.0, 1e-12, "avg_mae_pnl");
    // 32 is the winners' profit before costs (20 + 12), 38 their favourable excursions (24 + 14).
    expect_opt(m.mfe_capture_ratio, 32.0 / 38.0, 1e-12, "mfe_capture_ratio");
}

// With no data, start and end fall back to initial capital, plain figures and counts to zero,
// Omega to 1, and every optional figure is absent.
TEST(MetricsRecord, EmptyRun) {
    tw::RunConfig cfg;
    cfg.initial_capital = 5000.0;
    const tw::MetricsRecord m = tw::compute_backtest_metrics({}, {}, {}, {}, {}, cfg);
    EXPECT_EQ(m.start_value, 5000);
    EXPECT_EQ(m.end_value, 5000);
    for (double v : {m.total_return_pct, m.sharpe_ratio, m.sortino_ratio, m.calmar_ratio, m.max_drawdown_pct,
                     m.ulcer_index, m.time_under_water_pct, m.win_rate_pct, m.profit_factor, m.expectancy,
                     m.sqn, m.open_trade_pnl, m.total_fees_paid, m.best_trade_pct, m.worst_trade_pct,
                     m.avg_trade_return_pct, m.avg_holding_period, m.exposure_pct, m.payoff_ratio,
                     m.recovery_factor, m.total_turnover}) {
        // EXPECT_EQ against 0.0 also accepts -0.0, since the two compare equal.
        EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(m.omega_ratio, 1.0);
    for (uint64_t v : {m.max_drawdown_duration, m.total_trades, m.total_closed_trades, m.total_open_trades,
                       m.winning_trades, m.losing_trades, m.max_consecutive_wins, m.max_consecutive_losses}) {
        EXPECT_EQ(v, 0u);
    }
    for (const Opt& v : {m.max_drawdown_duration_secs, m.avg_win_pct, m.avg_loss_pct, m.avg_winning_duration,
                         m.avg_losing_duration, m.avg_holding_period_secs, m.return_skew, m.return_kurtosis,
                         m.tail_ratio, m.cost_to_gross_profit_pct, m.breakeven_cost_multiple,
                         m.return_consistency_pct, m.avg_drawdown_pct, m.mae_mfe_coverage_pct, m.avg_mae_pnl,
                         m.mfe_capture_ratio}) {
        EXPECT_FALSE(v.has_value());
    }
}

TEST(MetricsRecord, TradeEdgeCases) {
    using R = tw::ExitReason;
    tw::RunConfig cfg;
    cfg.initial_capital = 100.0;
    const Series equity(4, 100.0);
    // Drawdown, returns and timestamps are empty, so seconds figures come only from trade times
    // and exposure divides by the four equity samples.
    auto run = [&](const std::vector<tw::TradeRecord>& trades, const Series& eq) {
        return tw::compute_backtest_metrics(eq, {}, {}, trades, {}, cfg);
    };

    {
        SCOPED_TRACE("only winners");
        const auto m = run({trade(5, 5), trade(3, 3)}, equity);
        // No losses give +inf profit factor and payoff ratio, while avg_loss_pct is absent.
        EXPECT_EQ(m.profit_factor, Inf);
        EXPECT_FALSE(m.avg_loss_pct.has_value());
        EXPECT_EQ(m.payoff_ratio, Inf);
        EXPECT_EQ(m.max_consecutive_wins, 2u);
    }
    {
        SCOPED_TRACE("all flat");
        // Zero pnl counts as neither win nor loss, so every gain-based figure is 0 and
        // cost-to-profit has nothing to divide by.
        const auto m = run({trade(0, 0), trade(0, 0), trade(0, 0)}, equity);
        EXPECT_EQ(m.profit_factor, 0.0);
        EXPECT_EQ(m.win_rate_pct, 0.0);
        EXPECT_EQ(m.max_consecutive_wins, 0u);
        EXPECT_EQ(m.max_consecutive_losses, 0u);
        EXPECT_EQ(m.payoff_ratio, 0.0);
        EXPECT_EQ(m.sqn, 0.0);  // no variance
        EXPECT_FALSE(m.cost_to_gross_profit_pct.has_value());
    }
    {
        SCOPED_TRACE("streaks");
        // A loss resets the winning streak, but a NaN pnl neither counts nor breaks it, so 1, NaN,
        // 1 is a streak of two.
        EXPECT_EQ(run({trade(1, 1), trade(-1, -1), trade(1, 1)}, equity).max_consecutive_wins, 1u);
        EXPECT_EQ(run({trade(1, 1), trade(NaN, 0), trade(1, 1)}, equity).max_consecutive_wins, 2u);
        // A zero trade is skipped the same way: -1, 0, -2 is a losing streak of two.
        const auto m = run({trade(-1, -1), trade(0, 0), trade(-2, -2), trade(3, 3), trade(-1, -1)}, equity);
        EXPECT_EQ(m.max_consecutive_losses, 2u);
        EXPECT_EQ(m.max_consecutive_wins, 1u);
    }
    {
        SCOPED_TRACE("one closed trade");
        // A sample sd needs two values, so SQN is 0; with no gain, profit factor and payoff are 0.
        const auto m = run({trade(-7, -7)}, equity);
        EXPECT_EQ(m.sqn, 0.0);
        EXPECT_EQ(m.expectancy, -7.0);
        EXPECT_EQ(m.profit_factor, 0.0);
        EXPECT_EQ(m.payoff_ratio, 0.0);
    }
    {
        SCOPED_TRACE("open and settled trades");
        // EndOfData counts as open and Settlement as closed, one trade of each.
        auto open = trade(4, 4, R::EndOfData);
        open.size = 2;
        open.entry_price = 10;
        open.exit_price = 12;
        open.fees = 0.5;
        open.mae_pnl = -1.0;
        open.mfe_pnl = 5.0;
        open.entry_idx = 1;
        open.exit_idx = 3;
        auto settled = trade(-2, -20, R::Settlement);
        settled.size = 1;
        settled.entry_price = 10;
        settled.exit_price = 8;
        const auto m = run({open, settled}, equity);
        EXPECT_EQ(m.total_open_trades, 1u);
        EXPECT_EQ(m.total_closed_trades, 1u);
        EXPECT_EQ(m.open_trade_pnl, 4.0);
        EXPECT_EQ(m.win_rate_pct, 0.0);          // the winner is open
        EXPECT_FALSE(m.avg_win_pct.has_value());
        // Expectancy averages closed trades only: the settled -2.
        EXPECT_EQ(m.expectancy, -2.0);
        EXPECT_EQ(m.best_trade_pct, 4.0);        // open trades count here
        // The average return takes both trades, (4 - 20) / 2, and the open winner alone makes a
        // winning streak of one.
        EXPECT_EQ(m.avg_trade_return_pct, -8.0);
        EXPECT_EQ(m.max_consecutive_wins, 1u);
        // Fees count whether a trade is open or closed.
        EXPECT_EQ(m.total_fees_paid, 0.5);
        EXPECT_EQ(m.total_turnover, 20.0 + 10.0);  // entry legs only
        // The open trade's 3 - 1 = 2 bars and the settled trade's 0 average to 1.
        EXPECT_EQ(m.avg_holding_period, 1.0);
        EXPECT_EQ(m.exposure_pct, 50.0);           // 2 bars over 4 samples
        expect_opt(m.mae_mfe_coverage_pct, 0.0, 0, "coverage");  // the settled trade has none
        EXPECT_FALSE(m.avg_mae_pnl.has_value());
        EXPECT_FALSE(m.mfe_capture_ratio.has_value());
    }
    {
        SCOPED_TRACE("only open trades");
        // With no closed trade, expectancy is 0 and coverage absent rather than 0 %.
        const auto m = run({trade(1, 1, R::EndOfData)}, equity);
        EXPECT_EQ(m.total_closed_trades, 0u);
        EXPECT_EQ(m.expectancy, 0.0);
        EXPECT_FALSE(m.mae_mfe_coverage_pct.has_value());
    }
    {
        SCOPED_TRACE("exposure cap and empty equity");
        auto a = trade(1, 1);
        a.entry_idx = 0;
        a.exit_idx = 3;
        auto b = trade(1, 1);
        b.entry_idx = 0;
        b.exit_idx = 3;
        // Held bars are summed over trades and capped at 100 %: two 3-bar trades over 4 samples
        // would be 150 %. With no equity samples the figure is 0.
        EXPECT_EQ(run({a, b}, equity).exposure_pct, 100.0);  // 6 bars over 4 samples
        EXPECT_EQ(run({a, b}, {}).exposure_pct, 0.0);
    }
    {
        SCOPED_TRACE("holding time");
        auto a = trade(1, 1);
        a.entry_time = 10 * kSec;
        a.exit_time = 40 * kSec;
        auto b = trade(1, 1);
        b.entry_time = -5 * kSec;  // before 1970 is fine
        b.exit_time = 5 * kSec;
        // Spans of 30 s and 10 s average to 20; a negative time is simply an earlier instant.
        expect_opt(run({a, b}, equity).avg_holding_period_secs, 20.0, 1e-12, "secs");
        auto back = trade(1, 1);
        back.entry_time = 50 * kSec;
        back.exit_time = 49 * kSec;
        // One trade whose exit time precedes its entry makes the whole average absent.
        expect_opt(run({a, back, b}, equity).avg_holding_period_secs, std::nullopt, 0, "secs");
        // Extremes do not overflow.
        auto wide = trade(1, 1);
        wide.entry_time = std::numeric_limits<int64_t>::min();
        wide.exit_time = std::numeric_limits<int64_t>::max();
        // INT64_MIN to INT64_MAX is 2^64 - 1 nanoseconds, beyond int64; the expected
        // 18,446,744,073.7 s shows the span is computed without wrapping.
        expect_opt(run({wide}, equity).avg_holding_period_secs, 18446744073.709551615, 1e-3, "secs");
    }
    {
        SCOPED_TRACE("exit index before entry index");
        auto t = trade(1, 1);
        t.entry_idx = 5;
        t.exit_idx = 2;
        const auto m = run({t}, equity);
        // An exit index before the entry index contributes zero bars to holding and exposure.
        EXPECT_EQ(m.avg_holding_period, 0.0);
        EXPECT_EQ(m.exposure_pct, 0.0);
    }
    {
        SCOPED_TRACE("NaN returns of trades");
        const auto m = run({trade(1, NaN), trade(-1, NaN)}, equity);
        // NaN trade returns are skipped; with none left best and worst are 0, with only -3 left it
        // is both.
        EXPECT_EQ(m.best_trade_pct, 0.0);
        EXPECT_EQ(m.worst_trade_pct, 0.0);
        const auto n = run({trade(1, NaN), trade(-1, -3)}, equity);
        EXPECT_EQ(n.best_trade_pct, -3.0);
        EXPECT_EQ(n.worst_trade_pct, -3.0);
    }
    {
        SCOPED_TRACE("excursion capture needs positive favourable excursion");
        auto w = trade(5, 5);
        w.mae_pnl = -1.0;
        w.mfe_pnl = 0.0;
        const auto m = run({w}, equity);
        // Both excursions give full coverage and an mae average, but a zero favourable excursion
        // leaves capture nothing to divide by.
        expect_opt(m.mae_mfe_coverage_pct, 100.0, 0, "coverage");
        expect_opt(m.avg_mae_pnl, -1.0, 0, "mae");
        EXPECT_FALSE(m.mfe_capture_ratio.has_value());
    }
}

TEST(MetricsRecord, ReturnAndDrawdownRatios) {
    tw::RunConfig cfg;
    cfg.initial_capital = 100.0;
    const Series flat(5, 0.0);
    struct Case {
        const char* name;
        double start, end;
        Series drawdown;
        double total_return, calmar, recovery;
        Opt breakeven;
    };
    // Total return is (end - start) / start * 100; Calmar divides it by max drawdown, 10 / 4.
    // Recovery divides net profit by max drawdown % of the start, 10 / 4. A zero-pnl trade with
    // fee 1 makes break-even equal to net profit, absent on a loss. Negative start: 110 / -100 =
    // -110 %, Calmar -27.5, recovery +inf.
    const std::vector<Case> cases{
        {"flat curve, gain", 100, 110, flat, 10, Inf, Inf, 10.0},
        {"flat curve, loss", 100, 90, flat, -10, 0, 0, std::nullopt},
        {"drawdown, gain", 100, 110, {0, 4, 0}, 10, 2.5, 2.5, 10.0},
        {"drawdown, loss", 100, 95, {0, 10, 5}, -5, -0.5, -0.5, std::nullopt},
        // Without a positive start the drawdown has no money value.
        {"negative start", -100, 10, {0, 4, 0}, -110, -27.5, Inf, 110.0},
        {"zero start, gain", 0, 10, {0, 4, 0}, Inf, Inf, Inf, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // initial_capital is reset per case to match the first equity sample.
        cfg.initial_capital = c.start;
        const Series equity{c.start, c.end};
        auto fee = trade(0, 0);
        fee.fees = 1.0;
        const auto m = tw::compute_backtest_metrics(equity, c.drawdown, {}, std::vector<tw::TradeRecord>{fee}, {}, cfg);
        expect_num(m.total_return_pct, c.total_return, 1e-12, "total_return_pct");
        expect_num(m.calmar_ratio, c.calmar, 1e-12, "calmar");
        expect_num(m.recovery_factor, c.recovery, 1e-12, "recovery");
        expect_opt(m.breakeven_cost_multiple, c.breakeven, 1e-12, "breakeven");
    }
}

TEST(MetricsRecord, DrawdownRuns) {
    tw::RunConfig cfg;
    struct Case {
        const char* name;
        Series drawdown;
        std::vector<int64_t> ts;
        uint64_t duration;
        Opt secs;
        double max_dd, under_water;
        Opt avg;
    };
    // Duration counts samples in the longest run of positive drawdown; its seconds span the run's
    // first to last timestamp, 0 for one sample, and are absent when the run passes the timestamps
    // or they go backwards. Time under water divides by all samples, NaN included: 3 of 5 = 60 %.
    const std::vector<Case> cases{
        {"one second apart", {0, 2, 3, 0, 1, 4, 0}, evenly_spaced(7, kSec), 2, 1.0, 4, 400.0 / 7.0, 2.5},
        // Equally long runs: the earliest one is measured, even if a later one spans more time.
        {"earliest of equal runs", {0, 2, 3, 0, 1, 4, 0}, {0, kSec, 2 * kSec, 3 * kSec, 4 * kSec, 10 * kSec, 11 * kSec},
         2, 1.0, 4, 400.0 / 7.0, 2.5},
        // A strictly longer later run replaces it; the span stops at the last underwater sample.
        {"longer later run", {1, 0, 1, 1, 1, 0}, evenly_spaced(6, 2 * kSec), 3, 4.0, 1, 400.0 / 6.0, 1.0},
        {"one-sample run", {0, 3, 0}, evenly_spaced(3, kSec), 1, 0.0, 3, 100.0 / 3.0, 3.0},
        {"never under water", {0, 0, 0}, evenly_spaced(3, kSec), 0, std::nullopt, 0, 0, std::nullopt},
        {"too few timestamps", {0, 2, 3}, {5}, 2, std::nullopt, 3, 200.0 / 3.0, 2.5},
        {"run beyond the timestamps", {0, 0, 0, 2, 3}, evenly_spaced(4, kSec), 2, std::nullopt, 3, 40, 2.5},
        {"timestamps going backwards", {0, 2, 3}, {30 * kSec, 20 * kSec, 10 * kSec}, 2, std::nullopt, 3, 200.0 / 3.0, 2.5},
        // NaN is ignored by the maximum and ends a run.
        {"NaN values", {NaN, 1, NaN, 2, 3}, evenly_spaced(5, kSec), 2, 1.0, 3, 60, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only drawdown and timestamps are given; equity, returns and trades are empty.
        const auto m = tw::compute_backtest_metrics({}, c.drawdown, {}, {}, c.ts, cfg);
        EXPECT_EQ(m.max_drawdown_duration, c.duration);
        expect_opt(m.max_drawdown_duration_secs, c.secs, 1e-12, "secs");
        EXPECT_EQ(m.max_drawdown_pct, c.max_dd);
        EXPECT_NEAR(m.time_under_water_pct, c.under_water, 1e-12);
        expect_opt(m.avg_drawdown_pct, c.avg, 1e-12, "avg_drawdown_pct");
    }
    // Root mean square over every sample; a NaN poisons only this figure.
    const auto m = tw::compute_backtest_metrics({}, Series{0, 3, 4, 0}, {}, {}, {}, cfg);
    // sqrt((9 + 16) / 4).
    EXPECT_NEAR(m.ulcer_index, 2.5, 1e-12);
    EXPECT_TRUE(std::isnan(tw::compute_backtest_metrics({}, Series{1, NaN}, {}, {}, {}, cfg).ulcer_index));
}

TEST(MetricsRecord, ReturnFigures) {
    tw::RunConfig cfg;
    // Computes only from returns, isolating the tail ratio.
    auto tail = [&](const Series& r) { return tw::compute_backtest_metrics({}, {}, r, {}, {}, cfg).tail_ratio; };
    // -4 .. 15 scrambled with NaN between: q05 = -3.05, q95 = 14.05.
    Series r;
    // (i * 3) % 20 is a permutation of 0..19, so the values are -0.04..0.15, with a NaN after
    // every fifth: 20 real values and four NaNs.
    for (int i = 0; i < 20; ++i) {
        r.push_back(static_cast<double>((i * 3) % 20 - 4) / 100.0);
        if (i % 5 == 0) r.push_back(NaN);
    }
    // |q95 / q05| over the non-NaN returns: 0.1405 / 0.0305.
    expect_opt(tail(r), 14.05 / 3.05, 1e-12, "tail_ratio");
    Series nineteen(r);
    // The first element is the i = 0 value -0.04, leaving 19 real values, one short of 20.
    nineteen.erase(nineteen.begin());  // drops one real value
    expect_opt(tail(nineteen), std::nullopt, 0, "19 values");
    Series zero_q05{0, 0};
    for (int i = 1; i <= 18; ++i) zero_q05.push_back(i / 100.0);
    // q05 falls between the two zeros, and a zero q05 leaves the ratio absent instead of infinite.
    expect_opt(tail(zero_q05), std::nullopt, 0, "q05 exactly 0");

    // Against a full sort, on lists with many ties and of varied lengths.
    uint64_t state = 12345;
    for (size_t n = 20; n < 120; n += 7) {
        Series x;
        for (size_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            x.push_back(static_cast<double>(static_cast<int>(state >> 59) - 12) / 100.0);
        }
        Series sorted(x);
        std::sort(sorted.begin(), sorted.end());
        auto q = [&](double p) {
            // Reference quantile at position p * (n - 1), interpolating toward the next rank.
            const double pos = p * static_cast<double>(n - 1);
            const size_t lo = static_cast<size_t>(pos);
            const size_t hi = std::min(lo + 1, n - 1);
            return sorted[lo] + (pos - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
        };
        SCOPED_TRACE(n);
        const double q05 = q(0.05);
        // The expectation is absent exactly when q05 is zero.
        expect_opt(tail(x), q05 == 0.0 ? Opt{} : Opt{std::fabs(q(0.95) / q05)}, 1e-12, "tail vs sort");
    }

    // The tail ratio depends on the values only: not on their order, nor on the sign of a zero,
    // on the histogram path (100,000 values) as on short lists. Zeros are over a third of the
    // values and few are positive, so q95 falls among the zeros: the ratio is +0.0 either way.
    for (size_t n : {25, 100'000}) {
        SCOPED_TRACE(n);
        Series x;
        for (size_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const int k = static_cast<int>(state >> 58);  // 0..63
            x.push_back(k < 24 ? (k % 2 == 0 ? 0.0 : -0.0) : k == 24 ? NaN : static_cast<double>(k - 62) / 1000.0);
        }
        Series flipped(x.rbegin(), x.rend());
        // Reverses the order and negates every zero (== 0.0 matches both signs), so any dependence
        // on order or zero sign shows in the bits.
        for (double& v : flipped) {
            if (v == 0.0) v = -v;
        }
        const Opt a = tail(x), b = tail(flipped);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        // bit_cast compares bit patterns, so +0.0 and -0.0 differ here, unlike ==.
        EXPECT_EQ(std::bit_cast<uint64_t>(*a), std::bit_cast<uint64_t>(*b));
        EXPECT_EQ(std::bit_cast<uint64_t>(*a), 0u);
    }

    auto consistency = [&](const Series& x) {
        return tw::compute_backtest_metrics({}, {}, x, {}, {}, cfg).return_consistency_pct;
    };
    // Positive among the nonzero non-NaN returns: 0.01, 0.03, 0.04 of four is 75 %.
    expect_opt(consistency({0.01, 0, NaN, -0.02, 0.03, 0.04}), 75.0, 1e-12, "consistency");
    expect_opt(consistency({0, NaN, 0}), std::nullopt, 0, "all zero");
}

// Mostly flat runs: the returns are exact zeros but for a few stretches, so the tail ratio's
// quantiles fall among the zeros (read without any selection), on their edge, or beyond them.
// Each case equals the figure of a full sort, bit for bit.
TEST(MetricsRecord, MostlyFlatTailRatioEqualsTheFullSort) {
    tw::RunConfig cfg;
    // The comparator puts -0.0 before +0.0 so equal zeros have a fixed order; a position exactly
    // on a rank is read directly because -0.0 plus a zero fraction yields +0.0 and would change
    // the bits.
    auto by_sort = [](const Series& r) -> Opt {
        Series v;
        for (double x : r) {
            if (!std::isnan(x)) v.push_back(x);
        }
        if (v.size() < 20) return std::nullopt;
        // Numeric order, a negative zero before a positive one.
        std::sort(v.begin(), v.end(),
                  [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
        auto q = [&](double p) {
            const double pos = p * static_cast<double>(v.size() - 1);
            const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
            return lo == hi ? v[lo] : v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
        };
        const double q05 = q(0.05);
        // Also true for -0.0.
        if (q05 == 0.0) return std::nullopt;
        return std::fabs(q(0.95) / q05);
    };
    struct Case {
        const char* name;
        size_t n, negatives, positives;
        bool negative_zeros;
    };
    const Case cases[] = {
        {"both quantiles among the zeros", 100'000, 1'000, 1'000, false},
        {"q95 among the zeros", 100'000, 20'000, 1'000, false},
        {"q05 among the zeros", 100'000, 1'000, 20'000, false},
        // 20,000 values: q05 interpolates between ranks 999 (the largest negative) and 1000 (the
        // first zero).
        {"q05 on the edge of the zeros", 20'000, 1'000, 3'000, false},
        {"beyond the zeros", 50'000, 10'000, 10'000, false},
        {"zeros of both signs", 100'000, 4'000, 800, true},
    };
    uint64_t state = 99;
    // Returns the top 53 bits of the state.
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 11;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Series r(c.n, 0.0);
        if (c.negative_zeros) {
            // Every third sample becomes -0.0 before the nonzero returns overwrite some of them.
            for (size_t i = 0; i < c.n; i += 3) r[i] = -0.0;
        }
        // Short stretches of nonzero returns spread over the run (held positions between flat
        // runs), exactly as many of each sign as the case says.
        const size_t nonzero = c.negatives + c.positives;
        for (size_t k = 0; k < nonzero; ++k) {
            // Groups of four adjacent slots spaced n / (nonzero / 4 + 1) apart: for the first case
            // 2,000 values give 100,000 / 501 = 199, so the last group starts at 499 * 199 =
            // 99,301, inside the run.
            const size_t at = k / 4 * (c.n / (nonzero / 4 + 1)) + k % 4;
            // Magnitudes are 1e-6..5e-3 and never zero, so the sign counts hold exactly.
            const double magnitude = static_cast<double>(1 + next() % 5000) * 1e-6;
            // Even k fill negatives first, odd k positives first: with 20,000 and 1,000, all
            // 10,500 even slots are negative, and of the 10,500 odd ones 1,000 positive and 9,500
            // negative.
            r[at] = k % 2 == 0 ? (k / 2 < c.negatives ? -magnitude : magnitude)
                               : (k / 2 < c.positives ? magnitude : -magnitude);
        }
        // The NaN shifts later values by one and must be skipped by both sides, leaving n real
        // values.
        r.insert(r.begin() + static_cast<std::ptrdiff_t>(c.n / 2), NaN);
        const Opt got = tw::compute_backtest_metrics({}, {}, r, {}, {}, cfg).tail_ratio;
        const Opt want = by_sort(r);
        // Presence must agree before the bits are compared.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
            EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want));
        }
    }
}

// A stretch of equal samples added at once gives the figures of adding them one by one.
TEST(MetricsPasses, RepeatedSamplesEqualOneByOne) {
    // Both zero signs, a tiny value whose square underflows to zero, NaN and Inf, each repeated 1,
    // 2 and 9000 times between varied neighbours.
    const double values[] = {0.0, -0.0, 2.5, -1.25, 1e-300, NaN, Inf};
    tw::RunConfig cfg;
    cfg.periods_per_year = 252.0;
    for (double lead : {0.0, 3.0, -0.5}) {
        for (double v : values) {
            for (size_t count : {1, 2, 9000}) {
                SCOPED_TRACE(testing::Message() << "lead " << lead << " value " << v << " count " << count);
                // Three leading samples, the stretch, two trailing samples.
                Series list{lead, 1.5, lead};
                list.insert(list.end(), count, v);
                list.push_back(0.25);
                list.push_back(lead);
                // Each sample feeds list[i] as both drawdown and return, matching b, which passes
                // list in both places.
                tw::CurvePass at_once(list.size());
                for (size_t i = 0; i < 3; ++i) at_once.add(i, list[i], list[i]);
                // Indices 3 .. 3 + count - 1 go in by one add_repeated call on each part; the
                // trailing samples then resume at 3 + count.
                at_once.drawdown.add_repeated(3, count, v);
                at_once.returns.add_repeated(3, count, v);
                at_once.tail.tally().add_repeated(3, count, v);
                for (size_t i = 3 + count; i < list.size(); ++i) at_once.add(i, list[i], list[i]);
                // The pass is moved into the overload with the same inputs; b recomputes from the
                // plain lists and the two records must agree.
                const auto a = tw::compute_backtest_metrics(std::move(at_once), {}, list, list, {}, {}, cfg);
                const auto b = tw::compute_backtest_metrics({}, list, list, {}, {}, cfg);
                tw::test_support::expect_same_metrics(a, b, "repeated");
            }
        }
    }
}

TEST(MetricsRecord, AnnualisationReachesTheRatios) {
    // Same returns, different bar spacing and settings: Sharpe scales with sqrt(periods per year).
    const Series returns{0.01, -0.02, 0.03, 0.0};
    // Per-bar Sharpe, mean 0.005 over the sample sd; the per-bar Sortino is 0.005 / 0.01 = 0.5.
    const double per_bar = 0.005 / std::sqrt(0.0013 / 3.0);
    const auto minute = evenly_spaced(4, 60 * kSec);
    const auto daily = evenly_spaced(4, kDay);
    struct Case {
        const char* name;
        std::vector<int64_t> ts;
        Opt session, explicit_ppy;
        bool legacy;
        double ppy;
    };
    // Minute bars with the default session give 94,500, a zero session 525,600, daily bars or no
    // timestamps 365; an explicit 12 wins unless legacy_annualization forces 365.
    const std::vector<Case> cases{
        {"NSE minutes", minute, std::nullopt, std::nullopt, false, 94'500},
        {"24x7 minutes", minute, 0.0, std::nullopt, false, 525'600},
        {"daily", daily, std::nullopt, std::nullopt, false, 365},
        {"no timestamps", {}, std::nullopt, std::nullopt, false, 365},
        {"explicit", minute, std::nullopt, 12.0, false, 12},
        {"legacy", minute, std::nullopt, 12.0, true, 365},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw::RunConfig cfg;
        cfg.session_minutes = c.session;
        cfg.periods_per_year = c.explicit_ppy;
        cfg.legacy_annualization = c.legacy;
        const auto m = tw::compute_backtest_metrics({}, {}, returns, {}, c.ts, cfg);
        // Both ratios scale by sqrt(ppy), so the tolerance does too.
        EXPECT_NEAR(m.sharpe_ratio, per_bar * std::sqrt(c.ppy), 1e-9 * std::sqrt(c.ppy));
        EXPECT_NEAR(m.sortino_ratio, 0.5 * std::sqrt(c.ppy), 1e-9 * std::sqrt(c.ppy));
    }
    // The risk-free rate is spread over the same periods.
    tw::RunConfig cfg;
    cfg.periods_per_year = 252.0;
    cfg.risk_free_rate = 0.0252;
    const auto m = tw::compute_backtest_metrics({}, {}, returns, {}, {}, cfg);
    // 0.0252 / 252 = 0.0001 per period comes off the mean, as in the ratio table's "risk-free"
    // row.
    EXPECT_NEAR(m.sharpe_ratio, 3.7366747867, 1e-8);
}

}  // namespace
