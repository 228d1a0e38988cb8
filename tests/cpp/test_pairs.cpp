#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/config.hpp"
#include "core/fees.hpp"
#include "signals/schedule.hpp"
#include "strategies/pairs.hpp"
#include "strategies/runner_metrics.hpp"

namespace {

using namespace tw;

TEST(PairHedge, LeastSquaresOverTheWindow) {
    PairsConfig c;
    c.hedge_ratio = 3.0;
    c.hedge_lookback = 2;
    c.dynamic_hedge = true;
    // x = 1, 2, 3 and y = 2, 4, 7 on bars 1..3: N 3, Sx 6, Sy 13, Sxx 14, Sxy 31, slope 15 / 6.
    const std::vector<double> y = {100.0, 2.0, 4.0, 7.0}, x = {-50.0, 1.0, 2.0, 3.0};
    EXPECT_DOUBLE_EQ(pair_hedge_ratio(c, y, x, 3), 2.5);
    // Bar 2 is the first with two bars before it; bar 1 is too early.
    EXPECT_DOUBLE_EQ(pair_hedge_ratio(c, y, x, 1), 3.0);
    c.dynamic_hedge = false;
    EXPECT_DOUBLE_EQ(pair_hedge_ratio(c, y, x, 3), 3.0);
}

TEST(PairHedge, ClampsAndFallbacks) {
    PairsConfig c;
    c.hedge_ratio = 0.5;
    c.hedge_lookback = 3;
    c.dynamic_hedge = true;
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
    auto scaled = [&](double slope, double offset) {
        std::vector<double> y;
        for (double v : x) y.push_back(slope * v + offset);
        return pair_hedge_ratio(c, y, x, 3);
    };
    EXPECT_DOUBLE_EQ(scaled(25.0, 0.0), kMaxHedgeRatio);
    EXPECT_DOUBLE_EQ(scaled(0.02, 1.0), kMinHedgeRatio);
    EXPECT_DOUBLE_EQ(scaled(-1.0, 9.0), kMinHedgeRatio);
    EXPECT_NEAR(scaled(4.0, -2.0), 4.0, 1e-12);
    // Constant leg 2 closes: D = 0; NaN closes: D NaN. Both keep the fixed ratio.
    const std::vector<double> flat(4, 7.0), with_nan = {1.0, std::nan(""), 3.0, 4.0};
    EXPECT_DOUBLE_EQ(pair_hedge_ratio(c, x, flat, 3), 0.5);
    EXPECT_DOUBLE_EQ(pair_hedge_ratio(c, x, with_nan, 3), 0.5);
    // A NaN leg 1 close with a usable window stays NaN: the entry then sizes nothing.
    EXPECT_TRUE(std::isnan(pair_hedge_ratio(c, with_nan, x, 3)));
}

std::vector<TradeRecord> with_pnls(const std::vector<double>& pnls) {
    std::vector<TradeRecord> out(pnls.size());
    for (size_t i = 0; i < pnls.size(); ++i) out[i].pnl = pnls[i];
    return out;
}

TEST(PairCounts, ChunksOfTwo) {
    struct Case {
        std::vector<double> pnls;
        uint64_t total, winning;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{5.0}, 1, 1},                   // an end-of-data record alone
        {{3.0, 3.0}, 1, 1},              // the two legs of one exit
        {{-1.0, 2.0}, 1, 1},             // by their sum
        {{1.0, -1.0}, 1, 0},             // a zero sum does not win
        {{1.0, 1.0, -4.0, -4.0, 2.0}, 3, 2},
        {{std::nan(""), 1.0, 1.0}, 2, 1},
    };
    for (const Case& c : cases) {
        const PairTradeCounts got = pair_trade_counts(with_pnls(c.pnls));
        EXPECT_EQ(got.total, c.total) << c.pnls.size();
        EXPECT_EQ(got.winning, c.winning) << c.pnls.size();
    }
}

TEST(PairsLoop, ExitAndReentryOnOneBar) {
    // Capital 1000, hedge 1, no fees. In on bar 0 (q1 = 50 at 10, q2 = 25 at 20); bar 1 closes the
    // pair at 12 and 20 (gross +100) and reopens it from the cash of 1100: q1 = 550 / 12, q2 = 27.5.
    const std::vector<int64_t> ts = {0, 1, 2};
    const std::vector<double> c1 = {10.0, 12.0, 12.0}, c2 = {20.0, 20.0, 20.0};
    // Flags as given: bar 1 carries both an exit and an entry.
    const std::vector<uint8_t> entries = {1, 1, 0}, exits = {0, 1, 0};
    const SignalSchedule schedule = SignalSchedule::of(entries, exits, 3, SignalCleaning::AsGiven, FillTiming::same_bar_close);
    PairsArrays a;
    a.leg1.timestamps = a.leg2.timestamps = {ts.data(), ts.size()};
    a.leg1.close = a.leg1.open = {c1.data(), c1.size()};
    a.leg2.close = a.leg2.open = {c2.data(), c2.size()};
    PairsConfig c;
    c.run.initial_capital = 1000.0;
    const EngineResult r = run_pairs_loop(c, FeeZero{}, a, schedule, "P", 1);
    ASSERT_EQ(r.trades.size(), 3u);
    EXPECT_EQ(r.trades[0].symbol, "P_LEG1");
    EXPECT_DOUBLE_EQ(r.trades[0].pnl, 50.0);
    EXPECT_DOUBLE_EQ(r.trades[1].pnl, 50.0);
    const TradeRecord& last = r.trades[2];
    EXPECT_EQ(last.symbol, "P");
    EXPECT_EQ(last.id, 2u);
    EXPECT_EQ(last.entry_idx, 1u);
    EXPECT_EQ(last.exit_reason, ExitReason::EndOfData);
    EXPECT_DOUBLE_EQ(last.entry_price, 12.0);
    EXPECT_NEAR(last.size, 550.0 / 12.0 + 27.5, 1e-12);
    EXPECT_NEAR(last.pnl, 0.0, 1e-9);
    ASSERT_EQ(r.equity_curve.size(), 3u);
    EXPECT_NEAR(r.equity_curve[0], 1000.0, 1e-9);
    EXPECT_NEAR(r.equity_curve[1], 1100.0, 1e-9);
    EXPECT_NEAR(r.equity_curve[2], 1100.0, 1e-9);
    EXPECT_EQ(r.metrics.total_trades, 2u);
    EXPECT_EQ(r.metrics.winning_trades, 1u);
    EXPECT_EQ(r.metrics.losing_trades, 1u);  // the paper close of a flat pair
}

}  // namespace
