// The per-bar kernel step: each stage on small hand-built states, the session services
// around it, and the event order of a step that runs several stages at once.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "portfolio/engine.hpp"
#include "portfolio/fills.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/orders.hpp"
#include "portfolio/state.hpp"
#include "state_diff.hpp"

using namespace tw;

namespace {

using K = KernelEventKind;

EngineState fresh() {
    EngineState s;
    s.settings.fees = 0.0;
    s.fee_model = FeeZero{};
    s.cash = 100000.0;
    s.ledger.symbol = "X";
    return s;
}

// Builds a bar from open, high, low and close in that order, while BarInput itself takes the
// timestamp first. The timestamp defaults to 0 and the volume to 1000, so tests pass a time only
// when a stage compares times (expiry, day or gtd orders, TWAP due times, latency).
BarInput bar(double o, double h, double l, double c, int64_t ts = 0, double v = 1000.0) {
    return BarInput{ts, o, h, l, c, v};
}

StepIntents entry_intent() {
    StepIntents i;
    i.entry = true;
    return i;
}
StepIntents exit_intent() {
    StepIntents i;
    i.exit = true;
    return i;
}

// Reduces a step's events to their kinds so that a whole step's event order can be checked in one
// assertion; the payloads are checked separately by index.
std::vector<K> kinds(const std::vector<KernelEvent>& ev) {
    std::vector<K> k;
    for (const auto& e : ev) k.push_back(e.kind);
    return k;
}

// Opens a position directly, without going through a step. The 1 is the direction slot, where the
// short openings elsewhere pass -1. EXPECT rather than ASSERT is used because the helper must
// still return an id; callers that hold more than one position need hedging on the ledger.
uint64_t open_long(EngineState& s, double size, double price, std::optional<double> stop = std::nullopt,
                   std::optional<double> target = std::nullopt) {
    auto out = open_position(s, 0, 0, 1, QuantitySpec::units(size), 0.0, price, 0.0, stop, target);
    EXPECT_TRUE(out.opened());
    return out.position_id;
}

// Gives a request without a client id the default "c" before parsing, reports the parser's error
// message if it refuses, and returns the new order's id. Order ids count from 0, which is why
// several tests read s.orders[0] directly.
uint64_t order(EngineState& s, OrderRequest r) {
    if (r.client_id.empty()) r.client_id = "c";
    auto id = parse_order_request(s, r);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return *id;
}

// The submission index is what decides when a market order becomes due, and the submission time is
// what day, gtd and latency checks compare bar timestamps against.
OrderRequest make(const char* side, const char* kind, double units, uint64_t idx = 0, int64_t ts = 0) {
    OrderRequest r;
    r.side = side;
    r.kind = kind;
    r.units = units;
    r.submitted_idx = idx;
    r.submitted_ts = ts;
    return r;
}

// A call on "OPT" whose expiration is the given timestamp. The expiry stage settles it on the
// first step whose bar time reaches that value.
InstrumentSpec call_option(double strike, int64_t expiry, bool binary = false) {
    InstrumentSpec spec;
    spec.symbol = "OPT";
    spec.kind = InstrumentKind::Option{strike, OptionRight::Call, std::nullopt, binary};
    spec.expiration_ns = expiry;
    return spec;
}

// One day in nanoseconds. The event-order test stamps later submissions and its bar at this time,
// so that a day order submitted at time 0 falls on an earlier trading date.
constexpr int64_t kDay = 86'400'000'000'000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stage 1: expiry settlement.

TEST(StepExpiry, OptionsSettleAtIntrinsicValueOrTheClose) {
    // Each case pairs a payoff style and an optional underlying price with the settlement price
    // the trade must show.
    struct Case {
        bool binary;
        std::optional<double> underlying;
        double price;
    };
    // Strike 100: a vanilla call with the underlying at 112 settles at 112 - 100 = 12; a binary
    // call pays 1 in the money and 0 at 95; with no underlying price the settlement falls back to
    // the bar's close, 5.
    const Case cases[] = {{false, 112.0, 12.0}, {true, 112.0, 1.0}, {true, 95.0, 0.0}, {false, std::nullopt, 5.0}};
    for (const auto& c : cases) {
        EngineState s = fresh();
        s.instrument = call_option(100.0, 1000, c.binary);
        open_long(s, 10.0, 3.0);
        set_underlying_price(s, c.underlying);
        // The bar's time 1000 equals the expiration, so expiry settles the position first and the
        // entry intent on the same bar is then refused as Expired, and that refusal is counted.
        auto ev = process_bar(s, 7, bar(4, 6, 4, 5, 1000), entry_intent(), false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::Exited, K::EntryRejected}));
        EXPECT_EQ(ev[0].trade->exit_price, c.price);
        EXPECT_EQ(ev[0].trade->exit_reason, ExitReason::Settlement);
        EXPECT_EQ(ev[0].trade->exit_fees, 0.0);
        EXPECT_EQ(ev[1].reject_reason(), RejectReason::Expired);
        EXPECT_EQ(s.rejected_entries, 1u);
        // The position cost 10 x 3 = 30 and settles for 10 x price with no fee; in the vanilla
        // case, 100000 - 30 + 120 = 100090.
        EXPECT_EQ(s.cash, 100000.0 - 30.0 + 10.0 * c.price);
    }
}

TEST(StepExpiry, ChargesTheSettlementFeeCancelsOrdersAndEndsTheStep) {
    EngineState s = fresh();
    s.instrument = call_option(100.0, 1000);
    // The fee is a fraction of the settlement value: 10 units x 12 intrinsic x 0.01 = 1.2, the
    // figure checked below.
    s.instrument->settlement_fee = 0.01;
    s.pending = PendingAction{std::nullopt, true};
    open_long(s, 10.0, 3.0);
    set_underlying_price(s, 112.0);
    OrderRequest lim = make("buy", "limit", 1.0);
    lim.limit_price = 1.0;
    const uint64_t id = order(s, lim);
    // Clears what the submission queued, so that the step's events are only those the step itself
    // produces.
    s.queued_events.clear();
    // Position ids start at 0, so this targets the option position just opened; the request must
    // still be there after the step.
    request_close(s, 0);
    // After settling, the step cancels the working order and clears the pending action, then
    // returns before the close-request stage runs.
    auto ev = process_bar(s, 3, bar(4, 6, 4, 5, 2000), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::Exited, K::OrderCanceled}));
    EXPECT_DOUBLE_EQ(ev[0].trade->exit_fees, 10.0 * 12.0 * 0.01);
    EXPECT_EQ(ev[1].order_id, id);
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.close_requests.size(), 1u);  // the step ended before close requests
}

// ---------------------------------------------------------------------------------------------
// Stages 2 and 4: the next-bar-open deferral.

TEST(StepDeferral, SignalsFillAtTheNextBarsOpen) {
    EngineState s = fresh();
    // Under next-bar-open, a signal on one bar is stored as a pending action and executed at the
    // following bar's price basis, here its open.
    s.fill_timing = FillTiming::next_bar_open;
    s.price_basis = PriceBasis::Open;
    // No event on the signal bar: the entry waits in s.pending until the next bar.
    EXPECT_TRUE(process_bar(s, 0, bar(100, 101, 99, 101), entry_intent(), false).empty());
    ASSERT_TRUE(s.pending && s.pending->entry);
    // Bar 1 executes the entry at its open of 102; its exit signal becomes the new pending action
    // instead of acting at once.
    auto e1 = process_bar(s, 1, bar(102, 103, 101, 102), exit_intent(), false);
    ASSERT_EQ(kinds(e1), (std::vector<K>{K::Entered}));
    EXPECT_EQ(e1[0].price, 102.0);
    EXPECT_TRUE(s.pending && s.pending->exit);
    // The pending exit fills at bar 2's open of 105 and is reported as a signal exit; nothing
    // remains pending.
    auto e2 = process_bar(s, 2, bar(105, 106, 104, 105), StepIntents{}, false);
    ASSERT_EQ(kinds(e2), (std::vector<K>{K::Exited}));
    EXPECT_EQ(e2[0].trade->exit_price, 105.0);
    EXPECT_EQ(e2[0].trade->exit_reason, ExitReason::Signal);
    EXPECT_FALSE(s.pending);
}

TEST(StepDeferral, RefusalIsReportedOnTheNextBarAndPrintsDoNotConsumeThePendingAction) {
    EngineState s = fresh();
    s.fill_timing = FillTiming::next_bar_open;
    s.price_basis = PriceBasis::Open;
    process_bar(s, 0, bar(100, 101, 99, 101), entry_intent(), false);
    // A trade print leaves the pending entry alone.
    EXPECT_TRUE(process_bar(s, 1, bar(101, 101, 101, 101), StepIntents{}, true).empty());
    ASSERT_TRUE(s.pending);
    // The halt is set after the signal but before the bar that would execute it, so the gate is
    // applied when the deferred entry runs, not when it was signalled.
    s.drawdown_halt = true;
    auto ev = process_bar(s, 2, bar(102, 103, 101, 102), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::EntryRejected}));
    EXPECT_EQ(ev[0].reject_reason(), RejectReason::DrawdownHalt);
    // A gate refusal of a deferred entry is counted in rejected_entries, unlike the sizing refusal
    // tested further down.
    EXPECT_EQ(s.rejected_entries, 1u);
}

TEST(StepDeferral, PrintsActAtOnceEvenUnderNextBarOpen) {
    EngineState s = fresh();
    s.fill_timing = FillTiming::next_bar_open;
    s.price_basis = PriceBasis::Open;
    // The print carries a time of 5, a price of 100 and a size of 3; with the print flag set the
    // entry executes on this step and nothing is deferred.
    auto ev = process_bar(s, 0, trade_print_bar(5, 100.0, 3.0), entry_intent(), true);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::Entered}));
    EXPECT_FALSE(s.pending);
}

// ---------------------------------------------------------------------------------------------
// Stages 3 and 5: watermarks, stops, targets, trailing stops.

TEST(StepExits, StopAndTargetOnOneBar) {
    // Each case gives the position's direction, the bar path mode, one bar, and the exit reason
    // and price expected from that bar.
    struct Case {
        bool adaptive;
        int8_t dir;
        BarInput b;
        ExitReason reason;
        double price;
    };
    // Long with stop 95 and target 110, short with stop 105 and target 90. The fixed path takes
    // the stop when both levels are inside the bar. The adaptive path takes the target first when
    // the bar moves away from the stop side between open and close. An open already beyond the
    // stop fills at the open (93, 107). Target fills give up limit_slippage: 110 x 0.99 = 108.9
    // and 90 x 1.01 = 90.9.
    const Case cases[] = {
        {false, 1, bar(100, 111, 94, 96), ExitReason::StopLoss, 95.0},
        {true, 1, bar(100, 111, 94, 96), ExitReason::TakeProfit, 110.0 * (1 - 0.01)},  // o > c
        {true, 1, bar(96, 111, 94, 100), ExitReason::StopLoss, 95.0},                    // o <= c
        {false, 1, bar(93, 111, 90, 96), ExitReason::StopLoss, 93.0},                    // gap through
        {false, -1, bar(100, 106, 89, 95), ExitReason::StopLoss, 105.0},
        {true, -1, bar(95, 106, 89, 100), ExitReason::TakeProfit, 90.0 * (1 + 0.01)},  // c >= o
        {false, -1, bar(107, 108, 99, 100), ExitReason::StopLoss, 107.0},
    };
    for (const auto& c : cases) {
        EngineState s = fresh();
        s.settings.bar_path_adaptive = c.adaptive;
        // limit_slippage moves only the target fills here; stop exits fill at the stop or at a
        // gapped open with no adjustment.
        s.limit_slippage = 0.01;
        if (c.dir > 0) {
            open_long(s, 1.0, 100.0, 95.0, 110.0);
        } else {
            // The short variant of open_long: direction -1, stop 105 above the entry and target 90
            // below it.
            auto out = open_position(s, 0, 0, -1, QuantitySpec::units(1.0), 0.0, 100.0, 0.0, 105.0, 90.0);
            ASSERT_TRUE(out.opened());
        }
        auto ev = process_bar(s, 1, c.b, StepIntents{}, false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::Exited}));
        EXPECT_EQ(ev[0].trade->exit_reason, c.reason);
        EXPECT_DOUBLE_EQ(ev[0].trade->exit_price, c.price);
    }
}

TEST(StepExits, SignalExitAndWatermarks) {
    EngineState s = fresh();
    open_long(s, 1.0, 100.0);
    // High 120 and low 90 are taken into the watermarks before the signal exit at the close of
    // 101, so the trade's excursions include this bar.
    auto ev = process_bar(s, 1, bar(100, 120, 90, 101), exit_intent(), false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::Exited}));
    EXPECT_EQ(ev[0].trade->exit_price, 101.0);
    EXPECT_EQ(ev[0].trade->exit_reason, ExitReason::Signal);
    EXPECT_EQ(ev[0].trade->mfe_price, 120.0);  // widened before the exit
    EXPECT_EQ(ev[0].trade->mae_price, 90.0);
}

TEST(StepExits, TrailingStopRatchetsFromTheNextBarOn) {
    EngineState s = fresh();
    // A 5% trailing rule: the stop trails the best price by 5% and only ever moves in the
    // position's favour.
    s.stop_rule = StopRule::Trailing{0.05};
    auto e0 = process_bar(s, 0, bar(100, 100, 100, 100), entry_intent(), false);
    ASSERT_EQ(kinds(e0), (std::vector<K>{K::Entered}));
    // The entry at 100 sets the first stop at 100 x 0.95 = 95.
    EXPECT_DOUBLE_EQ(*s.ledger.positions.at(0).stop_price, 95.0);
    // The bar is tested against the stop from the previous bar (95, low 105), and only then does
    // the stop ratchet to 120 x 0.95 = 114.
    EXPECT_TRUE(process_bar(s, 1, bar(110, 120, 105, 118), StepIntents{}, false).empty());
    EXPECT_DOUBLE_EQ(*s.ledger.positions.at(0).stop_price, 114.0);
    // A lower high (110) would give 104.5, which is below 114, so the stop stays put.
    EXPECT_TRUE(process_bar(s, 2, bar(116, 110, 115, 117), StepIntents{}, false).empty());
    EXPECT_DOUBLE_EQ(*s.ledger.positions.at(0).stop_price, 114.0);
    // Low 113 reaches 114 while the open of 115 is above it, so the exit fills at the stop price
    // rather than at the open.
    auto e3 = process_bar(s, 3, bar(115, 116, 113, 114), StepIntents{}, false);
    ASSERT_EQ(kinds(e3), (std::vector<K>{K::Exited}));
    EXPECT_EQ(e3[0].trade->exit_reason, ExitReason::StopLoss);
    EXPECT_DOUBLE_EQ(e3[0].trade->exit_price, 114.0);
}

TEST(StepExits, ShortTrailingStopFollowsTheLowAndGapsFillAtTheOpen) {
    EngineState s = fresh();
    // The state's direction makes signal entries open shorts; the entry size of 1000 is 100,000
    // cash / 100.
    s.direction = -1;
    s.stop_rule = StopRule::Trailing{0.05};
    auto e0 = process_bar(s, 0, bar(100, 100, 100, 100), entry_intent(), false);
    ASSERT_EQ(kinds(e0), (std::vector<K>{K::Entered}));
    EXPECT_EQ(e0[0].code, -1);
    EXPECT_EQ(e0[0].size, 1000.0);
    EXPECT_DOUBLE_EQ(*s.ledger.positions.at(0).stop_price, 105.0);  // 100 x (1 + 0.05)
    // Low 80: the stop falls to 1.05 x 80 = 84 after this bar's test (high 99 < 105).
    EXPECT_TRUE(process_bar(s, 1, bar(98, 99, 80, 85), StepIntents{}, false).empty());
    EXPECT_DOUBLE_EQ(*s.ledger.positions.at(0).stop_price, 84.0);
    // The next bar opens above the stop: a short buys back at the open, 86.
    auto e2 = process_bar(s, 2, bar(86, 90, 85, 88), StepIntents{}, false);
    ASSERT_EQ(kinds(e2), (std::vector<K>{K::Exited}));
    EXPECT_EQ(e2[0].trade->exit_reason, ExitReason::StopLoss);
    EXPECT_EQ(e2[0].trade->exit_price, 86.0);
    EXPECT_EQ(e2[0].trade->pnl, 14000.0);  // (100 - 86) x 1000
    EXPECT_EQ(e2[0].trade->mfe_price, 80.0);
    // Cash account: the collateral comes back with the P&L.
    EXPECT_EQ(s.cash, 114000.0);
}

// ---------------------------------------------------------------------------------------------
// Stages 6 and 7: close requests and the margin check.

TEST(StepCloseRequests, ClosesKnownIdsAtTheBasisAndDropsTheRest) {
    EngineState s = fresh();
    s.ledger.hedging = true;
    open_long(s, 1.0, 100.0);
    const uint64_t b = open_long(s, 2.0, 100.0);
    // An id that no position carries is dropped silently: no event is emitted and the list is
    // still emptied.
    request_close(s, 77);
    request_close(s, b);
    // Only position b closes, in full (2 units), at the close basis of 103 and with a Signal
    // reason; the 1-unit position stays open.
    auto ev = process_bar(s, 1, bar(100, 104, 99, 103), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::Exited}));
    EXPECT_EQ(ev[0].trade->size, 2.0);
    EXPECT_EQ(ev[0].trade->exit_price, 103.0);
    EXPECT_EQ(ev[0].trade->exit_reason, ExitReason::Signal);
    EXPECT_TRUE(s.close_requests.empty());
    EXPECT_EQ(s.ledger.positions.size(), 1u);
}

TEST(StepMargin, OneMarginCallPerRunAndOptionalLiquidation) {
    for (bool liquidate : {false, true}) {
        EngineState s = fresh();
        // Margin account at 4: opening 1,000 x 100 locks a quarter of the notional. The
        // maintenance requirement in the numbers below is 0.125 of the marked notional.
        s.account = AccountKind::margin(4.0);
        s.settings.liquidate_on_margin_call = liquidate;
        s.cash = 30000.0;
        open_long(s, 1000.0, 100.0);  // locks 25,000
        // At 90 the equity is 30,000 - 10,000 = 20,000 against 1,000 x 90 x 0.125 = 11,250, so no
        // call is made.
        EXPECT_TRUE(process_bar(s, 1, bar(100, 100, 90, 90), StepIntents{}, false).empty());
        // Equity 30,000 - 25,000 = 5,000 against 1,000 x 75 x 0.125 = 9,375.
        auto ev = process_bar(s, 2, bar(80, 80, 75, 75), entry_intent(), false);
        std::vector<K> want{K::MarginCall};
        if (liquidate) want.push_back(K::Exited);
        // The event carries the equity as its price and the requirement as its size. Liquidation
        // exits at the close of 75 with reason Liquidation.
        if (liquidate) want.push_back(K::EntryRejected);  // flat again, but the latch refuses
        ASSERT_EQ(kinds(ev), want) << liquidate;
        EXPECT_DOUBLE_EQ(ev[0].price, 5000.0);
        EXPECT_DOUBLE_EQ(ev[0].size, 9375.0);
        // margin_call is a latch that stays set after the call; later bars that are still under
        // water emit no second call.
        EXPECT_TRUE(s.margin_call);
        if (liquidate) {
            EXPECT_EQ(ev[1].trade->exit_reason, ExitReason::Liquidation);
            EXPECT_EQ(ev[1].trade->exit_price, 75.0);
            EXPECT_EQ(ev[2].reject_reason(), RejectReason::MarginCall);
        }
        auto later = process_bar(s, 3, bar(70, 70, 60, 60), StepIntents{}, false);
        for (const auto& e : later) EXPECT_NE(e.kind, K::MarginCall);
    }
}

TEST(StepMargin, MarginAccountEquityMarksEachPositionByDirectionAndPointValue) {
    EngineState s = fresh();
    s.account = AccountKind::margin(4.0);
    s.ledger.point_value = 2.0;
    s.cash = 3000.0;
    // A short of 100 units at 100. The locked margin ignores the point value (100 x 100 / 4),
    // while the equity marks the price move times units times the point value of 2.
    auto out = open_position(s, 0, 0, -1, QuantitySpec::units(100.0), 0.0, 100.0, 0.0, std::nullopt, std::nullopt);
    ASSERT_TRUE(out.opened());
    EXPECT_EQ(s.locked_margin.at(out.position_id), 2500.0);  // 100 x 100 x 1/4
    // At 105: required 100 x 105 x 0.125 = 1,312.5; equity 3,000 - 5 x 100 x 2 = 2,000.
    EXPECT_TRUE(process_bar(s, 1, bar(101, 106, 100, 105), StepIntents{}, false).empty());
    // At 110: required 1,375 against equity 3,000 - 10 x 100 x 2 = 1,000.
    auto ev = process_bar(s, 2, bar(105, 111, 104, 110), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::MarginCall}));
    EXPECT_DOUBLE_EQ(ev[0].price, 1000.0);
    EXPECT_DOUBLE_EQ(ev[0].size, 1375.0);
    EXPECT_EQ(s.ledger.positions.size(), 1u);  // no liquidation unless asked for
}

// ---------------------------------------------------------------------------------------------
// Stage 8: working orders.

TEST(StepOrders, EachKindTriggersAndFillsAtItsPrice) {
    struct Case {
        const char* name;
        OrderRequest r;
        std::vector<BarInput> bars;
        std::vector<std::vector<K>> events;  // per bar
        double fill_price;
    };
    // Sets the trigger and limit prices on a copy of the request; an empty optional leaves a price
    // unset for kinds that need only one.
    auto with = [](OrderRequest r, std::optional<double> trig, std::optional<double> lim) {
        r.trigger_price = trig;
        r.limit_price = lim;
        return r;
    };
    // Expected events per bar: a fill reports OrderFilled and then the position it opened; a
    // two-stage order first reports OrderTriggered on one bar and fills on a later bar.
    const std::vector<K> none{};
    const std::vector<K> fill{K::OrderFilled, K::Entered};
    const std::vector<K> trig{K::OrderTriggered};
    // The trailing offset is in price units unless offset_kind says "bps"; 100 bps is 1% of the
    // reference price.
    OrderRequest trail_sell = make("sell", "trailing_stop_market", 1.0);
    trail_sell.offset = 2.0;
    OrderRequest trail_bps = trail_sell;
    trail_bps.offset = 100.0;
    trail_bps.offset_kind = "bps";
    OrderRequest tsl = make("sell", "trailing_stop_limit", 1.0);
    tsl.offset = 2.0;
    tsl.limit_offset = 0.5;
    OrderRequest trail_buy = make("buy", "trailing_stop_market", 1.0);
    trail_buy.offset = 2.0;
    // Stops fill at the trigger or at a gapped open, with no slippage. Limit, market-if-touched
    // and limit-if-touched fills pay 0.1% (buy x 1.001, sell x 0.999). Market-to-limit fills at
    // the open of 101. Trailing sell with offset 2: the high 101 gives a stop of 99 (low 99.5
    // misses it), the high 104 gives 102, and the low 101 fills at 102. The trailing stop limit
    // triggers at 102 with limit 102 - 0.5 = 101.5, and fills on the next bar.
    const std::vector<Case> cases = {
        {"buy stop", with(make("buy", "stop_market", 1.0), 105.0, {}), {bar(100, 106, 99, 104)}, {fill}, 105.0},
        {"buy stop gap", with(make("buy", "stop_market", 1.0), 105.0, {}), {bar(107, 108, 106, 107)}, {fill}, 107.0},
        {"sell stop", with(make("sell", "stop_market", 1.0), 95.0, {}), {bar(100, 101, 94, 96)}, {fill}, 95.0},
        {"sell stop gap", with(make("sell", "stop_market", 1.0), 95.0, {}), {bar(93, 94, 92, 93)}, {fill}, 93.0},
        {"buy limit", with(make("buy", "limit", 1.0), {}, 98.0), {bar(100, 101, 99, 100), bar(99, 100, 97, 98)}, {none, fill}, 98.0 * 1.001},
        {"sell limit", with(make("sell", "limit", 1.0), {}, 102.0), {bar(100, 103, 99, 100)}, {fill}, 102.0 * 0.999},
        {"buy mit", with(make("buy", "market_if_touched", 1.0), 95.0, {}), {bar(97, 98, 95, 96)}, {fill}, 95.0 * 1.001},
        {"sell mit", with(make("sell", "market_if_touched", 1.0), 105.0, {}), {bar(103, 105, 102, 104)}, {fill}, 105.0 * 0.999},
        {"market to limit", make("buy", "market_to_limit", 1.0), {bar(101, 102, 100, 100)}, {fill}, 101.0},
        {"stop limit", with(make("buy", "stop_limit", 1.0), 105.0, 106.0), {bar(100, 106, 99, 105), bar(107, 108, 105.5, 107)}, {trig, fill}, 106.0 * 1.001},
        {"limit if touched", with(make("buy", "limit_if_touched", 1.0), 95.0, 94.0), {bar(97, 98, 95, 96), bar(95, 96, 93, 94)}, {trig, fill}, 94.0 * 1.001},
        {"trailing sell", trail_sell, {bar(100, 101, 99.5, 100), bar(102, 104, 102.5, 103), bar(103, 103.5, 101, 102)}, {none, none, fill}, 102.0},
        {"trailing sell bps", trail_bps, {bar(100, 100, 99.5, 100), bar(99.5, 99.6, 98.9, 99)}, {none, fill}, 99.0},
        {"trailing buy", trail_buy, {bar(100, 100.5, 99, 100), bar(98, 98.5, 97, 98), bar(98.5, 100, 98, 99)}, {none, none, fill}, 99.0},
        {"trailing stop limit", tsl, {bar(100, 101, 99.5, 100), bar(102, 104, 102.5, 103), bar(103, 103.5, 101, 102), bar(101, 102, 100.5, 101)}, {none, none, trig, fill}, 101.5 * 0.999},
    };
    for (const auto& c : cases) {
        EngineState s = fresh();
        s.limit_slippage = 0.001;
        const uint64_t id = order(s, c.r);
        s.queued_events.clear();
        // Starts as NaN so that a case that never fills fails the price comparison instead of
        // passing on a default of 0.
        double price = std::numeric_limits<double>::quiet_NaN();
        for (size_t i = 0; i < c.bars.size(); ++i) {
            // Step indices start at 1 because the order was submitted at index 0.
            auto ev = process_bar(s, i + 1, c.bars[i], StepIntents{}, false);
            EXPECT_EQ(kinds(ev), c.events[i]) << c.name << " bar " << i;
            for (const auto& e : ev)
                if (e.kind == K::OrderFilled) price = e.price;
        }
        EXPECT_DOUBLE_EQ(price, c.fill_price) << c.name;
        EXPECT_EQ(s.orders[id].status, OrderStatus::Filled) << c.name;
    }
}

TEST(StepOrders, IocAndFokOrdersThatDoNotMatchAreCanceled) {
    for (const char* tif : {"ioc", "fok"}) {
        EngineState s = fresh();
        // A buy limit at 90 never matches a bar whose low is 99, so the time-in-force cancels it
        // on the first step that works it.
        OrderRequest r = make("buy", "limit", 1.0);
        r.limit_price = 90.0;
        r.tif = tif;
        order(s, r);
        s.queued_events.clear();
        auto ev = process_bar(s, 1, bar(100, 101, 99, 100), StepIntents{}, false);
        EXPECT_EQ(kinds(ev), (std::vector<K>{K::OrderCanceled})) << tif;
        EXPECT_EQ(s.orders[0].status, OrderStatus::Canceled);
    }
}

TEST(StepOrders, DayOrdersExpireOnTheNextLocalTradingDate) {
    // 19,800 s is 5.5 hours ahead of UTC, so the 18:00 UTC submission is 23:30 local and the 18:45
    // UTC bar is 00:15 on the next local date.
    const int64_t ist = 19'800'000'000'000;
    const int64_t submitted = 18LL * 3600 * 1'000'000'000;          // 18:00 UTC, 23:30 local
    const int64_t next_bar = 18LL * 3600 * 1'000'000'000 + 2'700'000'000'000;  // 18:45 UTC
    for (int64_t offset : {ist, int64_t{0}}) {
        EngineState s = fresh();
        s.session_offset_ns = offset;
        OrderRequest r = make("buy", "limit", 1.0, 0, submitted);
        r.limit_price = 99.0;
        r.tif = "day";
        order(s, r);
        s.queued_events.clear();
        // The bar would fill the order: expiry comes first.
        auto ev = process_bar(s, 1, bar(100, 101, 98, 100, next_bar), StepIntents{}, false);
        // With the offset, the bar falls on a new local date, so the day order expires even though
        // the low of 98 would have filled the limit at 99. Without an offset both times fall on
        // one date and the order fills.
        if (offset == ist) {
            EXPECT_EQ(kinds(ev), (std::vector<K>{K::OrderExpired}));
            EXPECT_EQ(s.orders[0].status, OrderStatus::Expired);
        } else {
            EXPECT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
        }
    }
    // gtd: expires once the bar reaches expire_ns.
    EngineState s = fresh();
    OrderRequest r = make("buy", "limit", 1.0);
    r.limit_price = 90.0;
    r.tif = "gtd";
    r.expire_ns = 500;
    order(s, r);
    s.queued_events.clear();
    // gtd expiry is checked against the bar time: 499 keeps the order alive and 500 (equal to
    // expire_ns) expires it.
    EXPECT_TRUE(process_bar(s, 1, bar(100, 101, 99, 100, 499), StepIntents{}, false).empty());
    EXPECT_EQ(kinds(process_bar(s, 2, bar(100, 101, 99, 100, 500), StepIntents{}, false)),
              (std::vector<K>{K::OrderExpired}));
}

TEST(StepOrders, PostOnlyAppliesOnlyOnTheFirstStepAfterSubmission) {
    // Runs one post-only buy limit at 101 through the given bars and returns the final state with
    // each step's events.
    auto run = [](std::vector<BarInput> bars) {
        EngineState s = fresh();
        s.limit_slippage = 0.001;
        OrderRequest r = make("buy", "limit", 1.0);
        r.limit_price = 101.0;
        r.post_only = true;
        order(s, r);
        s.queued_events.clear();
        std::vector<std::vector<KernelEvent>> out;
        for (size_t i = 0; i < bars.size(); ++i) out.push_back(process_bar(s, i + 1, bars[i], StepIntents{}, false));
        return std::make_pair(std::move(s), std::move(out));
    };
    auto [s1, ev1] = run({bar(100, 101, 99, 100)});
    // On the first working step the open of 100 is already at or through the 101 limit, so the
    // order would take liquidity and is rejected as post_only.
    ASSERT_EQ(kinds(ev1[0]), (std::vector<K>{K::OrderRejected}));
    EXPECT_EQ(ev1[0][0].reason, "post_only");
    EXPECT_EQ(s1.orders[0].status, OrderStatus::Rejected);
    // A post-only rejection is an order event, not a refused entry, so the entry counter stays at
    // 0.
    EXPECT_EQ(s1.rejected_entries, 0u);

    // The first bar stays above 101 (low 101.5), so the order rests. On the second bar the
    // post-only test no longer applies and the order fills at 101 x 1.001.
    auto [s2, ev2] = run({bar(102, 103, 101.5, 102), bar(100, 101, 99, 100)});
    EXPECT_TRUE(ev2[0].empty());
    ASSERT_EQ(kinds(ev2[1]), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_DOUBLE_EQ(ev2[1][0].price, 101.0 * 1.001);
}

TEST(StepOrders, ChildrenFollowTheirParent) {
    // A canceled parent cancels its child on the next step.
    {
        EngineState s = fresh();
        OrderRequest p = make("buy", "limit", 1.0);
        p.limit_price = 90.0;
        const uint64_t parent = order(s, p);
        OrderRequest c = make("sell", "limit", 1.0);
        c.limit_price = 110.0;
        c.parent_id = parent;
        const uint64_t child = order(s, c);
        s.queued_events.clear();
        // The parent is canceled between steps; the step reports that cancellation first and then
        // cascades it to the child.
        ASSERT_TRUE(cancel_order_by_id(s, 0, parent));
        auto ev = process_bar(s, 1, bar(100, 101, 99, 100), StepIntents{}, false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderCanceled, K::OrderCanceled}));
        EXPECT_EQ(ev[1].order_id, child);
        EXPECT_EQ(s.orders[child].status, OrderStatus::Canceled);
    }
    // A child whose parent fills on step i takes part from step i + 1.
    {
        EngineState s = fresh();
        OrderRequest p = make("buy", "limit", 1.0);
        p.limit_price = 100.0;
        const uint64_t parent = order(s, p);
        OrderRequest c = make("sell", "limit", 1.0);
        c.limit_price = 105.0;
        c.parent_id = parent;
        const uint64_t child = order(s, c);
        s.queued_events.clear();
        // The parent fills at 100 on bar 1 and the child is accepted after the entry on the same
        // step. The bar's high of 106 would have reached the child's 105, but the child does not
        // match until the next step.
        auto e1 = process_bar(s, 1, bar(100, 106, 99, 104), StepIntents{}, false);
        ASSERT_EQ(kinds(e1), (std::vector<K>{K::OrderFilled, K::Entered, K::OrderAccepted}));
        EXPECT_EQ(e1[2].order_id, child);
        auto e2 = process_bar(s, 2, bar(104, 106, 103, 105), StepIntents{}, false);
        // On a netting ledger the child's sell closes the parent's long at the limit of 105.
        ASSERT_EQ(kinds(e2), (std::vector<K>{K::OrderFilled, K::Exited}));
        EXPECT_EQ(e2[0].order_id, child);
        EXPECT_EQ(e2[1].trade->exit_price, 105.0);
    }
    // A child submitted after its parent filled is accepted before it matches.
    {
        EngineState s = fresh();
        OrderRequest p = make("buy", "market_to_limit", 1.0);
        const uint64_t parent = order(s, p);
        s.queued_events.clear();
        process_bar(s, 1, bar(100, 101, 99, 100), StepIntents{}, false);
        ASSERT_EQ(s.orders[parent].status, OrderStatus::Filled);
        // Submitted at index 1 after the parent is already filled, the child stays Submitted until
        // the next step accepts it and then matches it on that same step.
        OrderRequest c = make("sell", "limit", 1.0, 1);
        c.limit_price = 101.0;
        c.parent_id = parent;
        const uint64_t child = order(s, c);
        EXPECT_EQ(s.orders[child].status, OrderStatus::Submitted);
        auto ev = process_bar(s, 2, bar(100, 102, 99, 101), StepIntents{}, false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Exited}));
        EXPECT_EQ(s.orders[child].status, OrderStatus::Filled);
    }
}

TEST(StepOrders, MarketOrdersWithAParentOrAnAuctionTime) {
    EngineState s = fresh();
    // Hedging lets the two buys open separate positions instead of netting into one.
    s.ledger.hedging = true;
    OrderRequest open_r = make("buy", "market", 1.0);
    open_r.tif = "at_open";
    order(s, open_r);
    OrderRequest close_r = make("buy", "market", 2.0);
    close_r.tif = "at_close";
    order(s, close_r);
    s.queued_events.clear();
    // Auction orders wait on prints.
    EXPECT_TRUE(process_bar(s, 1, trade_print_bar(1, 100.0, 5.0), StepIntents{}, true).empty());
    auto ev = process_bar(s, 2, bar(101, 103, 100, 102), StepIntents{}, false);
    // On the bar, the at_open order fills at the open (101) and the at_close order at the close
    // (102), in that order.
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered, K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].price, 101.0);
    EXPECT_EQ(ev[2].price, 102.0);
}

TEST(StepOrders, OrderLatencyOnPrints) {
    EngineState s = fresh();
    // With 100 ns latency, an order submitted at time 1000 cannot match anything before time 1100.
    s.order_latency_ns = 100;
    s.ledger.hedging = true;
    OrderRequest r = make("buy", "limit", 1.0, 0, 1000);
    r.limit_price = 100.0;
    order(s, r);
    s.queued_events.clear();
    // The print at 1099 is below the limit of 100 but still inside the latency, so nothing
    // happens; the print at 1100 fills.
    EXPECT_TRUE(process_bar(s, 1, trade_print_bar(1099, 99.0, 5.0), StepIntents{}, true).empty());
    EXPECT_EQ(kinds(process_bar(s, 2, trade_print_bar(1100, 99.0, 5.0), StepIntents{}, true)),
              (std::vector<K>{K::OrderFilled, K::Entered}));

    // A market order is due on a print at or after its submitted index once the latency passed.
    order(s, make("buy", "market", 1.0, 3, 2000));
    EXPECT_TRUE(process_bar(s, 3, trade_print_bar(2050, 99.0, 5.0), StepIntents{}, true).empty());
    EXPECT_EQ(kinds(process_bar(s, 4, trade_print_bar(2100, 99.0, 5.0), StepIntents{}, true)),
              (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered}));
}

// ---------------------------------------------------------------------------------------------
// Stage 9: gated entries; stage 11: market orders due.

TEST(StepEntries, GatesInOrderWithCounting) {
    struct Case {
        std::optional<int64_t> activation;
        bool margin_call, halt;
        std::optional<uint64_t> max_pos, count;
        std::optional<RejectReason> reason;
    };
    // All gates are tripped together and switched off one by one, which fixes their order:
    // activation (50 is after the bar time of 10), then the margin call latch, then the drawdown
    // halt, then max positions. The portfolio count of 1 against a maximum of 1 refuses the entry.
    const Case cases[] = {
        {50, true, true, 1, 1, RejectReason::Inactive},
        {std::nullopt, true, true, 1, 1, RejectReason::MarginCall},
        {std::nullopt, false, true, 1, 1, RejectReason::DrawdownHalt},
        {std::nullopt, false, false, 1, 1, RejectReason::MaxPositions},
        {std::nullopt, false, false, 1, std::nullopt, std::nullopt},  // own count: taken as 0
    };
    for (const auto& c : cases) {
        EngineState s = fresh();
        if (c.activation) {
            s.instrument = InstrumentSpec{};
            s.instrument->activation_ns = c.activation;
        }
        s.margin_call = c.margin_call;
        s.drawdown_halt = c.halt;
        s.max_positions = c.max_pos;
        s.portfolio_open_count = c.count;
        // Every case emits exactly one event: either the refusal or the entry, sized 100,000 / 100
        // = 1000.
        auto ev = process_bar(s, 1, bar(100, 101, 99, 100, 10), entry_intent(), false);
        ASSERT_EQ(ev.size(), 1u);
        if (c.reason) {
            EXPECT_EQ(ev[0].kind, K::EntryRejected);
            EXPECT_EQ(ev[0].reject_reason(), c.reason);
            EXPECT_EQ(s.rejected_entries, 1u);
        } else {
            EXPECT_EQ(ev[0].kind, K::Entered);
            EXPECT_DOUBLE_EQ(ev[0].size, 1000.0);
        }
    }
}

// The one gate of signal entries and order fills: the two differ in the activation test and in
// what they count without a portfolio count.
TEST(StepEntries, OneGateForSignalsAndOrders) {
    struct Case {
        const char* name;
        OpenCount count;
        std::optional<int64_t> at;  // the activation test's time
        std::optional<uint64_t> portfolio;
        size_t held;  // positions this ledger holds
        std::optional<RejectReason> reason;
    };
    // Activation is tested only when a time is given: signals pass the step time, orders pass
    // none. With no portfolio count, Portfolio counts nothing, while PortfolioElseLedger counts
    // this ledger's positions (2 held against a maximum of 2 refuses). A portfolio count, when
    // set, replaces the ledger's own count.
    const Case cases[] = {
        {"signal before activation", OpenCount::Portfolio, 40, std::nullopt, 0, RejectReason::Inactive},
        {"order before activation", OpenCount::PortfolioElseLedger, std::nullopt, std::nullopt, 0, std::nullopt},
        {"signal, own positions not counted", OpenCount::Portfolio, 60, std::nullopt, 2, std::nullopt},
        {"order, own positions counted", OpenCount::PortfolioElseLedger, std::nullopt, std::nullopt, 2,
         RejectReason::MaxPositions},
        {"signal, portfolio count", OpenCount::Portfolio, 60, 2, 0, RejectReason::MaxPositions},
        {"order, portfolio count wins", OpenCount::PortfolioElseLedger, std::nullopt, 1, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        EngineState s = fresh();
        s.ledger.hedging = true;
        s.instrument = InstrumentSpec{};
        s.instrument->activation_ns = 50;
        s.max_positions = 2;
        s.portfolio_open_count = c.portfolio;
        // Hedging is on so that several longs can be held at once; each one adds to the ledger
        // count that PortfolioElseLedger uses.
        for (size_t k = 0; k < c.held; ++k) open_long(s, 1.0, 100.0);
        EXPECT_EQ(entry_gate(s, c.count, c.at), c.reason) << c.name;
    }
}

TEST(StepEntries, OpeningRefusalsAreReportedButNotCounted) {
    EngineState s = fresh();
    // 50 cash buys no whole lot at 100, so the size comes out as zero.
    s.cash = 50.0;
    s.lot_size = 1.0;
    StepIntents i = entry_intent();
    auto ev = process_bar(s, 1, bar(100, 101, 99, 100), i, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::EntryRejected}));
    EXPECT_EQ(ev[0].reject_reason(), RejectReason::ZeroSize);
    // A sizing refusal is reported as an event but left out of rejected_entries, unlike the gate
    // refusals above.
    EXPECT_EQ(s.rejected_entries, 0u);
    // An entry intent while a position is open does nothing.
    s.cash = 100000.0;
    open_long(s, 1.0, 100.0);
    EXPECT_TRUE(process_bar(s, 2, bar(100, 101, 99, 100), i, false).empty());
}

TEST(StepEntries, GateRefusalLeavesDueMarketOrdersRunning) {
    // The refusal of the signal entry does not strand a market order due on the same bar.
    {
        EngineState s = fresh();
        s.instrument = InstrumentSpec{};
        s.instrument->activation_ns = 1000;
        // A market order due at index 1. The activation gate refuses the signal entry, but orders
        // skip the activation test, so the order still fills.
        order(s, make("buy", "market", 2.0, 1));
        auto ev = process_bar(s, 1, bar(100, 101, 99, 100, 10), entry_intent(), false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::EntryRejected, K::OrderAccepted, K::OrderFilled, K::Entered}));
        EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
    }
    {
        EngineState s = fresh();
        s.margin_call = true;
        order(s, make("buy", "market", 2.0, 1));
        auto ev = process_bar(s, 1, bar(100, 101, 99, 100, 10), entry_intent(), false);
        // The margin-call latch reaches orders too: the order is accepted and then rejected with
        // the reason "margin_call".
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::EntryRejected, K::OrderAccepted, K::OrderRejected}));
        EXPECT_EQ(ev[2].reason, "margin_call");
        EXPECT_EQ(s.orders[0].status, OrderStatus::Rejected);
    }
}

TEST(StepMarketOrders, DueOnTheirBarOrTheNextUnderDeferral) {
    EngineState s = fresh();
    order(s, make("buy", "market", 3.0, 1));
    // Index 0 is before the order's index 1, so the order is not due yet.
    EXPECT_TRUE(process_bar(s, 0, bar(99, 99, 99, 99), StepIntents{}, false).empty());  // not yet
    auto ev = process_bar(s, 1, bar(100, 101, 99, 100.5), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[1].price, 100.5);  // the close basis

    EngineState d = fresh();
    d.fill_timing = FillTiming::next_bar_open;
    d.price_basis = PriceBasis::Open;
    order(d, make("buy", "market", 3.0, 1));
    // Under deferral the order is accepted on its own bar and executed on the next one at that
    // bar's open, 102.
    EXPECT_EQ(kinds(process_bar(d, 1, bar(100, 101, 99, 100.5), StepIntents{}, false)),
              (std::vector<K>{K::OrderAccepted}));
    auto e2 = process_bar(d, 2, bar(102, 103, 101, 102.5), StepIntents{}, false);
    ASSERT_EQ(kinds(e2), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(e2[0].price, 102.0);
}

TEST(StepMarketOrders, IocAndFokMarketOrdersWaitForTheirDueStep) {
    // Under next-bar-open an ioc or fok market order is accepted on its bar and executed on the
    // next; the working-order stage, which cancels unmatched ioc and fok orders, leaves it alone.
    for (const char* tif : {"ioc", "fok"}) {
        EngineState d = fresh();
        d.fill_timing = FillTiming::next_bar_open;
        d.price_basis = PriceBasis::Open;
        OrderRequest r = make("buy", "market", 3.0, 1);
        r.tif = tif;
        order(d, r);
        EXPECT_EQ(kinds(process_bar(d, 1, bar(100, 101, 99, 100.5), StepIntents{}, false)),
                  (std::vector<K>{K::OrderAccepted}))
            << tif;
        auto ev = process_bar(d, 2, bar(102, 103, 101, 102.5), StepIntents{}, false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered})) << tif;
        EXPECT_EQ(ev[0].price, 102.0);
        EXPECT_EQ(d.orders[0].status, OrderStatus::Filled);

        // On prints: due once the latency has passed, on a later step than its submission.
        EngineState p = fresh();
        p.order_latency_ns = 100;
        OrderRequest m = make("buy", "market", 3.0, 1, 1000);
        m.tif = tif;
        order(p, m);
        // Step 2 at time 1050 is inside the 100 ns latency; step 3 at 1100 accepts the order and
        // fills it at the print price.
        EXPECT_TRUE(process_bar(p, 2, trade_print_bar(1050, 99.0, 5.0), StepIntents{}, true).empty()) << tif;
        auto pe = process_bar(p, 3, trade_print_bar(1100, 99.0, 5.0), StepIntents{}, true);
        ASSERT_EQ(kinds(pe), (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered})) << tif;
        EXPECT_EQ(pe[1].price, 99.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Stage 10 and the session services.

TEST(StepTwap, SlicesAddUpToTheTotalOnTheScheduleGrid) {
    EngineState s = fresh();
    s.ledger.hedging = true;
    // Ten units in 3 slices, 60 ns apart, with the client id "parent". Registration returns algo
    // id 0, advances next_algo_id and queues AlgoStarted.
    auto algo = submit_twap(s, 10.0, "buy", 3, 60, 0, 0, "parent", false);
    ASSERT_TRUE(algo.ok());
    EXPECT_EQ(*algo, 0u);
    EXPECT_EQ(s.next_algo_id, 1u);
    ASSERT_EQ(s.queued_events.size(), 1u);
    EXPECT_EQ(s.queued_events[0].kind, K::AlgoStarted);
    EXPECT_EQ(s.queued_events[0].client_id, std::optional<std::string>("parent"));

    // Bars at 0, 70 and 120: the second slice moves the due time to 120, not 130.
    const int64_t ts[] = {0, 70, 120};
    std::vector<double> sizes;
    std::vector<std::string> clients;
    std::vector<std::vector<K>> all;
    for (uint64_t i = 0; i < 3; ++i) {
        // Each slice is sent as a market order that fills at once at 100, and hedging keeps the
        // three fills as separate positions.
        auto ev = process_bar(s, i, bar(100, 100, 100, 100, ts[i]), StepIntents{}, false);
        all.push_back(kinds(ev));
        for (const auto& e : ev)
            if (e.kind == K::OrderFilled) sizes.push_back(e.size);
        for (const auto& e : ev)
            if (e.kind == K::OrderAccepted) clients.push_back(*e.client_id);
    }
    EXPECT_EQ(all[0], (std::vector<K>{K::AlgoStarted, K::OrderAccepted, K::OrderFilled, K::Entered}));
    EXPECT_EQ(all[1], (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered}));
    // The last slice's step reports AlgoCompleted ahead of the slice's own order events.
    EXPECT_EQ(all[2], (std::vector<K>{K::AlgoCompleted, K::OrderAccepted, K::OrderFilled, K::Entered}));
    ASSERT_EQ(sizes.size(), 3u);
    // Each slice is the difference between consecutive cumulative targets (10/3, 20/3, 10), so the
    // three sizes add up to exactly 10 in floating point.
    EXPECT_EQ(sizes[0], 10.0 / 3.0);
    EXPECT_EQ(sizes[1], 20.0 / 3.0 - 10.0 / 3.0);
    EXPECT_EQ(sizes[2], 10.0 - 20.0 / 3.0);
    // Child client ids are the parent's id followed by # and the slice number.
    EXPECT_EQ(clients, (std::vector<std::string>{"parent#0", "parent#1", "parent#2"}));
    EXPECT_TRUE(s.twaps.empty());
    // Every child order keeps the algo id of its schedule, and a finished schedule leaves twaps
    // empty.
    for (const auto& o : s.orders) EXPECT_EQ(o.algo_id, 0u);
}

TEST(StepTwap, RegistrationRefusalsInOrder) {
    EngineState s = fresh();
    auto msg = [&](double units, const char* side, uint32_t slices, int64_t interval) {
        auto r = submit_twap(s, units, side, slices, interval, 0, 0, "t", false);
        return r.ok() ? std::string("<ok>") : r.error().message();
    };
    // Checks run in the order side, slices, interval and then units, so each call fails only at
    // the first bad field. The side is compared case-sensitively.
    EXPECT_EQ(msg(0.0, "Buy", 0, 0), "side must be 'buy' or 'sell', got \"Buy\"");
    EXPECT_EQ(msg(0.0, "sell", 0, 0), "slices must be >= 1");
    EXPECT_EQ(msg(0.0, "sell", 1, 0), "interval must be > 0");
    for (double u : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(msg(u, "sell", 1, 1), "total units must be finite and > 0");
    // A refused registration leaves no schedule, does not use an algo id and queues no event.
    EXPECT_TRUE(s.twaps.empty());
    EXPECT_EQ(s.next_algo_id, 0u);
    EXPECT_TRUE(s.queued_events.empty());
}

TEST(StepTwap, AnInactiveScheduleIsRemovedAndReported) {
    EngineState s = fresh();
    ASSERT_TRUE(submit_twap(s, 4.0, "sell", 2, 10, 0, 0, "t", true).ok());
    s.queued_events.clear();
    // A schedule marked inactive is dropped at its next step with AlgoCompleted, and no slice
    // order is created.
    s.twaps[0].active = false;
    auto ev = process_bar(s, 0, bar(100, 100, 100, 100, 0), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::AlgoCompleted}));
    EXPECT_EQ(ev[0].client_id, std::optional<std::string>(""));
    EXPECT_TRUE(s.orders.empty());
}

// ---------------------------------------------------------------------------------------------
// Steps that can only mark.

TEST(StepMarkOnly, EachStageSaysWhenItIsIdle) {
    // Each case names a setup, the step's intents and whether it is a print, and says whether
    // step_is_mark_only must judge the step idle.
    struct Case {
        const char* name;
        void (*setup)(EngineState&);
        StepIntents intents;
        bool tick;
        bool mark_only;
    };
    auto none = [](EngineState&) {};
    auto long_plain = [](EngineState& s) { open_long(s, 10.0, 100.0); };
    auto long_stop = [](EngineState& s) { open_long(s, 10.0, 100.0, 95.0); };
    auto long_target = [](EngineState& s) { open_long(s, 10.0, 100.0, std::nullopt, 110.0); };
    auto pending = [](EngineState& s) { s.pending = PendingAction{std::nullopt, true}; };
    auto next_open = [](EngineState& s) { s.fill_timing = FillTiming::next_bar_open; };
    // Exit on a flat book is idle unless next-bar-open would defer it. A print acts at once and
    // has nothing to exit. Levels, trailing rules with a position, queued events, close requests
    // (even for an unknown id), live orders, schedules and expiring instruments all need the full
    // step. A margin account needs the margin check until its call has latched, after which it is
    // idle.
    const Case cases[] = {
        {"flat", none, {}, false, true},
        {"flat, entry", none, entry_intent(), false, false},
        {"flat, exit", none, exit_intent(), false, true},
        {"flat, exit deferred", next_open, exit_intent(), false, false},
        {"flat, exit on a print under next-bar-open", next_open, exit_intent(), true, true},
        {"long without levels", long_plain, {}, false, true},
        {"long without levels, exit", long_plain, exit_intent(), false, false},
        {"long with a stop", long_stop, {}, false, false},
        {"long with a target", long_target, {}, false, false},
        {"long under a trailing rule", [](EngineState& s) { s.stop_rule = StopRule::Trailing{0.05}; open_long(s, 10.0, 100.0); }, {}, false, false},
        {"flat under a trailing rule", [](EngineState& s) { s.stop_rule = StopRule::Trailing{0.05}; }, {}, false, true},
        {"queued event", [](EngineState& s) { s.queued_events.push_back(KernelEvent::algo_completed(0, 1)); }, {}, false, false},
        {"pending action on a bar", pending, {}, false, false},
        {"pending action on a print", pending, {}, true, true},
        {"close request", [](EngineState& s) { request_close(s, 7); }, {}, false, false},
        {"working limit order",
         [](EngineState& s) {
             OrderRequest r = make("buy", "limit", 1.0);
             r.limit_price = 99.0;
             order(s, r);
             s.queued_events.clear();
         },
         {}, false, false},
        {"only finished orders",
         [](EngineState& s) {
             OrderRequest r = make("buy", "limit", 1.0);
             r.limit_price = 99.0;
             cancel_order_by_id(s, 0, order(s, r));
             s.queued_events.clear();
         },
         {}, false, true},
        {"twap schedule",
         [](EngineState& s) {
             ASSERT_TRUE(submit_twap(s, 10.0, "buy", 2, 1, 0, 0, "t", false).ok());
             s.queued_events.clear();
         },
         {}, false, false},
        {"expiring instrument", [](EngineState& s) { s.instrument = call_option(100.0, 10); }, {}, false, false},
        {"instrument without expiry",
         [](EngineState& s) {
             s.instrument = call_option(100.0, 10);
             s.instrument->expiration_ns.reset();
             open_long(s, 10.0, 3.0);
         },
         {}, false, true},
        {"margin account with a position",
         [](EngineState& s) {
             s.account = AccountKind::margin(4.0);
             open_long(s, 10.0, 100.0);
         },
         {}, false, false},
        {"margin account after its margin call",
         [](EngineState& s) {
             s.account = AccountKind::margin(4.0);
             open_long(s, 10.0, 100.0);
             s.margin_call = true;
         },
         {}, false, true},
    };
    for (const Case& c : cases) {
        EngineState s = fresh();
        c.setup(s);
        EXPECT_EQ(step_is_mark_only(s, c.intents, c.tick), c.mark_only) << c.name;
        if (!c.mark_only) continue;
        // On a bar that reaches every level and after every expiry, the step still only marks.
        for (const BarInput& b : {bar(100, 150, 50, 120, 5'000'000), bar(100, 100, 100, 100, 0)}) {
            EngineState stepped = s;
            StepIntents in = c.intents;
            in.atr = 3.5;
            EXPECT_TRUE(process_bar(stepped, 9, b, in, c.tick).empty()) << c.name;
            // An idle step may change only marks; it still records the ATR from the intents and
            // whether the step was a print.
            EXPECT_EQ(test_support::changed_beyond_marks(s, stepped), "") << c.name;
            EXPECT_EQ(stepped.current_atr, 3.5) << c.name;
            EXPECT_EQ(stepped.tick_step, c.tick) << c.name;
            // The fast paths' mark does exactly what the step did.
            EngineState marked = s;
            // mark_only_step must leave the same state as the full step, watermarks included,
            // which lets callers skip the full step whenever the predicate holds.
            mark_only_step(marked, b, in, c.tick);
            EXPECT_EQ(test_support::changed_beyond_marks(stepped, marked), "") << c.name;
            EXPECT_EQ(marked.ledger, stepped.ledger) << c.name;  // the watermarks too
            EXPECT_EQ(marked.current_atr, 3.5) << c.name;
            EXPECT_EQ(marked.tick_step, c.tick) << c.name;
        }
    }
}

// With stops, targets and trailing stops: a bar that reaches no level only marks, and
// `mark_only_step` (and a level watch over the bar) does exactly what the full step does.
TEST(StepMarkOnly, BarsThatReachNoLevelOnlyMark) {
    struct Position {
        const char* name;
        int8_t direction;
        std::optional<double> stop, target;
        std::optional<double> trailing;
    };
    // Long and short positions with no levels, fixed stops and targets, and trailing rules; the
    // trailing cases set their initial stop from the entry price of 100.
    const Position positions[] = {
        {"long, no levels", 1, std::nullopt, std::nullopt, std::nullopt},
        {"long, stop", 1, 95.0, std::nullopt, std::nullopt},
        {"long, target", 1, std::nullopt, 110.0, std::nullopt},
        {"long, stop and target", 1, 95.0, 110.0, std::nullopt},
        {"long, trailing", 1, std::nullopt, std::nullopt, 0.05},
        {"long, trailing with a target", 1, std::nullopt, 108.0, 0.02},
        {"short, stop and target", -1, 105.0, 90.0, std::nullopt},
        {"short, trailing", -1, std::nullopt, std::nullopt, 0.05},
    };
    struct Bar {
        const char* name;
        BarInput bar;
    };
    // The bars run in sequence on each position: inside moves, new extremes that ratchet trailing
    // stops, a wide bar that reaches everything, exact touches of 95 and 105, and NaN extremes.
    const Bar bars[] = {
        {"inside", bar(100, 101, 99, 100.5)},
        {"new high", bar(100, 107, 99.5, 106)},
        {"new low", bar(100, 100.5, 93.5, 94)},
        {"wide", bar(100, 120, 80, 100)},
        {"touches 95 and 105", bar(100, 105, 95, 100)},
        {"NaN high and low", bar(100, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 100)},
    };
    size_t quiet = 0, reached = 0;
    for (const Position& pos : positions) {
        EngineState s = fresh();
        if (pos.trailing) s.stop_rule = StopRule::Trailing{*pos.trailing};
        s.direction = pos.direction;
        const OpenOutcome o = open_position(s, 0, 0, pos.direction, QuantitySpec::units(10.0), 0.0, 100.0, 0.0,
                                            pos.stop, pos.target);
        ASSERT_TRUE(o.opened()) << pos.name;
        // Without a bar, the predicate treats any stop, target or trailing rule as work.
        EXPECT_EQ(step_is_mark_only(s, {}, false), !pos.stop && !pos.target && !pos.trailing) << pos.name;
        // A few bars in a row, so that trailing stops have moved before the later bars.
        for (const Bar& b : bars) {
            SCOPED_TRACE(testing::Message() << pos.name << ", bar " << b.name);
            StepIntents in;
            in.atr = 2.5;
            // With a bar given, the predicate also asks whether this bar's high and low reach any
            // level, and the watch's reached test must agree with it.
            const bool mark_only = step_is_mark_only(s, in, b.bar, false);
            std::optional<LevelWatch> watch = LevelWatch::of(s, in, false);
            ASSERT_TRUE(watch.has_value());
            EXPECT_EQ(watch->reached(b.bar.high, b.bar.low), !mark_only);
            EngineState stepped = s;
            const std::vector<KernelEvent> events = process_bar(stepped, 1, b.bar, in, false);
            if (!mark_only) {
                ++reached;
                EXPECT_FALSE(events.empty());  // the bar closed the position
                // A bar that reaches a level ends that position, so its state is not carried
                // forward and the next bar starts from the same open position.
                continue;
            }
            ++quiet;
            EXPECT_TRUE(events.empty());
            EngineState marked = s;
            mark_only_step(marked, b.bar, in, false);
            EXPECT_EQ(marked.ledger, stepped.ledger);
            EXPECT_EQ(test_support::changed_beyond_marks(marked, stepped), "");
            EXPECT_EQ(marked.current_atr, stepped.current_atr);
            EXPECT_EQ(marked.tick_step, stepped.tick_step);
            EngineState watched = s;
            // Feeding the bar's high and low to the watch and storing it must reproduce the full
            // step's ledger, trailing stop moves included.
            watch->mark(b.bar.high, b.bar.low);
            watch->store(watched);
            EXPECT_EQ(watched.ledger, stepped.ledger);
            // Carrying the stepped state forward lets a trailing stop moved by one bar be tested
            // against the bars after it.
            s = stepped;
        }
    }
    // Lower bounds so that both branches really run across the position and bar grid.
    EXPECT_GT(quiet, 20u);
    EXPECT_GT(reached, 3u);

    // Anything else the step has to do takes it off: a signal exit, a second position, a
    // working order.
    EngineState s = fresh();
    open_long(s, 10.0, 100.0, 95.0);
    EXPECT_FALSE(step_is_mark_only(s, exit_intent(), bar(100, 101, 99, 100), false));
    EXPECT_FALSE(LevelWatch::of(s, exit_intent(), false).has_value());
    OrderRequest r = make("buy", "limit", 1.0);
    r.limit_price = 90.0;
    order(s, r);
    s.queued_events.clear();
    EXPECT_FALSE(step_is_mark_only(s, {}, bar(100, 101, 99, 100), false));
    EXPECT_FALSE(LevelWatch::of(s, {}, false).has_value());
    EngineState two = fresh();
    two.ledger.hedging = true;
    open_long(two, 1.0, 100.0, 95.0);
    open_long(two, 1.0, 100.0, 90.0);
    // Both stops (95 and 90) are below the low of 96, so a bar check makes the step idle even with
    // two positions.
    EXPECT_TRUE(step_is_mark_only(two, {}, bar(100, 101, 96, 100), false));
    EXPECT_FALSE(step_is_mark_only(two, {}, bar(100, 101, 92, 100), false));  // reaches the first stop
    EXPECT_FALSE(LevelWatch::of(two, {}, false).has_value());  // a watch holds one position
}

// ---------------------------------------------------------------------------------------------
// The event order of one step that runs many stages.

TEST(StepEventOrder, OneStepAcrossTheStages) {
    EngineState s = fresh();
    s.ledger.hedging = true;
    // Hedging keeps both longs separate: the low of 94 reaches a's stop at 95 while the open of 96
    // is above it, so a exits at 95.
    const uint64_t a = open_long(s, 1.0, 100.0, 95.0);  // stopped out
    const uint64_t b = open_long(s, 2.0, 100.0);         // closed on request
    (void)a;
    // Working orders, submitted before the step: a stop-limit that triggers and, submitted
    // after it, a day order that expires (expiries are reported first).
    OrderRequest sl = make("buy", "stop_limit", 1.0, 0, 0);
    // A buy stop-limit: the high of 100 reaches the trigger of 99, so it only triggers on this
    // step.
    sl.trigger_price = 99.0;
    sl.limit_price = 99.5;
    order(s, sl);
    OrderRequest day = make("buy", "limit", 1.0, 0, 0);
    day.limit_price = 50.0;
    // Submitted at time 0 on a day order, it expires on the bar at kDay + 5, which falls on a
    // later date with no session offset.
    day.tif = "day";
    order(s, day);
    s.queued_events.clear();
    // Between steps: a limit order (queues order_accepted), a TWAP and a close request.
    OrderRequest late = make("sell", "limit", 1.0, 1, kDay);
    // A sell limit at 500 that no bar here reaches; its only event is the acceptance queued at
    // submission.
    late.limit_price = 500.0;
    late.client_id = "late";
    order(s, late);
    ASSERT_TRUE(submit_twap(s, 1.0, "buy", 1, 10, 1, kDay, "tw", false).ok());
    request_close(s, b);

    StepIntents half = entry_intent();
    // The entry intent at half size; it runs after the exits, once both positions are closed.
    half.size_mult = 0.5;
    auto ev = process_bar(s, 1, bar(96, 100, 94, 97, kDay + 5), half, false);
    const std::vector<K> want{
        K::OrderAccepted, K::AlgoStarted,             // queued between steps
        K::Exited,                                    // stop of position a
        K::Exited,                                    // close request of position b
        K::OrderExpired, K::OrderTriggered,           // working orders, expiries first
        K::Entered,                                   // the signal entry (flat by now)
        K::AlgoCompleted,                             // the TWAP's only slice
        K::OrderAccepted, K::OrderFilled, K::Entered  // the slice, due at once
    };
    ASSERT_EQ(kinds(ev), want);
    EXPECT_EQ(ev[2].trade->exit_reason, ExitReason::StopLoss);
    EXPECT_EQ(ev[2].trade->exit_price, 95.0);
    EXPECT_EQ(ev[3].trade->exit_reason, ExitReason::Signal);
    EXPECT_EQ(ev[3].trade->size, 2.0);
    EXPECT_EQ(ev[8].client_id, std::optional<std::string>("tw#0"));
    // Queued events are stamped with the index of the step that emits them, not with the index
    // they were queued at.
    for (const auto& e : ev) EXPECT_EQ(e.idx, 1u);
}

// ---------------------------------------------------------------------------------------------
// Trade prints through the whole step: queue position, partial fills, reproducible draws.

TEST(StepPrints, QueuePositionThroughTheStep) {
    EngineState s = fresh();
    // With the queue model, a limit order joins behind the book's resting size at its price and
    // fills only after prints at that price have used that size up.
    s.settings.queue_fill_model = true;
    const BookLevel bids[] = {{100.0, 500.0}};
    // One bid level of 500 units at 100, so the new 5-unit bid starts 500 units back in the queue.
    s.depth = DepthBook::from_levels(std::begin(bids), std::end(bids), std::begin(bids), std::begin(bids), 0);
    OrderRequest r = make("buy", "limit", 5.0);
    r.limit_price = 100.0;
    order(s, r);
    s.queued_events.clear();
    // Prints of 300 and then 200 at 100 use up the 500 ahead; the print at 100.5 is not at the
    // order's price and changes nothing.
    EXPECT_TRUE(process_bar(s, 1, trade_print_bar(1, 100.0, 300.0), StepIntents{}, true).empty());
    EXPECT_TRUE(process_bar(s, 2, trade_print_bar(2, 100.0, 200.0), StepIntents{}, true).empty());
    EXPECT_TRUE(process_bar(s, 3, trade_print_bar(3, 100.5, 50.0), StepIntents{}, true).empty());
    // With the queue cleared, a 1-unit print at the level fills all 5 units at 100, because
    // partial fills are off in this state.
    auto ev = process_bar(s, 4, trade_print_bar(4, 100.0, 1.0), StepIntents{}, true);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].price, 100.0);
    EXPECT_EQ(ev[0].size, 5.0);
}

TEST(StepPrints, IocMarketOrderFillsThePrintAndCancelsTheRest) {
    EngineState s = fresh();
    s.settings.partial_fills = true;
    OrderRequest r = make("buy", "market", 100.0, 1, 0);
    r.tif = "ioc";
    order(s, r);
    // With partial fills, the print's 40 units cap the fill; the IOC then cancels the unfilled 60
    // on the same step.
    auto ev = process_bar(s, 1, trade_print_bar(0, 100.0, 40.0), StepIntents{}, true);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered, K::OrderCanceled}));
    EXPECT_EQ(ev[1].size, 40.0);
    EXPECT_EQ(s.orders[0].filled_qty, 40.0);
    EXPECT_EQ(s.ledger.positions.at(0).size, 40.0);
}

TEST(StepPrints, HedgingUnitsOrderKeepsFillingThePositionItOpened) {
    EngineState s = fresh();
    s.ledger.hedging = true;
    s.settings.partial_fills = true;
    OrderRequest r = make("buy", "limit", 100.0);
    r.limit_price = 100.0;
    order(s, r);
    s.queued_events.clear();
    // The first two prints each fill 30 units; the third print's 500 units complete the remaining
    // 40.
    process_bar(s, 1, trade_print_bar(1, 99.0, 30.0), StepIntents{}, true);
    process_bar(s, 2, trade_print_bar(2, 99.0, 30.0), StepIntents{}, true);
    auto ev = process_bar(s, 3, trade_print_bar(3, 99.0, 500.0), StepIntents{}, true);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[0].size, 40.0);
    ASSERT_EQ(s.ledger.positions.size(), 1u);
    // Later partial fills of the same order add to the position its first fill opened, so the
    // hedged ledger holds one 100-unit position and not three.
    EXPECT_EQ(s.ledger.positions[0].size, 100.0);
    EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
}

TEST(StepPrints, FillDrawsRepeatForTheSameSeed) {
    auto run = [](uint64_t seed) {
        EngineState s = fresh();
        s.ledger.hedging = true;
        s.settings.fill_prob_limit = 0.3;
        s.settings.fill_prob_slippage = 0.5;
        // The fill draws come from this state field, so the same seed must give the same fills.
        s.fill_rng_state = seed;
        InstrumentSpec spec;
        // A 0.05 price increment makes a one-tick stop slip 100 -> 100.05.
        spec.price_increment = 0.05;
        s.instrument = spec;
        std::vector<std::pair<uint64_t, double>> fills;
        for (uint64_t i = 0; i < 40; ++i) {
            // Two orders per bar with ids counting from 0, so limits get even ids and stops get
            // odd ids; the parity checks below rely on this.
            OrderRequest lim = make("buy", "limit", 1.0, i);
            lim.limit_price = 100.0;
            order(s, lim);
            OrderRequest stop = make("buy", "stop_market", 1.0, i);
            stop.trigger_price = 100.0;
            order(s, stop);
            for (const auto& e : process_bar(s, i + 1, bar(100, 101, 99, 100), StepIntents{}, false))
                if (e.kind == K::OrderFilled) fills.emplace_back(e.order_id, e.price);
        }
        return fills;
    };
    // Runs 7 and 7 must match fill for fill, and seed 8 must give a different sequence.
    const auto a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Some limit fills are refused and some stop fills slip one tick.
    size_t slipped = 0, limit_fills = 0;
    for (const auto& [id, price] : a) {
        if (id % 2 == 0) ++limit_fills;
        if (id % 2 == 1 && price == 100.05) ++slipped;
    }
    EXPECT_GT(slipped, 0u);
    // With a limit fill probability of 0.3, fewer than all 40 limits fill, and some stops fill one
    // tick above their trigger.
    EXPECT_LT(limit_fills, 40u);
}

TEST(StepMarketOrders, AMissedIndexIsDueAtTheFirstStepAfterIt) {
    // Bar path: due at the first step at or after its index, accepted before it executes.
    for (uint64_t submitted : {0u, 2u}) {
        EngineState s = fresh();
        order(s, make("buy", "market", 1.0, submitted));
        // An order whose index has already passed (0 or 2 before step 3) is accepted and filled on
        // the first step that runs, and its events carry that step's index.
        auto ev = process_bar(s, 3, bar(100, 101, 99, 100.5), StepIntents{}, false);
        ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered})) << submitted;
        EXPECT_EQ(ev[0].idx, 3u);
        EXPECT_EQ(s.orders[0].status, OrderStatus::Filled);
    }
    // Under next-bar-open: at the first bar after its index, at that bar's open.
    EngineState d = fresh();
    d.fill_timing = FillTiming::next_bar_open;
    d.price_basis = PriceBasis::Open;
    order(d, make("buy", "market", 1.0, 1));
    // Submitted at index 1 under deferral, it executes on step 4, the first bar seen after its
    // index, at that bar's open of 100.
    auto ev = process_bar(d, 4, bar(100, 101, 99, 100.5), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderAccepted, K::OrderFilled, K::Entered}));
    EXPECT_EQ(ev[1].price, 100.0);
}

TEST(StepOrders, PostOnlyIsTestedOnTheFirstStepThatWorksIt) {
    // The first working step comes four indices after the submission.
    EngineState s = fresh();
    OrderRequest r = make("buy", "limit", 1.0);
    r.limit_price = 101.0;
    r.post_only = true;
    order(s, r);
    s.queued_events.clear();
    // Submitted at index 0 and first worked at step 5: the post-only test applies on this first
    // working step, and the open of 100 reaches the 101 limit.
    auto ev = process_bar(s, 5, bar(100, 101, 99, 100), StepIntents{}, false);
    ASSERT_EQ(kinds(ev), (std::vector<K>{K::OrderRejected}));
    EXPECT_EQ(ev[0].reason, "post_only");
    // A child is first worked once its parent has filled.
    EngineState c = fresh();
    OrderRequest parent = make("buy", "limit", 1.0);
    parent.limit_price = 99.0;
    const uint64_t pid = order(c, parent);
    OrderRequest child = make("sell", "limit", 1.0);
    child.limit_price = 99.5;
    child.post_only = true;
    child.parent_id = pid;
    order(c, child);
    c.queued_events.clear();
    // The parent fills at 99 on the low of 98, and the child is accepted at the end of that step.
    EXPECT_EQ(kinds(process_bar(c, 1, bar(100, 100, 98, 99), StepIntents{}, false)),
              (std::vector<K>{K::OrderFilled, K::Entered, K::OrderAccepted}));
    auto cev = process_bar(c, 2, bar(100, 100, 99, 99.5), StepIntents{}, false);  // sell marketable at 100
    // The post-only test is applied on the child's first working step, not on its submission step.
    ASSERT_EQ(kinds(cev), (std::vector<K>{K::OrderRejected}));
    EXPECT_EQ(cev[0].reason, "post_only");
}

TEST(StepTwap, ChildrenOfOneScheduleBuildOneNettingPosition) {
    EngineState s = fresh();
    // Six units sold in 3 slices, 10 ns apart, on the default netting ledger: each slice adds 2 to
    // one short position instead of being refused because a position is open.
    ASSERT_TRUE(submit_twap(s, 6.0, "sell", 3, 10, 0, 0, "tw", false).ok());
    for (uint64_t i = 0; i < 3; ++i) {
        auto ev = process_bar(s, i, bar(100, 100, 100, 100, static_cast<int64_t>(10 * i)), StepIntents{}, false);
        for (const auto& e : ev) EXPECT_NE(e.kind, K::OrderRejected) << i;
    }
    ASSERT_EQ(s.ledger.positions.size(), 1u);
    EXPECT_EQ(s.ledger.positions[0].size, 6.0);
    EXPECT_EQ(s.ledger.positions[0].direction, -1);
    EXPECT_EQ(s.rejected_entries, 0u);
    // An order of no schedule still meets the netting rule.
    order(s, make("sell", "market", 1.0, 3));
    auto ev = process_bar(s, 3, bar(100, 100, 100, 100, 30), StepIntents{}, false);
    ASSERT_EQ(kinds(ev).back(), K::OrderRejected);
    EXPECT_EQ(ev.back().reason, "position_open");
}
