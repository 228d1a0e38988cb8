/*
 * Tests the metrics the strategy runner computes. It checks per-trade Sharpe and Sortino under
 * legacy annualisation, against the two-pass formulas and at their edge cases, and which record
 * fields the runner fills. It also covers guarded Calmar and profit-factor values for zero
 * denominators, how periods per year are chosen for per-bar ratios, and the result of a run
 * without bars.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/config.hpp"
#include "core/types.hpp"
#include "strategies/book.hpp"
#include "strategies/runner_metrics.hpp"

namespace {

using tw::TradeRecord;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds trades carrying only returns and profits. Where pnls is shorter, each missing profit
// takes the trade's return value.
std::vector<TradeRecord> trades_with(const std::vector<double>& return_pcts, const std::vector<double>& pnls = {}) {
    std::vector<TradeRecord> out;
    for (size_t i = 0; i < return_pcts.size(); ++i) {
        TradeRecord t;
        t.return_pct = return_pcts[i];
        t.pnl = i < pnls.size() ? pnls[i] : return_pcts[i];
        out.push_back(t);
    }
    return out;
}

// The per-trade ratios by the two-pass textbook formulas: sqrt(252) x mean / deviation.
tw::SharpeSortino two_pass(const std::vector<double>& return_pcts) {
    // Returns are in percent and are divided by 100. Both deviations use the k - 1 divisor, and
    // the downside one sums the squares of negative returns only, uncentred, so at least two
    // returns are needed.
    const double k = static_cast<double>(return_pcts.size());
    double mean = 0.0;
    for (double r : return_pcts) mean += r / 100.0;
    mean /= k;
    double var = 0.0;
    double down = 0.0;
    for (double r : return_pcts) {
        const double x = r / 100.0;
        var += (x - mean) * (x - mean);
        down += x < 0.0 ? x * x : 0.0;
    }
    var /= k - 1.0;
    down /= k - 1.0;
    return {std::sqrt(252.0) * mean / std::sqrt(var), std::sqrt(252.0) * mean / std::sqrt(down)};
}

// These are the edge cases where the two-pass formulas would divide by zero. Fewer than two
// trades, or no spread, give a Sharpe of 0, and no losing trade gives an infinite Sortino. For
// returns of 1 % and 3 % the mean is 0.02 and the variance is (0.01² + 0.01²) / 1 = 0.0002.
TEST(RunnerMetrics, LegacyTradeRatiosTable) {
    struct Case {
        const char* name;
        std::vector<double> returns;
        double sharpe;
        double sortino;
    };
    const Case cases[] = {
        {"no trades", {}, 0.0, 0.0},
        {"one winning trade: Sortino infinite", {2.0}, 0.0, kInf},
        {"one losing trade", {-2.0}, 0.0, 0.0},
        {"no losing trade: Sortino infinite", {1.0, 3.0}, std::sqrt(252.0) * 0.02 / std::sqrt(0.0002), kInf},
        {"equal returns: no variance", {1.0, 1.0, 1.0}, 0.0, kInf},
        // downside variance (0.0001 + 0.0001) / (2 - 1)
        {"equal losses", {-1.0, -1.0}, 0.0, std::sqrt(252.0) * -0.01 / std::sqrt(0.0002)},
    };
    for (const Case& c : cases) {
        const tw::SharpeSortino r = tw::legacy_trade_ratios(trades_with(c.returns));
        EXPECT_NEAR(r.sharpe, c.sharpe, 1e-9) << c.name;
        // An infinite expectation is compared exactly, because the distance inf - inf is NaN and
        // would fail a tolerance check.
        if (std::isinf(c.sortino)) {
            EXPECT_EQ(r.sortino, c.sortino) << c.name;
        } else {
            EXPECT_NEAR(r.sortino, c.sortino, 1e-9) << c.name;
        }
    }
}

TEST(RunnerMetrics, LegacyTradeRatiosMatchTheTwoPassFormulas) {
    const std::vector<double> returns = {2.0, -1.0, 3.0, -4.0, 0.5};
    const tw::SharpeSortino want = two_pass(returns);
    const tw::SharpeSortino got = tw::legacy_trade_ratios(trades_with(returns));
    EXPECT_NEAR(got.sharpe, want.sharpe, 1e-12);
    EXPECT_NEAR(got.sortino, want.sortino, 1e-12);
}

// Equity going from 1000 to 1100 is a 10 % return, and the largest drawdown is 10 (the NaN sample
// does not count), so Calmar is 10 / 10 = 1. Profits of 30 and 50 win, -10 loses and 0 counts as
// neither, giving a win rate of 2 in 4, or 50 %, and a profit factor of (30 + 50) / 10 = 8.
TEST(RunnerMetrics, SubsetOfTheRecord) {
    tw::RunConfig cfg;
    cfg.initial_capital = 1000.0;
    cfg.legacy_annualization = true;
    const std::vector<double> equity = {1000.0, 900.0, 1100.0};
    const std::vector<double> drawdown = {0.0, 10.0, std::nan("")};
    const std::vector<double> returns = {0.0, -0.1, 0.2222};
    // pnl: +30, -10, 0 (neither), +50 (a trade closed at the end counts like any other)
    std::vector<TradeRecord> trades = trades_with({3.0, -1.0, 0.0, 5.0}, {30.0, -10.0, 0.0, 50.0});
    trades[3].exit_reason = tw::ExitReason::EndOfData;
    const tw::MetricsRecord m = tw::runner_metrics(equity, drawdown, returns, trades, {}, cfg);
    EXPECT_EQ(m.start_value, 1000.0);
    EXPECT_EQ(m.end_value, 1100.0);
    EXPECT_DOUBLE_EQ(m.total_return_pct, 10.0);
    EXPECT_EQ(m.max_drawdown_pct, 10.0);
    EXPECT_DOUBLE_EQ(m.calmar_ratio, 1.0);
    EXPECT_EQ(m.total_trades, 4u);
    EXPECT_EQ(m.winning_trades, 2u);
    EXPECT_EQ(m.losing_trades, 1u);
    EXPECT_DOUBLE_EQ(m.win_rate_pct, 50.0);
    EXPECT_DOUBLE_EQ(m.profit_factor, 8.0);
    const tw::SharpeSortino per_trade = tw::legacy_trade_ratios(trades);
    // With legacy annualisation the record's ratios are exactly the per-trade ones.
    EXPECT_EQ(m.sharpe_ratio, per_trade.sharpe);
    EXPECT_EQ(m.sortino_ratio, per_trade.sortino);
    // Outside the subset: zeros and absent figures.
    EXPECT_EQ(m.total_closed_trades, 0u);
    EXPECT_EQ(m.total_open_trades, 0u);
    EXPECT_EQ(m.total_fees_paid, 0.0);
    EXPECT_EQ(m.omega_ratio, 0.0);
    EXPECT_FALSE(m.avg_win_pct.has_value());
    EXPECT_FALSE(m.return_skew.has_value());
}

TEST(RunnerMetrics, GuardedRatiosTable) {
    struct Case {
        const char* name;
        std::vector<double> equity;
        std::vector<double> drawdown;
        std::vector<double> pnls;
        double calmar;
        double profit_factor;
    };
    // Zero denominators are guarded. A gain with no drawdown, or profit with no loss, reads as
    // infinite, while a loss with no drawdown, or no trades at all, reads as 0. With only a loss,
    // Calmar is -10 / 10 = -1 and the profit factor is 0 / 100 = 0.
    const Case cases[] = {
        {"gain without drawdown", {1000.0, 1100.0}, {0.0, 0.0}, {100.0}, kInf, kInf},
        {"loss without a losing trade count", {1000.0, 900.0}, {0.0, 0.0}, {}, 0.0, 0.0},
        {"only losses", {1000.0, 900.0}, {0.0, 10.0}, {-100.0}, -1.0, 0.0},
        {"no bars", {}, {}, {}, 0.0, 0.0},
    };
    tw::RunConfig cfg;
    cfg.initial_capital = 1000.0;
    for (const Case& c : cases) {
        const auto trades = trades_with(c.pnls, c.pnls);
        const tw::MetricsRecord m = tw::runner_metrics(c.equity, c.drawdown, {}, trades, {}, cfg);
        EXPECT_EQ(m.calmar_ratio, c.calmar) << c.name;
        EXPECT_EQ(m.profit_factor, c.profit_factor) << c.name;
    }
}

// Without legacy annualisation the ratios come from the per-bar returns, annualised by the
// configured periods or the spacing, 252 when neither gives a figure.
TEST(RunnerMetrics, PerBarRatiosAnnualisation) {
    // These returns are fractions, not percent. The mean is 0.005 and the sample deviation is
    // sqrt(0.0013 / 3) ≈ 0.0208, so Sharpe ≈ 0.2402 × sqrt(252) ≈ 3.8129.
    const std::vector<double> returns = {0.01, -0.02, 0.03, 0.0};
    tw::RunConfig cfg;
    const tw::ReturnStats at252 = tw::return_ratio_stats(returns, 252.0, 0.0);
    EXPECT_EQ(tw::runner_ratios(returns, {}, {}, cfg).sharpe, at252.sharpe_ratio);
    EXPECT_NEAR(at252.sharpe_ratio, 3.8129, 1e-4);
    cfg.periods_per_year = 52.0;
    EXPECT_EQ(tw::runner_ratios(returns, {}, {}, cfg).sortino, tw::return_ratio_stats(returns, 52.0, 0.0).sortino_ratio);
    cfg.periods_per_year.reset();
    // The timestamps are nanoseconds one day apart, which annualises at 365 periods once the
    // configured figure is reset.
    const std::vector<int64_t> daily = {0, 86'400'000'000'000, 172'800'000'000'000, 259'200'000'000'000};
    EXPECT_EQ(tw::runner_ratios(returns, {}, daily, cfg).sharpe, tw::return_ratio_stats(returns, 365.0, 0.0).sharpe_ratio);
}

TEST(RunnerMetrics, EmptyResult) {
    // A run with no bars still reports the starting capital as both start and end value, with zero
    // ratios and empty curves and lists.
    const tw::EngineResult r = tw::no_trade_result(tw::NoTrades::NoBars, 5000.0);
    EXPECT_EQ(r.metrics.start_value, 5000.0);
    EXPECT_EQ(r.metrics.end_value, 5000.0);
    EXPECT_EQ(r.metrics.total_return_pct, 0.0);
    EXPECT_EQ(r.metrics.sharpe_ratio, 0.0);
    EXPECT_TRUE(r.equity_curve.empty() && r.drawdown_curve.empty() && r.returns.empty());
    EXPECT_TRUE(r.trades.empty() && r.orders.empty());
}

}  // namespace
