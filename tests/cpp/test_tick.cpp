/*
 * Tests the tick backtest runner run_tick_core and the result builder result_from_trades. A Ticks
 * fixture holds parallel per-tick vectors with timestamps one second apart and bid and ask equal
 * to the last traded price, sets entry and exit flags by index, and hands them to the runner as
 * spans through view. The run helper wraps the call and records a failure if the runner returns an
 * error. Table-driven cases cover exit reasons and their order on one tick, slippage and the
 * fallback to ltp when a quote is 0, ticks without a print, cooldowns, trade caps, fees, int64
 * timestamp limits, empty runs, refusals and length invariants.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/fees.hpp"
#include "core/result.hpp"
#include "strategies/tick.hpp"

namespace {

using namespace tw;

// Absolute tolerance for comparing prices, P&L and ratios computed in floating point.
constexpr double kTol = 1e-9;
// Timestamps are int64 nanoseconds, so one second is 1e9 of them.
constexpr int64_t kSec = 1'000'000'000;
// The largest uint64 serves as "no limit" for max_trades and the cooldown; TradeCap checks that
// TickArgs defaults max_trades to it.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Ticks one second apart; bid = ask = ltp unless changed.
struct Ticks {
    // Nanosecond timestamps, one per price.
    std::vector<int64_t> ts;
    // Parallel per-tick prices; bid and ask start as copies of ltp so each case only overrides the
    // quotes it needs.
    std::vector<double> ltp, bid, ask;
    // Flags stored as 0 or 1, one per tick.
    BoolVec entries, exits;

    explicit Ticks(const std::vector<double>& prices) : ltp(prices), bid(prices), ask(prices) {
        // Tick i is stamped i seconds, so a max_hold_seconds of n puts the time exit n ticks after
        // the entry.
        for (size_t i = 0; i < prices.size(); ++i) ts.push_back(static_cast<int64_t>(i) * kSec);
        entries.assign(prices.size(), 0);
        exits.assign(prices.size(), 0);
    }
    // Sets flags without clearing earlier ones, so repeated calls add to the set; indexes must be
    // below the number of prices, as vector operator[] does no bounds check.
    Ticks& enter(std::initializer_list<size_t> at) {
        for (size_t i : at) entries[i] = 1;
        return *this;
    }
    Ticks& exit(std::initializer_list<size_t> at) {
        for (size_t i : at) exits[i] = 1;
        return *this;
    }
    // The spans borrow the vectors' storage, so resizing a vector afterwards leaves an older view
    // dangling; every run takes a fresh view.
    TickArrays view() const {
        return TickArrays{{ts.data(), ts.size()},           {ltp.data(), ltp.size()},
                          {bid.data(), bid.size()},         {ask.data(), ask.size()},
                          {entries.data(), entries.size()}, {exits.data(), exits.size()}};
    }
};

// No fees, no cooldown, no time exit: the plain state machine.
TickArgs plain() {
    // plain clears the defaults that DefaultFees relies on: fees of 0.001, a cooldown of 10 ticks
    // and an 1800 s time exit.
    TickArgs a;
    a.fees = 0.0;
    a.entry_cooldown_ticks = 0;
    a.max_hold_seconds = 0;
    return a;
}

// Returns the engine result; the message is only built when the call failed.
EngineResult run(const Ticks& t, const TickArgs& a) {
    Result<EngineResult> r = run_tick_core(t.view(), a);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
}

TEST(TickRunner, ExitReasons) {
    // One row per exit reason: the prices, the time limit, the exit flags and the expected reason,
    // tick and fill price.
    const struct {
        const char* name;
        std::vector<double> prices;
        uint64_t max_hold_seconds;
        std::initializer_list<size_t> exits;
        ExitReason reason;
        size_t exit_idx;
        double exit_price;
    } cases[] = {
        // Entry at 100: stop 95, target 125; stops and targets fill at their levels.
        {"stop", {100, 99, 94, 100}, 0, {}, ExitReason::StopLoss, 2, 95.0},
        {"stop at its level", {100, 99, 95, 100}, 0, {}, ExitReason::StopLoss, 2, 95.0},
        {"target", {100, 105, 130, 100}, 0, {}, ExitReason::TakeProfit, 2, 125.0},
        {"target at its level", {100, 105, 125, 100}, 0, {}, ExitReason::TakeProfit, 2, 125.0},
        {"time", {100, 101, 102, 103}, 2, {}, ExitReason::TimeExit, 2, 102.0},
        {"signal", {100, 101, 102, 103}, 0, {1}, ExitReason::Signal, 1, 101.0},
        {"end of data", {100, 101, 102, 103}, 0, {}, ExitReason::EndOfData, 3, 103.0},
        // Reason order on one tick: stop, target, time, signal.
        {"stop before the signal", {100, 90, 100}, 0, {1}, ExitReason::StopLoss, 1, 95.0},
        {"target before time", {100, 130, 100}, 1, {1}, ExitReason::TakeProfit, 1, 125.0},
        {"time before the signal", {100, 101, 102}, 1, {1}, ExitReason::TimeExit, 1, 101.0},
    };
    for (const auto& c : cases) {
        Ticks t(c.prices);
        t.enter({0}).exit(c.exits);
        TickArgs a = plain();
        // With entry at 100 this puts the target at 125; the stop at 95 comes from the default
        // stop_loss_pct.
        a.take_profit_pct = 25.0;
        // A limit of 2 s falls due on tick 2, since ticks are one second apart.
        a.max_hold_seconds = c.max_hold_seconds;
        const EngineResult r = run(t, a);
        // ASSERT stops the whole test at the first case without exactly one trade, so later checks
        // never index an empty vector.
        ASSERT_EQ(r.trades.size(), 1u) << c.name;
        const TradeRecord& tr = r.trades[0];
        EXPECT_EQ(tr.exit_reason, c.reason) << c.name;
        EXPECT_EQ(tr.exit_idx, c.exit_idx) << c.name;
        EXPECT_EQ(tr.entry_idx, 0u) << c.name;
        EXPECT_NEAR(tr.entry_price, 100.0, kTol) << c.name;
        EXPECT_NEAR(tr.exit_price, c.exit_price, kTol) << c.name;
        // P&L equals the price difference, so the default quantity and lot size give a size of 1.
        EXPECT_NEAR(tr.pnl, c.exit_price - 100.0, kTol) << c.name;
        EXPECT_EQ(tr.exit_time, t.ts[c.exit_idx]) << c.name;
        // A single trade is id 0, long (direction 1), with the symbol the runner assigns.
        EXPECT_EQ(tr.symbol, "TICK") << c.name;
        EXPECT_EQ(tr.id, 0u) << c.name;
        EXPECT_EQ(tr.direction, 1) << c.name;
        // No fee_segment is set, so no itemised breakdown is filled in, and no MFE price is
        // recorded.
        EXPECT_FALSE(tr.fee_breakdown.has_value()) << c.name;
        EXPECT_FALSE(tr.mfe_price.has_value()) << c.name;
    }
}

TEST(TickRunner, SlippageAndMissingQuotes) {
    Ticks t({100, 101, 102, 103});
    // After tick 0 the ask is 0 and the bid is 0 from tick 2 on, so those fills fall back to ltp.
    t.ask = {100.5, 0.0, 0.0, 0.0};
    t.bid = {99.5, 100.5, 0.0, 0.0};
    TickArgs a = plain();
    // Buys fill at price × 1.01 and sells at price × 0.99.
    a.slippage = 0.01;
    // Levels of 50 % around an entry near 101.5 (stop about 50.75, target about 152) stay out of
    // reach, so only signals close these trades.
    a.stop_loss_pct = 50.0;
    a.take_profit_pct = 50.0;
    // Two lots of 5 give a trade size of 10, checked below.
    a.quantity = 2;
    a.lot_size = 5;
    const struct {
        const char* name;
        std::initializer_list<size_t> entries, exits;
        double entry, exit;
    } cases[] = {
        {"quoted ask and bid", {0}, {1}, 100.5 * 1.01, 100.5 * 0.99},
        {"ask 0: last price", {1}, {3}, 101.0 * 1.01, 103.0 * 0.99},
        {"bid 0 at the signal: last price", {0}, {2}, 100.5 * 1.01, 102.0 * 0.99},
    };
    for (const auto& c : cases) {
        // Each case copies the base ticks so flags from earlier cases do not carry over.
        Ticks k = t;
        k.enter(c.entries).exit(c.exits);
        const EngineResult r = run(k, a);
        ASSERT_EQ(r.trades.size(), 1u) << c.name;
        EXPECT_NEAR(r.trades[0].entry_price, c.entry, kTol) << c.name;
        EXPECT_NEAR(r.trades[0].exit_price, c.exit, kTol) << c.name;
        EXPECT_EQ(r.trades[0].size, 10.0) << c.name;
        // Example: (100.5 × 0.99 − 100.5 × 1.01) × 10 = −20.1 for the first case.
        EXPECT_NEAR(r.trades[0].pnl, (c.exit - c.entry) * 10.0, 1e-9) << c.name;
    }
    // Stops and targets fill at their levels with the exit slippage, even through a gap.
    Ticks gap({100, 80});
    // Entry at 100 × 1.01 = 101 puts the stop at 101 × 0.95 = 95.95; the gap to 80 still fills
    // there, then 0.99 slippage gives 94.9905.
    gap.enter({0});
    TickArgs s = plain();
    s.slippage = 0.01;
    const EngineResult r = run(gap, s);
    EXPECT_NEAR(r.trades[0].exit_price, 101.0 * 0.95 * 0.99, kTol);
}

// With every ask at 0 the entry price is ltp, and an ltp of 0, −1 or NaN gives no entry.
TEST(TickRunner, NoPriceNoEntry) {
    Ticks t({0.0, -1.0, NAN, 100.0, 101.0});
    t.ask = {0.0, 0.0, 0.0, 0.0, 0.0};
    t.enter({0, 1, 2});
    EXPECT_TRUE(run(t, plain()).trades.empty());
    // Flags 0–2 stay set; only tick 3 has a usable price, so the one trade enters there and ends
    // at the end of data.
    t.enter({3});
    const EngineResult r = run(t, plain());
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].entry_idx, 3u);
}

// An ltp of 0, below 0 or NaN printed no trade: it tests neither level, and a time or signal exit
// due on a tick with neither a bid nor an ltp above 0 waits for one that has. Entry at 100 on
// tick 0, stop 95, target 110 unless a case moves it; bid = ask = ltp unless a case sets the bid.
// X marks a tick without a print: such a case runs once with each of 0, -1, NaN and -inf there.
TEST(TickRunner, TicksWithoutATrade) {
    // NaN and the infinities feed both the no-print table and the +inf cases.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // An empty optional marks a tick without a print in the price lists below.
    const std::optional<double> X;
    const struct {
        const char* name;
        std::vector<std::optional<double>> prices;
        std::vector<double> bid;  // empty: the prices
        std::initializer_list<size_t> exits;
        uint64_t max_hold_seconds;
        ExitReason reason;
        size_t exit_idx;
        double exit_price;
        // The default 10 % puts the target at 110 for the entry at 100.
        double take_profit_pct = 10.0;
    } cases[] = {
        {"no print under the stop", {100, 101, X, 102, 103}, {}, {}, 0, ExitReason::EndOfData, 4, 103.0},
        {"a bid under the stop is no print", {100, 101, X, 102, 103}, {100, 101, 90, 102, 103}, {}, 0,
         ExitReason::EndOfData, 4, 103.0},
        {"ltp +inf is a print over the target", {100, 101, inf, 102, 103}, {}, {}, 0, ExitReason::TakeProfit, 2, 110.0},
        {"target after no print", {100, 101, X, 112, 103}, {}, {}, 0, ExitReason::TakeProfit, 3, 110.0},
        {"a bid over the target is no print", {100, 101, X, 112, 103}, {100, 101, 120, 112, 103}, {}, 0,
         ExitReason::TakeProfit, 3, 110.0},
        // A target at or below 0 (take_profit_pct <= -100) holds at the first print, and only there.
        {"a target at 0 waits for a print", {100, X, 102}, {}, {}, 0, ExitReason::TakeProfit, 2, 0.0, -100.0},
        {"a target below 0 waits for a print", {100, X, 102}, {}, {}, 0, ExitReason::TakeProfit, 2, -100.0, -200.0},
        {"signal waits for a price", {100, 101, X, 102, 103}, {}, {2}, 0, ExitReason::Signal, 3, 102.0},
        {"signal sells at a quoted bid", {100, 101, X, 102, 103}, {100, 101, 101.45, 102, 103}, {2}, 0,
         ExitReason::Signal, 2, 101.45},
        {"signal waits for a bid", {100, 101, X, X, 104}, {100, 101, 0, 100.5, 104}, {2}, 0, ExitReason::Signal, 3,
         100.5},
        {"+inf before a signal due there", {100, 101, inf, 102, 103}, {100, 101, 101.45, 102, 103}, {2}, 0,
         ExitReason::TakeProfit, 2, 110.0},
        {"time waits for a price", {100, 101, X, 102, 103}, {}, {}, 2, ExitReason::TimeExit, 3, 102.0},
        {"time sells at a quoted bid", {100, 101, X, 102, 103}, {100, 101, 101.45, 102, 103}, {}, 2,
         ExitReason::TimeExit, 2, 101.45},
        {"+inf before a time exit due there", {100, 101, inf, 102, 103}, {}, {}, 2, ExitReason::TakeProfit, 2, 110.0},
        {"waiting signal, then the stop", {100, 101, X, 90, 103}, {}, {2}, 0, ExitReason::StopLoss, 3, 95.0},
        {"waiting signal becomes a time exit", {100, 101, X, X, 104}, {}, {2}, 3, ExitReason::TimeExit, 4, 104.0},
        {"end of data at the last price seen", {100, 101, 102, 103, X}, {}, {}, 0, ExitReason::EndOfData, 3, 103.0},
        {"end of data at a quoted bid", {100, 101, 102, 103, X}, {100, 101, 102, 103, 101.45}, {}, 0,
         ExitReason::EndOfData, 4, 101.45},
        {"+inf on the last tick", {100, 101, 102, 103, inf}, {}, {}, 0, ExitReason::TakeProfit, 4, 110.0},
        {"end of data past a waiting signal", {100, 101, 102, -5, 0}, {}, {3}, 0, ExitReason::EndOfData, 2, 102.0},
    };
    // Each value an X is replaced by in turn: 0, −1, NaN and −inf all count as no print.
    const double no_prints[] = {0.0, -1.0, nan, -inf};
    for (const auto& c : cases) {
        // Comparing each element to the empty X is true only for empty optionals, so this finds
        // the X ticks.
        const bool has_x = std::find(c.prices.begin(), c.prices.end(), X) != c.prices.end();
        // Cases without an X run once; no_prints[0] is then read but never substituted.
        for (size_t k = 0; k < (has_x ? std::size(no_prints) : 1); ++k) {
            const double none = no_prints[k];
            std::vector<double> prices;
            for (const std::optional<double>& p : c.prices) prices.push_back(p.value_or(none));
            // The X value goes into the trace name so a failure shows which substitute broke.
            const std::string name = std::string(c.name) + (has_x ? ", X = " + testing::PrintToString(none) : "");
            Ticks t(prices);
            if (!c.bid.empty()) t.bid = c.bid;
            t.enter({0}).exit(c.exits);
            TickArgs a = plain();
            a.max_hold_seconds = c.max_hold_seconds;
            a.take_profit_pct = c.take_profit_pct;
            // A size of 10 scales P&L: a target exit at 110 gives (110 − 100) × 10 = 100.
            a.quantity = 10;
            const EngineResult r = run(t, a);
            ASSERT_EQ(r.trades.size(), 1u) << name;
            const TradeRecord& tr = r.trades[0];
            EXPECT_EQ(tr.exit_reason, c.reason) << name;
            EXPECT_EQ(tr.exit_idx, c.exit_idx) << name;
            EXPECT_EQ(tr.exit_time, t.ts[c.exit_idx]) << name;
            EXPECT_NEAR(tr.exit_price, c.exit_price, kTol) << name;
            EXPECT_NEAR(tr.pnl, (c.exit_price - 100.0) * 10.0, kTol) << name;
        }
    }

    // A time exit due on a tick without a price stays due, even when the next tick is stamped earlier.
    Ticks back({100, 101, 0, 102, 103});
    // Tick 2 at 5 s is past the 3 s limit but has no price; tick 3 is stamped back at 1 s and
    // still takes the waiting exit.
    back.ts = {0, kSec, 5 * kSec, kSec, 2 * kSec};
    back.enter({0});
    TickArgs a = plain();
    a.max_hold_seconds = 3;
    EngineResult r = run(back, a);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::TimeExit);
    EXPECT_EQ(r.trades[0].exit_idx, 3u);

    // Bought at the ask, but no later tick has a bid or an ltp above 0: never sold, no trade.
    Ticks unsold({0, 0, nan, -1});
    // Tick 0 buys at the ask of 100 although its ltp is 0; every later tick lacks a bid and an ltp
    // above 0.
    unsold.ask = {100, 0, 0, 0};
    unsold.enter({0}).exit({2});
    EXPECT_TRUE(run(unsold, plain()).trades.empty());
    a = plain();
    a.max_hold_seconds = 1;  // a time exit due on tick 1 waits in vain too
    EXPECT_TRUE(run(unsold, a).trades.empty());

    // The cooldown counts from the tick that sold: signal on 1, sold on 3, cooldown 2 -> entry on 5.
    Ticks later({100, 0, 0, 101, 102, 103, 104});
    // The entry flag at tick 4 falls inside the two-tick cooldown that starts at the sale on tick
    // 3.
    later.enter({0, 4, 5}).exit({1});
    a = plain();
    a.entry_cooldown_ticks = 2;
    r = run(later, a);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].exit_idx, 3u);
    EXPECT_EQ(r.trades[1].entry_idx, 5u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::Signal);
    EXPECT_EQ(r.trades[1].exit_idx, 6u);
    EXPECT_EQ(r.trades[1].exit_reason, ExitReason::EndOfData);
}

// Flat prices of 100 keep stops and targets from firing, so only the flags and the cooldown shape
// the trades.
TEST(TickRunner, CooldownAfterEachExit) {
    std::vector<double> prices(40, 100.0);
    Ticks t(prices);
    t.enter({5}).exit({20});
    // Entry flags on every tick from 21 to 30.
    for (size_t i = 21; i <= 30; ++i) t.entries[i] = 1;
    TickArgs a = plain();
    a.entry_cooldown_ticks = 10;
    // Caps the run at two trades; the second ends at the end of data.
    a.max_trades = 2;
    const EngineResult r = run(t, a);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].exit_idx, 20u);
    EXPECT_EQ(r.trades[1].entry_idx, 30u);  // flags at 21..29 ignored
    EXPECT_EQ(r.trades[1].id, 1u);

    // A cooldown of 0 or 1 lets the tick after the exit enter; the largest one never expires.
    for (const uint64_t cooldown : {uint64_t{0}, uint64_t{1}}) {
        a.entry_cooldown_ticks = cooldown;
        EXPECT_EQ(run(t, a).trades[1].entry_idx, 21u) << cooldown;
    }
    // With the largest cooldown the second entry never comes, leaving only the first trade.
    a.entry_cooldown_ticks = kNoLimit;
    EXPECT_EQ(run(t, a).trades.size(), 1u);
}

TEST(TickRunner, TradeCap) {
    Ticks t({100, 101, 102, 103, 104, 105, 106, 107});
    // Three round trips are available: in at 0, 2 and 4, out at 1, 3 and 5.
    t.enter({0, 2, 4}).exit({1, 3, 5});
    const struct {
        uint64_t cap;
        size_t trades;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {kNoLimit, 3}};
    for (const auto& c : cases) {
        TickArgs a = plain();
        a.max_trades = c.cap;
        EXPECT_EQ(run(t, a).trades.size(), c.trades) << c.cap;
    }
    EXPECT_EQ(TickArgs{}.max_trades, kNoLimit);
}

// A run whose only extra entry flag sits on the last tick must match one without it.
TEST(TickRunner, EntryOnTheLastTickLeavesNoTrade) {
    Ticks t({100, 101, 102});
    t.enter({0}).exit({1});
    const EngineResult without = run(t, plain());
    t.enter({2});
    const EngineResult with = run(t, plain());
    ASSERT_EQ(with.trades.size(), 1u);
    // The last-tick entry adds no point to the equity curve and no trade to the metrics.
    EXPECT_EQ(with.equity_curve, without.equity_curve);
    EXPECT_EQ(with.metrics.total_trades, 1u);
}

TEST(TickRunner, DefaultFees) {
    Ticks t({100, 110});
    t.enter({0}).exit({1});
    TickArgs a;  // fees 0.001, cooldown 10, 1800 s
    // A target of 150 stays above the 110 print, so the exit comes from the signal.
    a.take_profit_pct = 50.0;
    const EngineResult r = run(t, a);
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& tr = r.trades[0];
    EXPECT_EQ(tr.exit_reason, ExitReason::Signal);
    // Fees are 0.001 of each fill's notional: 100 × 0.001 = 0.1 in, 110 × 0.001 = 0.11 out; P&L 10
    // − 0.21 = 9.79, which is 9.79 % of the 100 entry.
    EXPECT_NEAR(tr.entry_fees, 0.1, kTol);
    EXPECT_NEAR(tr.exit_fees, 0.11, kTol);
    EXPECT_NEAR(tr.fees, 0.21, kTol);
    EXPECT_NEAR(tr.pnl, 9.79, kTol);
    EXPECT_NEAR(tr.return_pct, 9.79, kTol);
}

TEST(TickRunner, IndianBreakdownPerTrade) {
    Ticks t({1000, 1010, 1020});
    t.enter({0}).exit({2});
    TickArgs a = plain();
    // The "NSE" segment is priced as equity intraday, as the expected breakdowns below show.
    a.fee_segment = "NSE";
    a.quantity = 10;
    const EngineResult r = run(t, a);
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& tr = r.trades[0];
    // Notional is price × quantity: 1000 × 10 on the buy, 1020 × 10 on the sell.
    const CostBreakdown entry = indian_fill_costs(IndianSegment::EquityIntraday, true, 10000.0);
    const CostBreakdown exit = indian_fill_costs(IndianSegment::EquityIntraday, false, 10200.0);
    ASSERT_TRUE(tr.fee_breakdown.has_value());
    // The trade's breakdown is the sum of the two fills' breakdowns.
    EXPECT_EQ(*tr.fee_breakdown, entry + exit);
    EXPECT_GT(tr.fee_breakdown->stamp_duty, 0.0);  // the buy side's
    EXPECT_GT(tr.fee_breakdown->stt, 0.0);         // the sell side's
    EXPECT_NEAR(tr.entry_fees, indian_fill_total(entry), kTol);
    EXPECT_NEAR(tr.exit_fees, indian_fill_total(exit), kTol);
    // Gross P&L is (1020 − 1000) × 10 = 200 before both fills' fees.
    EXPECT_NEAR(tr.pnl, 200.0 - tr.entry_fees - tr.exit_fees, kTol);
    EXPECT_NEAR(tr.return_pct, tr.pnl / 10000.0 * 100.0, kTol);
}

TEST(TickRunner, HoldingTimeSaturates) {
    Ticks t({100, 100, 100});
    // Stamps at the int64 extremes force the holding time to be computed in a type wider than
    // int64.
    t.ts = {std::numeric_limits<int64_t>::min(), -2, std::numeric_limits<int64_t>::max()};
    t.enter({0});
    TickArgs a = plain();
    a.max_hold_seconds = kNoLimit;  // x 1e9 saturates at the largest int64 nanoseconds
    const EngineResult r = run(t, a);
    ASSERT_EQ(r.trades.size(), 1u);
    // Tick 1 is 2^63 - 2 ns after the entry, under the saturated limit; the last tick is
    // 2^64 - 1 ns after it, which only a wide difference sees.
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::TimeExit);
    EXPECT_EQ(r.trades[0].exit_idx, 2u);

    // 9,223,372,036 s is 9.223372036e18 ns, about 8.5e8 ns short of tick 1's gap of 2^63 − 2 ns,
    // so the time exit falls on tick 1.
    a.max_hold_seconds = 9'223'372'036;  // just under the saturation: 9.223372036e18 ns
    EXPECT_EQ(run(t, a).trades[0].exit_idx, 1u);
}

TEST(TickRunner, NothingToTrade) {
    const struct {
        const char* name;
        std::vector<double> prices;
        int64_t quantity;
        uint32_t lot_size;
    } cases[] = {
        {"no ticks", {}, 1, 1},
        {"quantity 0", {100, 110}, 0, 1},
        {"lot size 0", {100, 110}, 1, 0},
    };
    // Each case leaves nothing to trade: no ticks, a quantity of 0 or a lot size of 0.
    for (const auto& c : cases) {
        Ticks t(c.prices);
        // Flags are set by index, so an empty run gets none.
        if (!c.prices.empty()) t.enter({0});
        // Full defaults here, with only the capital and sizing changed.
        TickArgs a;
        a.initial_capital = 5000.0;
        a.quantity = c.quantity;
        a.lot_size = c.lot_size;
        if (c.quantity == 0) t.ts.clear();  // the lengths are only checked when the scan runs
        const EngineResult r = run(t, a);
        EXPECT_TRUE(r.trades.empty()) << c.name;
        // Nothing traded leaves a one-point equity curve at the initial capital, zero drawdown, no
        // returns and zeroed metrics.
        EXPECT_EQ(r.equity_curve, std::vector<double>{5000.0}) << c.name;
        EXPECT_EQ(r.drawdown_curve, std::vector<double>{0.0}) << c.name;
        EXPECT_TRUE(r.returns.empty()) << c.name;
        EXPECT_EQ(r.metrics.start_value, 5000.0) << c.name;
        EXPECT_EQ(r.metrics.end_value, 5000.0) << c.name;
        EXPECT_EQ(r.metrics.omega_ratio, 0.0) << c.name;
        EXPECT_EQ(r.metrics.sharpe_ratio, 0.0) << c.name;
        EXPECT_EQ(r.metrics.total_return_pct, 0.0) << c.name;
    }
}

TEST(TickRunner, Refusals) {
    TickArgs a = plain();
    // A negative quantity is refused through the returned error, not an exception.
    a.quantity = -3;
    Ticks t({100, 101});
    Result<EngineResult> r = run_tick_core(t.view(), a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "tick backtests are long-only: quantity must be >= 0, got -3");

    const struct {
        const char* name;
        // Each spoiler shortens one array below ltp's length of 3.
        void (*spoil)(Ticks&);
        const char* message;
    } shorts[] = {
        {"timestamps", [](Ticks& k) { k.ts.pop_back(); }, "timestamps has 2 values but ltp has 3; every tick needs one"},
        {"bid", [](Ticks& k) { k.bid.resize(1); }, "bid has 1 values but ltp has 3; every tick needs one"},
        {"ask", [](Ticks& k) { k.ask.clear(); }, "ask has 0 values but ltp has 3; every tick needs one"},
    };
    for (const auto& c : shorts) {
        Ticks k({100, 101, 102});
        k.enter({0});
        c.spoil(k);
        // Each spoiled array is reported by name with both lengths.
        r = run_tick_core(k.view(), plain());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // Longer arrays are read up to ltp's length.
    Ticks longer({100, 101, 102});
    longer.enter({0});
    // A bid and a timestamp past ltp's length are never read, so the run succeeds.
    longer.bid.push_back(1.0);
    longer.ts.push_back(99);
    EXPECT_TRUE(run_tick_core(longer.view(), plain()).ok());
}

// Unlike the refusals above, mismatched flag arrays throw InvariantFailure instead of returning an
// error.
TEST(TickRunner, LengthInvariants) {
    const struct {
        const char* name;
        void (*spoil)(Ticks&);
        const char* text;
    } cases[] = {
        {"entries", [](Ticks& k) { k.entries.pop_back(); }, "ticks and entries must have same length: ltp 3, entries 2"},
        {"exits", [](Ticks& k) { k.exits.push_back(0); }, "ticks and exits must have same length: entries 3, exits 4"},
    };
    for (const auto& c : cases) {
        Ticks k({100, 101, 102});
        c.spoil(k);
        try {
            (void)run_tick_core(k.view(), plain());
            // Reached only when the call returned without throwing.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const InvariantFailure& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
        }
    }
}

// Builds a one-unit trade with entry 100, exit 100 + pnl and a return in percent equal to pnl.
TradeRecord trade_with(double pnl, uint64_t entry_idx, uint64_t exit_idx) {
    TradeRecord t;
    t.pnl = pnl;
    t.entry_idx = entry_idx;
    t.exit_idx = exit_idx;
    t.size = 1.0;
    t.entry_price = 100.0;
    t.exit_price = 100.0 + pnl;
    t.return_pct = pnl;
    t.exit_reason = ExitReason::Signal;
    return t;
}

TEST(TickResult, CurvesFromTrades) {
    std::vector<TradeRecord> trades = {trade_with(1000.0, 0, 4), trade_with(-500.0, 10, 12)};
    // Equity steps once per trade from 100000: +1000 gives 101000, −500 gives 100500.
    const EngineResult r = result_from_trades(std::move(trades), 100000.0);
    EXPECT_EQ(r.equity_curve, (std::vector<double>{100000.0, 101000.0, 100500.0}));
    ASSERT_EQ(r.returns.size(), 2u);
    // Each return is measured against the equity before the trade: 1000 / 100000 = 0.01, then −500
    // / 101000.
    EXPECT_NEAR(r.returns[0], 0.01, kTol);
    EXPECT_NEAR(r.returns[1], -500.0 / 101000.0, kTol);
    ASSERT_EQ(r.drawdown_curve.size(), 3u);
    EXPECT_EQ(r.drawdown_curve[0], 0.0);
    EXPECT_EQ(r.drawdown_curve[1], 0.0);
    // Drawdown is a percentage below the running peak: 500 / 101000 × 100 ≈ 0.495.
    EXPECT_NEAR(r.drawdown_curve[2], 500.0 / 101000.0 * 100.0, kTol);
    EXPECT_EQ(r.trades.size(), 2u);
    EXPECT_TRUE(r.orders.empty());
    // Metrics over one point per trade: holding periods in ticks, no timestamps.
    EXPECT_EQ(r.metrics.total_trades, 2u);
    EXPECT_NEAR(r.metrics.end_value, 100500.0, kTol);
    // Holding periods are 4 and 2 ticks, averaging 3.
    EXPECT_NEAR(r.metrics.avg_holding_period, 3.0, kTol);
    EXPECT_NEAR(r.metrics.exposure_pct, 100.0, kTol);  // 6 ticks held over 3 points, capped
    // Without timestamps the drawdown duration is only given in curve points, here the single
    // point below the peak.
    EXPECT_FALSE(r.metrics.max_drawdown_duration_secs.has_value());
    EXPECT_EQ(r.metrics.max_drawdown_duration, 1u);
}

TEST(TickResult, NonPositiveEquity) {
    std::vector<TradeRecord> trades = {trade_with(-150.0, 0, 1), trade_with(20.0, 1, 2)};
    // A −150 loss on 100 of capital takes equity to −50, then +20 to −30.
    const EngineResult r = result_from_trades(std::move(trades), 100.0);
    EXPECT_EQ(r.equity_curve, (std::vector<double>{100.0, -50.0, -30.0}));
    EXPECT_NEAR(r.returns[0], -1.5, kTol);
    // The second return is 0 because the equity it is measured against is −50.
    EXPECT_EQ(r.returns[1], 0.0);  // against a non-positive equity
    // From the peak of 100 down to −30 is 130, which is 130 % of that peak.
    EXPECT_NEAR(r.drawdown_curve[2], 130.0, kTol);
}

}  // namespace
