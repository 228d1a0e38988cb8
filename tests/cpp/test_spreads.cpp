/*
 * Tests the option spread kernel, the fee functions it uses and the checked runner in front of it.
 * run_spread_kernel takes one premium series per leg plus entry and exit flags, marks the open
 * legs to market each bar, and closes them on settlement, signal, square-off, loss limit, target
 * or the end of the data. It returns the equity, returns and drawdown curves, the trades and the
 * metrics. The helpers build inputs: spread derives the fee model from the run settings, so any
 * later change to fees or fee_segment needs fee_model_from_config again. Input mismatches give a
 * flat result from the kernel but an error message from run_spread_backtest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/fees.hpp"
#include "strategies/spreads.hpp"

namespace {

using namespace tw;

// The hand-computed sums are compared with an absolute tolerance, which is enough for values up to
// about 10^4.
constexpr double kTol = 1e-9;
// Timestamps are int64 nanoseconds since the epoch.
constexpr int64_t kDay = 86'400'000'000'000;
// 19,800 seconds, five and a half hours, in nanoseconds; it serves as session_tz_offset_ns and is
// subtracted in ist_bars to turn local wall times into UTC.
constexpr int64_t kIst = 19'800'000'000'000;

// Bar i lies i days after the epoch, so every bar falls on its own day.
std::vector<int64_t> daily(size_t n) {
    std::vector<int64_t> ts(n);
    for (size_t i = 0; i < n; ++i) ts[i] = static_cast<int64_t>(i) * kDay;
    return ts;
}

// Every listed index must be below n.
BoolVec flags(size_t n, std::initializer_list<size_t> set) {
    BoolVec v(n, 0);
    for (size_t i : set) v[i] = 1;
    return v;
}

// A positive multiplier makes the leg long and a negative one short, and the quantity scales its
// premium, so two lots double every move. The first field stays at 100.0 in every kernel test.
LegConfig leg(int32_t multiplier, uint64_t quantity = 1, OptionRight right = OptionRight::Call) {
    return LegConfig{100.0, quantity, multiplier, right};
}

SpreadConfig spread(std::vector<LegConfig> legs, double fees, double capital) {
    SpreadConfig c;
    c.run.initial_capital = capital;
    c.run.fees = fees;
    c.legs = std::move(legs);
    // The fee model is derived last, from the fees already stored in run.
    c.fee_model = fee_model_from_config(c.run);
    return c;
}

EngineResult run(const SpreadConfig& c, const std::vector<int64_t>& ts, const std::vector<std::vector<double>>& prem,
                 const BoolVec& entries, const BoolVec& exits,
                 const std::optional<std::vector<std::vector<double>>>& open = std::nullopt) {
    std::optional<LegSeries> open_series;
    // The opening series reaches the kernel only when given; without it the kernel receives an
    // empty optional.
    if (open) open_series = leg_series(*open);
    return run_spread_kernel(c, ts, leg_series(prem), open_series, entries, exits);
}

void expect_series(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    // The sizes are checked with ASSERT first, so the loop never indexes past either vector.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], kTol) << what << "[" << i << "]";
}

// ---------------------------------------------------------------------------------------------
// Hand-computed runs.

TEST(SpreadKernel, VerticalDebitSpread) {
    // Long call + short call, 1 % fees on |premium| x quantity of every leg at entry and exit.
    const SpreadConfig c = spread({leg(1), leg(-1)}, 0.01, 1000.0);
    const auto ts = daily(5);
    const std::vector<std::vector<double>> prem = {{10, 12, 15, 14, 11}, {4, 5, 7, 6, 5}};
    // With the default timing, the flags act on their own bars, so the fills use the premiums of
    // bars 1 and 3.
    const EngineResult r = run(c, ts, prem, flags(5, {1}), flags(5, {3}));

    // Entry at bar 1: net 12 - 5 = 7, costs 0.12 + 0.05. Bar 2: U = 3 - 2 = 1. Exit at bar 3:
    // U = 2 - 1 = 1, exit costs 0.14 + 0.06.
    const double e1 = 1000.0 - 0.17, e2 = e1 + 1.0, e3 = e1 + 1.0 - 0.20;
    expect_series(r.equity_curve, {1000.0, e1, e2, e3, e3}, "equity");
    expect_series(r.returns, {0.0, (e1 - 1000.0) / 1000.0, (e2 - e1) / e1, (e3 - e2) / e2, 0.0}, "returns");
    // The drawdown is in percent below the running peak: bar 1 sits 0.17 under the start of 1000,
    // bar 2 makes a new peak of 1000.83, and the exit costs leave bars 3 and 4 at 1000.63.
    expect_series(r.drawdown_curve,
                  {0.0, (1000.0 - e1) / 1000.0 * 100.0, 0.0, (e2 - e3) / e2 * 100.0, (e2 - e3) / e2 * 100.0},
                  "drawdown");
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& t = r.trades[0];
    EXPECT_EQ(t.id, 1u);
    EXPECT_EQ(t.symbol, "SPREAD");
    EXPECT_EQ(t.entry_idx, 1u);
    EXPECT_EQ(t.exit_idx, 3u);
    EXPECT_EQ(t.entry_time, ts[1]);
    EXPECT_EQ(t.exit_time, ts[3]);
    // The entry and exit prices are net premiums, long minus short: 12 - 5 = 7 and 14 - 6 = 8, so
    // pnl = 1 - 0.37 = 0.63 and return_pct = 0.63 / 7 x 100 = 9.
    EXPECT_NEAR(t.entry_price, 7.0, kTol);
    EXPECT_NEAR(t.exit_price, 8.0, kTol);
    EXPECT_NEAR(t.entry_fees, 0.17, kTol);
    EXPECT_NEAR(t.exit_fees, 0.20, kTol);
    EXPECT_NEAR(t.fees, 0.37, kTol);
    EXPECT_NEAR(t.pnl, 0.63, kTol);
    EXPECT_NEAR(t.return_pct, 9.0, kTol);
    EXPECT_EQ(t.size, 1.0);
    EXPECT_EQ(t.direction, 1);
    EXPECT_EQ(t.exit_reason, ExitReason::Signal);
    // The flat percentage model gives no breakdown, and this kernel records no excursion figures
    // or orders.
    EXPECT_FALSE(t.fee_breakdown.has_value());
    EXPECT_FALSE(t.mae_pnl.has_value());
    EXPECT_TRUE(r.orders.empty());
    EXPECT_EQ(r.metrics.total_trades, 1u);
    EXPECT_NEAR(r.metrics.end_value, e3, kTol);
    EXPECT_NEAR(r.metrics.start_value, 1000.0, kTol);
}

TEST(SpreadKernel, IronCondorCreditToEndOfDataAndTarget) {
    // Long put, short put, short call, long call; two lots each; no fees.
    const SpreadConfig base = spread({leg(1, 2, OptionRight::Put), leg(-1, 2, OptionRight::Put), leg(-1, 2), leg(1, 2)},
                                     0.0, 10000.0);
    const auto ts = daily(4);
    const std::vector<std::vector<double>> prem = {
        {1.0, 0.8, 0.5, 0.4}, {3.0, 2.5, 2.0, 1.0}, {3.0, 2.6, 2.2, 1.5}, {1.0, 0.9, 0.6, 0.3}};

    // U: bar 1 2 x 0.6, bar 2 2 x 0.9, bar 3 2 x 2.2.
    const EngineResult held = run(base, ts, prem, flags(4, {0}), flags(4, {}));
    expect_series(held.equity_curve, {10000.0, 10001.2, 10001.8, 10004.4}, "equity");
    expect_series(held.drawdown_curve, {0.0, 0.0, 0.0, 0.0}, "drawdown");
    ASSERT_EQ(held.trades.size(), 1u);
    EXPECT_NEAR(held.trades[0].entry_price, -8.0, kTol);  // a net credit
    EXPECT_NEAR(held.trades[0].exit_price, -3.6, kTol);
    EXPECT_NEAR(held.trades[0].pnl, 4.4, kTol);
    EXPECT_NEAR(held.trades[0].return_pct, 55.0, kTol);
    EXPECT_EQ(held.trades[0].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(held.trades[0].exit_idx, 3u);
    // A trade closed at the end of the data still counts as open in the metrics.
    EXPECT_EQ(held.metrics.total_open_trades, 1u);

    SpreadConfig target = base;
    target.target_profit = 1.5;
    // The gain of 1.2 at bar 1 is not above the target of 1.5, and the gain of 1.8 at bar 2 is, so
    // the trade closes there and the equity stays at 10001.8.
    const EngineResult past = run(target, ts, prem, flags(4, {0}), flags(4, {}));
    ASSERT_EQ(past.trades.size(), 1u);
    EXPECT_EQ(past.trades[0].exit_reason, ExitReason::TakeProfit);
    EXPECT_EQ(past.trades[0].exit_idx, 2u);
    EXPECT_NEAR(past.trades[0].pnl, 1.8, kTol);
    expect_series(past.equity_curve, {10000.0, 10001.2, 10001.8, 10001.8}, "equity");
}

TEST(SpreadKernel, ShortStraddleMaxLoss) {
    // Both legs are short at 5, so the entry is a credit of 10, and every rise in either premium
    // is a loss.
    const std::vector<std::vector<double>> prem = {{5, 6, 6, 7}, {5, 6, 6, 6}};
    const auto ts = daily(4);
    SpreadConfig c = spread({leg(-1), leg(-1, 1, OptionRight::Put)}, 0.0, 1000.0);
    c.max_loss = 2.0;
    const struct {
        const char* name;
        BoolVec exits;
        ExitReason reason;
    } cases[] = {
        // U is -2 on bars 1 and 2 (not below -2), -3 on bar 3.
        {"loss past the limit", flags(4, {}), ExitReason::StopLoss},
        {"exit flag on the same bar", flags(4, {3}), ExitReason::Signal},
    };
    for (const auto& k : cases) {
        // In the second case the exit flag and the loss past the limit fall on bar 3 together, and
        // the signal wins.
        const EngineResult r = run(c, ts, prem, flags(4, {0}), k.exits);
        ASSERT_EQ(r.trades.size(), 1u) << k.name;
        const TradeRecord& t = r.trades[0];
        EXPECT_EQ(t.exit_reason, k.reason) << k.name;
        EXPECT_EQ(t.exit_idx, 3u) << k.name;
        EXPECT_NEAR(t.entry_price, -10.0, kTol) << k.name;
        EXPECT_NEAR(t.pnl, -3.0, kTol) << k.name;
        EXPECT_NEAR(t.return_pct, -30.0, kTol) << k.name;  // on |net entry premium|
        expect_series(r.equity_curve, {1000.0, 998.0, 998.0, 997.0}, k.name);
    }
}

TEST(SpreadKernel, TargetIsStrict) {
    SpreadConfig c = spread({leg(1)}, 0.0, 1000.0);
    c.target_profit = 2.0;
    // Entry at 5; bar 1 gives U = 2, equal to the target, and bar 2 gives 3, above it.
    const EngineResult r = run(c, daily(4), {{5, 7, 8, 9}}, flags(4, {0}), flags(4, {}));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::TakeProfit);
    EXPECT_EQ(r.trades[0].exit_idx, 2u);  // U = 2 at bar 1 is not above the target
    EXPECT_NEAR(r.trades[0].pnl, 3.0, kTol);
}

TEST(SpreadKernel, LegExpirySettlement) {
    SpreadConfig c = spread({leg(1), leg(-1)}, 0.01, 1000.0);
    const auto ts = daily(5);
    // A leg settles on the first bar at or after its expiry: ts[2] - 1 falls just before bar 2,
    // and ts[3] matches bar 3 exactly.
    c.leg_expiries = std::vector<int64_t>{ts[2] - 1, ts[3]};  // leg 0 settles at bar 2, leg 1 at bar 3
    const std::vector<std::vector<double>> prem = {{10, 11, 13, 14, 15}, {4, 5, 6, 8, 9}};
    // An entry flag at bar 4, past both expiries, opens nothing.
    const EngineResult r = run(c, ts, prem, flags(5, {0, 4}), flags(5, {}));

    // Entry costs 0.10 + 0.04. Bar 2: leg 0 settles +3 into cash, U = -2. Bar 3: leg 1 settles
    // -4, the spread closes as Settlement without exit costs and without moving the cash.
    const double cash0 = 1000.0 - 0.14;
    // Bar 0 already carries the entry cost of 0.14. At bar 2 leg 0's gain of 13 - 10 = 3 moves
    // into cash, while the short leg marks 4 to 6, U = -2.
    expect_series(r.equity_curve, {cash0, cash0, cash0 + 3.0 - 2.0, cash0 - 1.0, cash0 - 1.0}, "equity");
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& t = r.trades[0];
    EXPECT_EQ(t.exit_reason, ExitReason::Settlement);
    EXPECT_EQ(t.exit_idx, 3u);
    EXPECT_EQ(t.exit_fees, 0.0);
    EXPECT_NEAR(t.entry_fees, 0.14, kTol);
    EXPECT_NEAR(t.fees, 0.14, kTol);
    // The exit price is 13 - 8 = 5 against an entry of 6, so pnl = -1 - 0.14 and the return is
    // taken on the entry premium of 6.
    EXPECT_NEAR(t.exit_price, 13.0 - 8.0, kTol);  // settled legs keep their settlement premium
    EXPECT_NEAR(t.pnl, -1.0 - 0.14, kTol);
    EXPECT_NEAR(t.return_pct, -1.14 / 6.0 * 100.0, kTol);
    EXPECT_NEAR(r.metrics.end_value, cash0 - 1.0, kTol);
    // A settlement has no exit leg in the turnover.
    EXPECT_NEAR(r.metrics.total_turnover, 6.0, kTol);
}

TEST(SpreadKernel, PartialSettlementThenSignalExitCostsOnlyOpenLegs) {
    SpreadConfig c = spread({leg(1), leg(-1)}, 0.01, 1000.0);
    const auto ts = daily(4);
    // Leg 0 settles at bar 1 at 12; its premium of 20 on bar 2 is never used.
    c.leg_expiries = std::vector<int64_t>{ts[1], ts[3]};
    const std::vector<std::vector<double>> prem = {{10, 12, 20, 20}, {4, 5, 6, 8}};
    const EngineResult r = run(c, ts, prem, flags(4, {0}), flags(4, {2}));
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& t = r.trades[0];
    EXPECT_EQ(t.exit_reason, ExitReason::Signal);
    EXPECT_NEAR(t.exit_fees, 0.06, kTol);  // leg 1 only, at premium 6
    EXPECT_NEAR(t.exit_price, 12.0 - 6.0, kTol);
    // The settled gain of 2 is offset by the short leg's move from 4 to 6, leaving only the fees.
    EXPECT_NEAR(t.pnl, 2.0 - 2.0 - 0.14 - 0.06, kTol);
}

// Local 15:10 .. 15:30 every five minutes on the given days, as UTC nanoseconds under IST.
std::vector<int64_t> ist_bars(std::initializer_list<std::pair<int64_t, int>> days) {
    // Each local time is built in seconds as days times 86,400 plus 15:10 plus five minutes per
    // step; subtracting the offset gives the UTC instant.
    std::vector<int64_t> ts;
    for (const auto& [day, count] : days) {
        for (int k = 0; k < count; ++k) {
            const int64_t local_s = day * 86'400 + 15 * 3600 + 10 * 60 + k * 300;
            ts.push_back(local_s * 1'000'000'000 - kIst);
        }
    }
    return ts;
}

TEST(SpreadKernel, SquareoffOncePerLocalDay) {
    // Day 0: 15:10 .. 15:30; day 1: only 15:10 (no square-off bar); day 2: 15:10 .. 15:30.
    // Days before 1970 check the floor of the local time.
    for (const int64_t first_day : {int64_t{19000}, int64_t{-3}}) {
        // Day 0 is bars 0 to 4, day 1 is bar 5 alone, and day 2 is bars 6 to 10.
        const auto ts = ist_bars({{first_day, 5}, {first_day + 1, 1}, {first_day + 2, 5}});
        const size_t n = ts.size();
        ASSERT_EQ(n, 11u);
        SpreadConfig c = spread({leg(1)}, 0.0, 1000.0);
        // 915 minutes is 15:15 local; the first bar at or after it each day is the square-off bar.
        c.run.squareoff_time_minutes = 15 * 60 + 15;
        c.run.session_tz_offset_ns = kIst;
        std::vector<std::vector<double>> prem = {std::vector<double>(n)};
        for (size_t i = 0; i < n; ++i) prem[0][i] = 100.0 + static_cast<double>(i);
        // Entries at 15:10 and 15:15 (blocked: square-off bar) and 15:20 of day 0.
        const EngineResult r = run(c, ts, prem, flags(n, {0, 1, 2}), flags(n, {}));
        ASSERT_EQ(r.trades.size(), 2u) << first_day;
        EXPECT_EQ(r.trades[0].entry_idx, 0u);
        EXPECT_EQ(r.trades[0].exit_idx, 1u);  // 15:15 of day 0
        EXPECT_EQ(r.trades[0].exit_reason, ExitReason::Squareoff);
        EXPECT_EQ(r.trades[1].entry_idx, 2u);  // reopens after the day's square-off bar
        // Bars 3 and 4 of day 0 are past 15:15 but do not close trade 2, so square-off fires once
        // per local day; day 1 has no bar from 15:15 on.
        EXPECT_EQ(r.trades[1].exit_idx, 7u);   // held through day 1, out at 15:15 of day 2
        EXPECT_EQ(r.trades[1].exit_reason, ExitReason::Squareoff);
        EXPECT_EQ(r.trades[0].id, 1u);
        EXPECT_EQ(r.trades[1].id, 2u);
    }
}

TEST(SpreadKernel, ExitReasonPriority) {
    // One long leg entered at 10 and marked at 7 on bar 1 (U = -3), the 15:15 bar of the day.
    const auto ts = ist_bars({{19000, 2}});
    const struct {
        const char* name;
        bool expiry, exit_flag, squareoff, stop, target;
        ExitReason reason;
    } cases[] = {
        {"settlement first", true, true, true, true, true, ExitReason::Settlement},
        {"then the signal", false, true, true, true, true, ExitReason::Signal},
        {"then the square-off", false, false, true, true, true, ExitReason::Squareoff},
        {"then the loss limit", false, false, false, true, true, ExitReason::StopLoss},
        {"then the target", false, false, false, false, true, ExitReason::TakeProfit},
    };
    // Each case switches off the reason that won the case before, so every exit reason is shown
    // beating all the ones after it; the pnl is -3 in each case, with no fees and the settlement
    // at 7.
    for (const auto& k : cases) {
        SpreadConfig c = spread({leg(1)}, 0.0, 1000.0);
        c.run.session_tz_offset_ns = kIst;
        if (k.expiry) c.leg_expiries = std::vector<int64_t>{ts[1]};
        if (k.squareoff) c.run.squareoff_time_minutes = 15 * 60 + 15;
        if (k.stop) c.max_loss = 1.0;
        if (k.target) c.target_profit = -10.0;  // -3 is above it
        const EngineResult r = run(c, ts, {{10, 7}}, flags(2, {0}), k.exit_flag ? flags(2, {1}) : flags(2, {}));
        ASSERT_EQ(r.trades.size(), 1u) << k.name;
        EXPECT_EQ(r.trades[0].exit_reason, k.reason) << k.name;
        EXPECT_NEAR(r.trades[0].pnl, -3.0, kTol) << k.name;
    }
}

TEST(SpreadKernel, NoSquareoffTimeNoSquareoffBars) {
    const auto ts = ist_bars({{19000, 5}});
    SpreadConfig c = spread({leg(1)}, 0.0, 1000.0);
    c.run.session_tz_offset_ns = kIst;
    // A session offset alone gives no square-off; the trade runs to the end of the data.
    const EngineResult r = run(c, ts, {{1, 2, 3, 4, 5}}, flags(5, {0}), flags(5, {}));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
}

TEST(SpreadKernel, ShiftedRunFillsAtOpeningPremiums) {
    SpreadConfig c = spread({leg(1), leg(-1)}, 0.0, 1000.0);
    c.run.upon_bar_close = false;  // unset fill timing -> next_bar_open: flags act one bar later
    const auto ts = daily(5);
    const std::vector<std::vector<double>> close = {{10, 11, 12, 13, 14}, {5, 5, 5, 5, 5}};
    const std::vector<std::vector<double>> open = {{9, 10.5, 11.5, 12.5, 13.5}, {4, 4.5, 4.5, 4.5, 4.5}};
    // Under the shift, the entry flag at bar 0 fills at bar 1 and the exit flag at bar 2 fills at
    // bar 3.
    const BoolVec entries = flags(5, {0}), exits = flags(5, {2});

    const EngineResult with_open = run(c, ts, close, entries, exits, open);
    ASSERT_EQ(with_open.trades.size(), 1u);
    const TradeRecord& t = with_open.trades[0];
    EXPECT_EQ(t.entry_idx, 1u);
    EXPECT_EQ(t.exit_idx, 3u);
    EXPECT_NEAR(t.entry_price, 10.5 - 4.5, kTol);
    EXPECT_NEAR(t.exit_price, 12.5 - 4.5, kTol);
    EXPECT_NEAR(t.pnl, 2.0, kTol);
    // Bar 1 marks the entry at its opening premiums (U = 0); bar 2 at the close, 12 - 5 vs 6.
    expect_series(with_open.equity_curve, {1000.0, 1000.0, 1001.0, 1002.0, 1002.0}, "equity");

    const EngineResult without = run(c, ts, close, entries, exits);
    ASSERT_EQ(without.trades.size(), 1u);
    // Without opening premiums, the shifted fills fall back to the closing premiums of bars 1 and
    // 3.
    EXPECT_NEAR(without.trades[0].entry_price, 11.0 - 5.0, kTol);
    EXPECT_NEAR(without.trades[0].exit_price, 13.0 - 5.0, kTol);

    // Unshifted: opening premiums are ignored and the flags act on their own bar.
    c.run.fill_timing = FillTiming::same_bar_close;
    const EngineResult unshifted = run(c, ts, close, entries, exits, open);
    EXPECT_EQ(unshifted.trades[0].entry_idx, 0u);
    EXPECT_NEAR(unshifted.trades[0].entry_price, 5.0, kTol);
}

TEST(SpreadKernel, ExitAndReentryOnOneBarAndTradeIds) {
    const SpreadConfig c = spread({leg(1)}, 0.0, 1000.0);
    const auto ts = daily(6);
    // Each exit bar also carries an entry, so a trade closes and the next one opens on bars 2 and
    // 4, and the ids count up from 1.
    const EngineResult r = run(c, ts, {{1, 2, 3, 4, 5, 6}}, flags(6, {0, 2, 4}), flags(6, {2, 4}));
    ASSERT_EQ(r.trades.size(), 3u);
    for (uint64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.trades[k].id, k + 1);
        EXPECT_EQ(r.trades[k].entry_idx, 2 * k);
    }
    EXPECT_NEAR(r.trades[1].entry_price, 3.0, kTol);  // reopened at the bar that closed the first
    EXPECT_EQ(r.trades[2].exit_reason, ExitReason::EndOfData);
}

TEST(SpreadKernel, EndOfDataCloseRestatesTheLastMark) {
    const SpreadConfig c = spread({leg(1)}, 0.01, 1000.0);
    const EngineResult r = run(c, daily(3), {{10, 12, 20}}, flags(3, {0}), flags(3, {}));
    // Entry cost 0.1; bar 2 marks 999.9 + 10; the close pays 0.2 more.
    const double marked = 999.9 + 10.0, closed = marked - 0.2;
    expect_series(r.equity_curve, {999.9, 1001.9, closed}, "equity");
    // The last return stays the one of the mark; the drawdown is taken against the peak of 1009.9.
    EXPECT_NEAR(r.returns[2], (marked - 1001.9) / 1001.9, kTol);
    EXPECT_NEAR(r.drawdown_curve[2], (marked - closed) / marked * 100.0, kTol);
}

TEST(SpreadKernel, MisfitInputsGiveTheFlatResult) {
    const auto ts = daily(4);
    // With three legs and two premium series, the configuration and the inputs disagree; every
    // case below breaks one shape.
    SpreadConfig three = spread({leg(1), leg(-1), leg(1)}, 0.001, 5000.0);
    const std::vector<std::vector<double>> two = {{1, 2, 3, 4}, {1, 2, 3, 4}};
    SpreadConfig two_legs = spread({leg(1), leg(-1)}, 0.001, 5000.0);
    SpreadConfig bad_expiries = two_legs;
    bad_expiries.leg_expiries = std::vector<int64_t>{0};
    const struct {
        const char* name;
        const SpreadConfig* config;
        std::vector<std::vector<double>> prem;
        std::optional<std::vector<std::vector<double>>> open;
        size_t flags;
    } cases[] = {
        {"three legs, two series", &three, two, std::nullopt, 4},
        {"short series", &two_legs, {{1, 2, 3, 4}, {1, 2, 3}}, std::nullopt, 4},
        {"open premiums of another shape", &two_legs, two, std::vector<std::vector<double>>{{1, 2, 3, 4}}, 4},
        {"expiries for one leg of two", &bad_expiries, two, std::nullopt, 4},
        {"flags shorter than the bars", &two_legs, two, std::nullopt, 3},
    };
    for (const auto& k : cases) {
        const EngineResult r = run(*k.config, ts, k.prem, flags(k.flags, {0}), flags(k.flags, {}), k.open);
        expect_series(r.equity_curve, {5000, 5000, 5000, 5000}, k.name);
        expect_series(r.drawdown_curve, {0, 0, 0, 0}, k.name);
        expect_series(r.returns, {0, 0, 0, 0}, k.name);
        EXPECT_TRUE(r.trades.empty()) << k.name;
        // A misfit run reports 0 as its start and end values, not the initial capital that fills
        // its equity curve.
        EXPECT_EQ(r.metrics.start_value, 0.0) << k.name;
        EXPECT_EQ(r.metrics.end_value, 0.0) << k.name;
        EXPECT_EQ(r.metrics.omega_ratio, 0.0) << k.name;
        EXPECT_FALSE(r.metrics.return_consistency_pct.has_value()) << k.name;
    }
}

TEST(SpreadKernel, NanPremiumPropagates) {
    const SpreadConfig c = spread({leg(1)}, 0.0, 1000.0);
    // The NaN at bar 1 spoils that bar's equity only; bar 2 marks 2 - 1 = 1 above 1000.
    const EngineResult r = run(c, daily(3), {{1, NAN, 2}}, flags(3, {0}), flags(3, {}));
    EXPECT_TRUE(std::isnan(r.equity_curve[1]));
    EXPECT_NEAR(r.equity_curve[2], 1001.0, kTol);
    EXPECT_NEAR(r.drawdown_curve[2], 0.0, kTol);  // the NaN mark left the peak alone
}

// ---------------------------------------------------------------------------------------------
// Costs.

std::vector<SpreadLeg> open_legs(const std::vector<std::pair<LegConfig, double>>& legs) {
    // The premium is placed twice in each SpreadLeg; the tests then change current_premium and
    // settled to model a close.
    std::vector<SpreadLeg> out;
    for (const auto& [config, premium] : legs) out.push_back(SpreadLeg{false, 0, config, premium, 0, premium});
    return out;
}

TEST(SpreadCosts, IndianLegsBuyAndSellByMultiplierSign) {
    SpreadConfig c = spread({}, 0.001, 1000.0);
    c.run.fee_segment = "NFO-OPT";
    c.fee_model = fee_model_from_config(c.run);
    // Long 50 at 100 (N 5000), short 25 x 2 at 80 (N 4000), and a leg of multiplier 0 that never counts.
    auto legs = open_legs({{leg(1, 50), 100.0}, {leg(-2, 25), 80.0}, {leg(0, 10), 50.0}});

    // At entry a positive multiplier buys and a negative one sells; a leg of multiplier 0 adds
    // nothing. The notional is premium x quantity x |multiplier|: 100 x 50 = 5000 and 80 x 25 x 2
    // = 4000.
    const TradeCosts opening = indian_spread_costs(c, legs, true);
    // Long buys: brokerage 20 flat, exchange 1.7765, sebi 0.005, stamp 0.15, gst 0.18 x 21.7815.
    // Short sells: brokerage 20, stt 6.0, exchange 1.4212, sebi 0.004, gst 0.18 x 21.4252.
    ASSERT_TRUE(opening.breakdown.has_value());
    EXPECT_NEAR(opening.breakdown->brokerage, 40.0, kTol);
    EXPECT_NEAR(opening.breakdown->stt, 6.0, kTol);
    EXPECT_NEAR(opening.breakdown->exchange_txn, 3.1977, kTol);
    EXPECT_NEAR(opening.breakdown->sebi_fee, 0.009, kTol);
    EXPECT_NEAR(opening.breakdown->stamp_duty, 0.15, kTol);
    EXPECT_NEAR(opening.breakdown->gst, 0.18 * 21.7815 + 0.18 * 21.4252, kTol);
    EXPECT_NEAR(opening.total, 25.85217 + 31.281736, kTol);

    // Closing at the current premiums: the long sells, the short buys; a settled leg is skipped.
    legs[0].current_premium = 120.0;  // N 6000, sell: stt 9.0
    legs[1].current_premium = 60.0;   // N 3000, buy: stamp 0.09
    // STT falls only on sells, 9.0 on the long's 6000; stamp duty falls only on buys, 0.09 on the
    // short's 3000.
    TradeCosts closing = indian_spread_costs(c, legs, false);
    ASSERT_TRUE(closing.breakdown.has_value());
    EXPECT_NEAR(closing.breakdown->stt, 9.0, kTol);
    EXPECT_NEAR(closing.breakdown->stamp_duty, 0.09, kTol);
    legs[0].settled = true;
    closing = indian_spread_costs(c, legs, false);
    // With leg 0 settled, only the short leg's buy is charged: one flat brokerage of 20 and no
    // STT.
    EXPECT_NEAR(closing.breakdown->stt, 0.0, kTol);
    EXPECT_NEAR(closing.breakdown->brokerage, 20.0, kTol);
}

TEST(SpreadCosts, NothingCountedGivesNoCosts) {
    SpreadConfig indian = spread({}, 0.001, 1000.0);
    indian.fee_model = FeeIndianSegment{IndianSegment::OptionsNfo};
    const SpreadConfig flat = spread({}, 0.001, 1000.0);
    const auto zero = open_legs({{leg(0, 10), 50.0}, {leg(0, 5), 20.0}});
    // Both the Indian segment model and the flat model give a total of 0 and no breakdown for an
    // empty leg list or for legs that all have multiplier 0, at entry and at exit.
    for (const SpreadConfig* c : {static_cast<const SpreadConfig*>(&indian), &flat}) {
        for (const bool entry : {true, false}) {
            for (const auto& legs : {zero, std::vector<SpreadLeg>{}}) {
                const TradeCosts costs = indian_spread_costs(*c, legs, entry);
                EXPECT_EQ(costs.total, 0.0);
                EXPECT_FALSE(costs.breakdown.has_value());
            }
        }
    }
}

TEST(SpreadCosts, OtherModelsChargeEachLegWithoutBreakdown) {
    const SpreadConfig c = spread({}, 0.001, 1000.0);
    const auto legs = open_legs({{leg(1, 50), 100.0}, {leg(-2, 25), -80.0}});  // |premium| is priced
    const TradeCosts costs = indian_spread_costs(c, legs, true);
    // The flat rate of 0.1 % applies to |premium| x quantity x |multiplier|: 5000 gives 5 and 4000
    // gives 4.
    EXPECT_NEAR(costs.total, 5.0 + 4.0, kTol);
    EXPECT_FALSE(costs.breakdown.has_value());
}

TEST(SpreadCosts, TradeBreakdownAddsEntryAndExit) {
    SpreadConfig c = spread({leg(1, 50)}, 0.001, 100000.0);
    c.run.fee_segment = "NFO-OPT";
    c.fee_model = fee_model_from_config(c.run);
    // The leg enters at 100 x 50 = 5000 and exits at 110 x 50 = 5500.
    const EngineResult r = run(c, daily(3), {{100, 110, 120}}, flags(3, {0}), flags(3, {1}));
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& t = r.trades[0];
    ASSERT_TRUE(t.fee_breakdown.has_value());
    const CostBreakdown entry = indian_fill_costs(IndianSegment::OptionsNfo, true, 5000.0);
    const CostBreakdown exit = indian_fill_costs(IndianSegment::OptionsNfo, false, 5500.0);
    // The trade's breakdown is the sum of the buy fill at entry and the sell fill at exit.
    EXPECT_EQ(*t.fee_breakdown, entry + exit);
    EXPECT_NEAR(t.entry_fees, indian_fill_total(entry), kTol);
    EXPECT_NEAR(t.exit_fees, indian_fill_total(exit), kTol);
    EXPECT_NEAR(t.pnl, 500.0 - t.entry_fees - t.exit_fees, kTol);
}

// ---------------------------------------------------------------------------------------------
// Texts and the checked runner.

TEST(SpreadTexts, SpreadTypeWords) {
    const struct {
        const char* text;
        SpreadType type;
    } cases[] = {
        {"straddle", SpreadType::Straddle},          {"STRANGLE", SpreadType::Strangle},
        {"vertical_call", SpreadType::VerticalCall}, {"VerticalCall", SpreadType::VerticalCall},
        {"vertical_put", SpreadType::VerticalPut},   {"verticalput", SpreadType::VerticalPut},
        {"Iron_Condor", SpreadType::IronCondor},     {"ironcondor", SpreadType::IronCondor},
        {"iron_butterfly", SpreadType::IronButterfly}, {"ironbutterfly", SpreadType::IronButterfly},
        {"butterfly_call", SpreadType::ButterflyCall}, {"butterflycall", SpreadType::ButterflyCall},
        {"butterfly_put", SpreadType::ButterflyPut}, {"butterflyput", SpreadType::ButterflyPut},
        {"calendar", SpreadType::Calendar},          {"diagonal", SpreadType::Diagonal},
        {"long_call", SpreadType::LongCall},         {"longcall", SpreadType::LongCall},
        {"long_put", SpreadType::LongPut},           {"longput", SpreadType::LongPut},
        {"naked_call", SpreadType::NakedCall},       {"nakedcall", SpreadType::NakedCall},
        {"naked_put", SpreadType::NakedPut},         {"NAKEDPUT", SpreadType::NakedPut},
        {"custom", SpreadType::Custom},              {"iron condor", SpreadType::Custom},
        {"", SpreadType::Custom},                    {"vertical__call", SpreadType::Custom},
    };
    // Matching ignores case and underscores, but anything unknown, including an empty word, a
    // space or a doubled underscore, parses to Custom rather than failing, so the dereference
    // always has a value.
    for (const auto& c : cases) EXPECT_EQ(*parse_word(kSpreadTypeWords, c.text), c.type) << c.text;
    EXPECT_STREQ(word_of(kSpreadTypeWords, SpreadType::IronCondor), "iron_condor");
    EXPECT_STREQ(word_of(kSpreadTypeWords, SpreadType::Custom), "custom");
}

TEST(SpreadTexts, LegOptionTypes) {
    for (const char* t : {"C", "ce", "CE", "call", "Call", "CALL"})
        EXPECT_EQ(*parse_word(kOptionRightWords, t), OptionRight::Call) << t;
    for (const char* t : {"P", "pe", "Put", "PUT"}) EXPECT_EQ(*parse_word(kOptionRightWords, t), OptionRight::Put) << t;
    // Unlike the spread types, an unknown option word is an error: no padding, plural or inner
    // space is accepted.
    for (const char* t : {"X", "", " CE", "calls", "c e"}) EXPECT_FALSE(parse_word(kOptionRightWords, t).ok()) << t;
}

using Series = std::vector<std::vector<double>>;

// The runner's inputs over owned storage; `inputs()` views it as it stands.
struct RunnerCase {
    // The defaults form a valid two-leg run: four daily bars, an entry at bar 0 and an exit at bar
    // 2.
    std::vector<int64_t> timestamps = daily(4);
    Series premiums = {{10, 11, 12, 13}, {5, 5, 6, 6}};
    std::optional<Series> open_premiums;
    BoolVec entries = flags(4, {0});
    BoolVec exits = flags(4, {2});
    SpreadRunInputs in;

    // Each leg config gives the option word, then the strike that the error messages quote.
    RunnerCase() { in.leg_configs = {{"CE", 100.0, 1, 1}, {"ce", 110.0, -1, 1}}; }

    // The owned members are copied into in on every call, so a spoil function can change them
    // after construction; the leg configs and expiries are set on in directly.
    const SpreadRunInputs& inputs() {
        in.timestamps = timestamps;
        in.legs_premiums = leg_series(premiums);
        if (open_premiums) in.legs_open_premiums = leg_series(*open_premiums);
        in.entries = entries;
        in.exits = exits;
        return in;
    }
};

TEST(SpreadRunner, RefusalsInCheckOrder) {
    const char* mirror =
        "legs_open_premiums must mirror legs_premiums exactly -- same number of legs, same number of bars per leg";
    const struct {
        const char* name;
        void (*spoil)(RunnerCase&);
        const char* message;
    } cases[] = {
        {"open premiums", [](RunnerCase& c) { c.open_premiums = Series{{1, 2, 3, 4}}; }, mirror},
        {"open premiums of another length", [](RunnerCase& c) { c.open_premiums = Series{{1, 2, 3, 4}, {1, 2, 3}}; },
         mirror},
        {"open premiums checked before the flags",
         [](RunnerCase& c) {
             c.open_premiums = Series{};
             c.entries = flags(3, {});
         },
         mirror},
        {"short entries", [](RunnerCase& c) { c.entries = flags(3, {}); },
         "entries has 3 values but timestamps has 4; every bar needs its own flag"},
        {"short exits", [](RunnerCase& c) { c.exits = flags(2, {}); },
         "exits has 2 values but timestamps has 4; every bar needs its own flag"},
        {"unknown option type before the leg count",
         [](RunnerCase& c) {
             c.in.leg_configs.push_back({"xyz", 100.0, 1, 1});
             c.entries = flags(5, {});
         },
         "unknown option type xyz for the leg at strike 100; expected one of CE/CALL/C or PE/PUT/P "
         "(case-insensitive). Defaulting would price a put as a call."},
        {"fractional strike", [](RunnerCase& c) { c.in.leg_configs[1] = {"Q", 102.5, -1, 1}; },
         "unknown option type Q for the leg at strike 102.5; expected one of CE/CALL/C or PE/PUT/P "
         "(case-insensitive). Defaulting would price a put as a call."},
        {"expiries", [](RunnerCase& c) { c.in.leg_expiry_timestamps = std::vector<int64_t>{1, 2, 3}; },
         "leg_expiry_timestamps has 3 entries but there are 2 legs; each leg needs its own expiry, matched by "
         "position. Guessing would settle the wrong leg."},
        {"leg count", [](RunnerCase& c) { c.in.leg_configs.push_back({"PE", 90.0, 1, 1}); },
         "leg_configs has 3 legs but legs_premiums has 2 series; each leg needs its own premium series"},
        {"series length", [](RunnerCase& c) { c.premiums[1].pop_back(); },
         "legs_premiums[1] has 3 values but timestamps has 4; every premium series needs one value per bar"},
    };
    // Each case starts from a fresh valid run and breaks one input; the cases that break two
    // inputs show which check runs first, such as the open-premium shape before the flag lengths,
    // and the option word before the leg count.
    for (const auto& k : cases) {
        RunnerCase c;
        k.spoil(c);
        const Result<EngineResult> r = run_spread_backtest(c.inputs());
        ASSERT_FALSE(r.ok()) << k.name;
        EXPECT_EQ(r.error().message(), k.message) << k.name;
    }
}

TEST(SpreadRunner, RunsTheKernelWithTheConfiguredFees) {
    RunnerCase c;
    c.in.config.fees = 0.0;
    // The spread type is parsed without regard to case, and a loss limit of 100 is never reached
    // here.
    c.in.spread_type = "VERTICAL_CALL";
    c.in.max_loss = 100.0;
    c.entries.push_back(1);  // longer flags are accepted
    c.exits.push_back(0);
    const Result<EngineResult> r = run_spread_backtest(c.inputs());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->trades.size(), 1u);
    // The trade enters at 10 - 5 = 5 and exits at 12 - 6 = 6, and the equity keeps one value per
    // bar despite the fifth flag.
    EXPECT_NEAR(r->trades[0].pnl, 1.0, kTol);  // 12 - 6 vs 10 - 5
    EXPECT_EQ(r->equity_curve.size(), 4u);

    c.in.config.fees = 0.01;
    const Result<EngineResult> charged = run_spread_backtest(c.inputs());
    // One percent of every leg's |premium|: (10 + 5) x 0.01 at entry and (12 + 6) x 0.01 at exit.
    EXPECT_NEAR(charged->trades[0].fees, 0.15 + 0.18, kTol);
}

TEST(SpreadRunner, NoBarsNoLegs) {
    SpreadRunInputs in;
    const Result<EngineResult> r = run_spread_backtest(in);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->equity_curve.empty());
    EXPECT_TRUE(r->trades.empty());
    // With no bars at all, the run succeeds and end_value reports 100000, unlike the misfit kernel
    // result, which reports 0.
    EXPECT_EQ(r->metrics.end_value, 100000.0);
}

}  // namespace
