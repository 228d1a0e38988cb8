/*
 * Checks the ledger operations that open, add to, reduce, close and close out positions on an
 * EngineState, along with the helpers for margin, fees, rounding, stops and position value. Each
 * test builds a state with cash_state or margin_state, opens positions through open_units or
 * open_all, then checks the outcome, the ledger's positions, the cash and locked_margin. The
 * numbers mostly follow the default 0.1 % percentage fee; for example, 10 units at 100 pay a fee
 * of 1.0. A recurring rule is that the cash change over a round trip equals the trades' P&L. In a
 * cash account, this holds because entry notional and fee leave the cash at opening and come back
 * at closing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/fees.hpp"
#include "core/types.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/state.hpp"

namespace {

using namespace tw;

// The absolute tolerance for EXPECT_NEAR on prices, fees and cash.
constexpr double kTol = 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fee rate is set both in settings.fees and as the FeePercentage model. The ledger symbol
// "ASSET" is the one trade records carry.
EngineState cash_state(double cash = 100000.0, double fees = 0.001) {
    EngineState s;
    s.settings.fees = fees;
    s.fee_model = FeePercentage{fees};
    s.cash = cash;
    s.ledger.symbol = "ASSET";
    return s;
}

// The same state as cash_state, switched to a margin account at the given leverage.
EngineState margin_state(double leverage, double cash = 100000.0, double fees = 0.001) {
    EngineState s = cash_state(cash, fees);
    s.account = AccountKind::margin(leverage);
    return s;
}

// The price increment sets the grid for stops and targets, and the size increment sets the grid
// for quantities.
InstrumentSpec equity_spec(double price_increment, double size_increment = 0.0) {
    InstrumentSpec spec;
    spec.symbol = "ASSET";
    spec.kind = InstrumentKind::Cash{};
    spec.price_increment = price_increment;
    spec.size_increment = size_increment;
    return spec;
}

// A call option. Its strike, multiplier and span/exposure rates drive the short-option margin.
InstrumentSpec option_spec(double strike, double multiplier, double span, double exposure) {
    InstrumentSpec spec;
    spec.symbol = "OPT";
    spec.kind = InstrumentKind::Option{strike, OptionRight::Call, std::nullopt, false};
    spec.multiplier = multiplier;
    spec.span_pct = span;
    spec.exposure_pct = exposure;
    return spec;
}

// Entry time is 1000 + idx, which is why a position opened at idx 2 records time 1002.
OpenOutcome open_units(EngineState& s, int8_t direction, double units, double price,
                       uint64_t idx = 0, std::optional<double> stop = std::nullopt,
                       std::optional<double> target = std::nullopt) {
    return open_position(s, idx, 1000 + static_cast<int64_t>(idx), direction, QuantitySpec::units(units),
                         0.0, price, 0.0, stop, target);
}

// Sizes the position from all available capital instead of a unit count.
OpenOutcome open_all(EngineState& s, int8_t direction, double price) {
    return open_position(s, 0, 0, direction, QuantitySpec::all_available(), 0.0, price, 0.0,
                         std::nullopt, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Sizing.

TEST(LedgerSizing, AllAvailableInACashAccount) {
    // In a cash account, all of the cash goes into notional plus fee.
    EngineState s = cash_state();
    const OpenOutcome o = open_all(s, 1, 100.0);
    ASSERT_TRUE(o.opened());
    // 100,000 / (100 x 1.001), unrounded without a lot size.
    EXPECT_DOUBLE_EQ(o.size, 100000.0 / 100.1);
    EXPECT_NEAR(s.cash, 0.0, 1e-9);

    // With a lot of 1, the 999.0 units computed above floor to 999. The fee is 0.001 x 99,900 =
    // 99.9, leaving 0.1 in cash.
    EngineState lot = cash_state();
    lot.lot_size = 1.0;
    const OpenOutcome l = open_all(lot, 1, 100.0);
    ASSERT_TRUE(l.opened());
    EXPECT_EQ(l.size, 999.0);
    EXPECT_EQ(l.price, 100.0);
    EXPECT_EQ(l.direction, 1);
    ASSERT_EQ(lot.ledger.positions.size(), 1u);
    EXPECT_NEAR(lot.ledger.positions[0].entry_fees, 99.9, kTol);
    EXPECT_NEAR(lot.cash, 0.1, 1e-9);  // 100,000 - 99,900 - 99.9
}

// Half the capital: 50,000 / 100.1 = 499.5, which floors to 499.
TEST(LedgerSizing, FractionAndAllottedCapital) {
    EngineState s = cash_state();
    s.lot_size = 1.0;
    const OpenOutcome half = open_position(s, 0, 0, 1, QuantitySpec::fraction(0.5), 0.0, 100.0, 0.0,
                                           std::nullopt, std::nullopt);
    ASSERT_TRUE(half.opened());
    EXPECT_EQ(half.size, 499.0);  // 0.5 x 100,000 / 100.1 = 499.5

    EngineState capped = cash_state();
    capped.lot_size = 1.0;
    // The allotment caps the capital used, so the larger cash balance does not count.
    capped.alloted_capital = 20000.0;
    EXPECT_EQ(open_all(capped, 1, 100.0).size, 199.0);  // 20,000 / 100.1

    EngineState nan_allotment = cash_state();
    nan_allotment.lot_size = 1.0;
    nan_allotment.alloted_capital = kNaN;  // a NaN side yields the other
    EXPECT_EQ(open_all(nan_allotment, 1, 100.0).size, 999.0);
}

TEST(LedgerSizing, MarginAccountLocksInitialMargin) {
    EngineState s = margin_state(4.0);
    s.lot_size = 1.0;
    const OpenOutcome o = open_all(s, 1, 100.0);
    ASSERT_TRUE(o.opened());
    // Cost per unit (0.001 + 1/4) x 100 = 25.1; 100,000 / 25.1 = 3984.06.
    EXPECT_EQ(o.size, 3984.0);
    // Locked is 3984 x 100 x 0.25 = 99,600. So the available capital is 100,000 - 398.4 - 99,600 =
    // 1.6.
    ASSERT_EQ(s.locked_margin.count(o.position_id), 1u);
    EXPECT_NEAR(s.locked_margin[o.position_id], 99600.0, kTol);
    EXPECT_NEAR(s.cash, 100000.0 - 398.4, kTol);  // only the fee is paid
    EXPECT_NEAR(available_capital(s), 1.6, 1e-9);

    // The instrument's margin_init wins over the leverage.
    EngineState spec = margin_state(4.0);
    spec.instrument = equity_spec(0.0);
    spec.instrument->margin_init = 0.5;
    // The rate is the instrument's margin_init when it is positive, and 1 / leverage otherwise,
    // with leverage floored at 1.
    EXPECT_EQ(initial_margin_rate(spec), 0.5);
    spec.instrument->margin_init = 0.0;
    EXPECT_EQ(initial_margin_rate(spec), 0.25);
    spec.account = AccountKind::margin(0.5);  // leverage below 1 counts as 1
    EXPECT_EQ(initial_margin_rate(spec), 1.0);
}

TEST(LedgerSizing, ShortOptionMarginFromStrike) {
    // Strike 100, multiplier 50, span 10 % + exposure 5 %: 50 x 0.15 x 100 = 750 per unit.
    EngineState s = margin_state(1.0);
    s.lot_size = 1.0;
    s.instrument = option_spec(100.0, 50.0, 0.10, 0.05);
    // The short-option margin applies only to a short, and only in a margin account whose option
    // has a positive span or exposure.
    EXPECT_TRUE(short_option_margin_applies(s, -1));
    EXPECT_FALSE(short_option_margin_applies(s, 1));
    EXPECT_NEAR(short_option_margin_per_unit(s), 750.0, kTol);

    // A premium of 10 at multiplier 50 is a notional of 500 per unit.
    const OpenOutcome o = open_all(s, -1, 10.0);
    ASSERT_TRUE(o.opened());
    // Cost per unit 0.001 x 500 + 750 = 750.5 -> 133.24 -> 133.
    EXPECT_EQ(o.size, 133.0);
    // Only the 750 per unit is locked. Cash pays just the fee on the premium.
    EXPECT_NEAR(s.locked_margin[o.position_id], 750.0 * 133.0, kTol);
    EXPECT_NEAR(s.cash, 100000.0 - 0.001 * 500.0 * 133.0, kTol);

    // A bought option is funded at its premium: (0.001 + 1) x 500 per unit.
    EngineState buyer = margin_state(1.0);
    buyer.lot_size = 1.0;
    buyer.instrument = option_spec(100.0, 50.0, 0.10, 0.05);
    const OpenOutcome b = open_all(buyer, 1, 10.0);
    // The buyer's cost is 500.5 per unit: 100,000 / 500.5 = 199.8, which floors to 199. Locked is
    // the full premium, 500 per unit.
    EXPECT_EQ(b.size, 199.0);
    EXPECT_NEAR(buyer.locked_margin[b.position_id], 500.0 * 199.0, kTol);

    // Not in a cash account, and not without span/exposure.
    EngineState cash = cash_state();
    cash.instrument = option_spec(100.0, 50.0, 0.10, 0.05);
    EXPECT_FALSE(short_option_margin_applies(cash, -1));
    EngineState plain = margin_state(1.0);
    plain.instrument = option_spec(100.0, 50.0, 0.0, 0.0);
    EXPECT_FALSE(short_option_margin_applies(plain, -1));
}

// ---------------------------------------------------------------------------------------------
// Lot and increment rounding.

TEST(LedgerRounding, LotThenIncrementWithSnap) {
    // The quantity is floored to whole lots first (999 / 25 gives 39 lots, or 975), then to whole
    // increments (975 becomes 970). A value within 1e-9 of a grid point is snapped to it first, so
    // a binary error such as 12.29999999999 does not lose a whole step.
    const struct {
        std::optional<double> lot;
        double increment;
        double in;
        double out;
    } cases[] = {
        {25.0, 0.0, 999.0, 975.0},
        {std::nullopt, 0.1, 12.30000000001, 12.3},  // snapped within 1e-9
        {std::nullopt, 0.1, 12.29999999999, 12.3},   // snapped upwards too
        {std::nullopt, 0.1, 12.37, 12.3},            // otherwise floored
        {std::nullopt, 0.1, 12.35, 12.3},
        {std::nullopt, 0.001, 0.0029999999999, 0.003},
        {25.0, 10.0, 999.0, 970.0},  // 975 lots, then whole increments of 10
        {0.0, 0.0, 12.37, 12.37},    // a lot of 0 and no increment leave it alone
        {std::nullopt, 0.0, 12.37, 12.37},
        {25.0, 0.0, 24.9, 0.0},
        // Fractional lots snap like increments: 0.3 / 0.1 is just below 3 in binary.
        {0.1, 0.0, 0.3, 0.3},
        {0.01, 0.0, 0.29, 0.29},
        {0.1, 0.0, 0.35, 0.3},
        {0.1, 0.0, 0.29999999999, 0.3},
    };
    for (const auto& c : cases) {
        EngineState s = cash_state();
        s.lot_size = c.lot;
        if (c.increment > 0.0) s.instrument = equity_spec(0.0, c.increment);
        // EXPECT_DOUBLE_EQ allows a few ulps, enough to absorb the grid arithmetic.
        EXPECT_DOUBLE_EQ(round_quantity(s, c.in), c.out) << c.in;
    }
}

// Explicit units go through the same rounding: 10 units with a lot of 25 become 0 and are refused
// as ZeroSize.
TEST(LedgerRounding, ExplicitUnitsAreRoundedToo) {
    EngineState s = cash_state();
    s.lot_size = 25.0;
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    ASSERT_TRUE(o.refused());
    EXPECT_EQ(o.reason, RejectReason::ZeroSize);

    EngineState inc = cash_state();
    inc.instrument = equity_spec(0.0, 0.1);
    const OpenOutcome r = open_units(inc, 1, 12.37, 100.0);
    ASSERT_TRUE(r.opened());
    EXPECT_DOUBLE_EQ(r.size, 12.3);
}

// ---------------------------------------------------------------------------------------------
// Refusals.

TEST(LedgerRefusals, FundsCheckOnlyForExplicitUnits) {
    // 1000 units at 100 need 100,100 against 50,000 in cash. The refusal leaves cash and positions
    // untouched and does not use up a position id.
    EngineState s = cash_state(50000.0);
    const OpenOutcome big = open_units(s, 1, 1000.0, 100.0);
    ASSERT_TRUE(big.refused());
    EXPECT_EQ(big.reason, RejectReason::InsufficientCapital);
    EXPECT_EQ(s.cash, 50000.0);
    EXPECT_TRUE(s.ledger.positions.empty());
    EXPECT_EQ(s.ledger.next_position_id, 0u);

    // 49,900 + 49.9 fits in 50,000.
    EXPECT_TRUE(open_units(s, 1, 499.0, 100.0).opened());

    // A computed size is not tested against the funds: the flat options brokerage can take
    // the cash below zero.
    EngineState flat = cash_state(1000.0, 0.0);
    // 1000 / 10 gives 100 units. The model's fee is then charged on top, unchecked.
    flat.fee_model = FeeIndianSegment{IndianSegment::OptionsNfo};
    const OpenOutcome all = open_all(flat, 1, 10.0);
    ASSERT_TRUE(all.opened());
    EXPECT_EQ(all.size, 100.0);
    EXPECT_LT(flat.cash, 0.0);
}

// 50 in cash cannot buy one unit at 100.1, so the floored size is 0.
TEST(LedgerRefusals, NothingToBuy) {
    EngineState s = cash_state(50.0);
    s.lot_size = 1.0;
    const OpenOutcome o = open_all(s, 1, 100.0);
    ASSERT_TRUE(o.refused());
    EXPECT_EQ(o.reason, RejectReason::ZeroSize);

    // Margin-bound refusals: an instrument margin rate, or short-option margin.
    EngineState m = margin_state(4.0, 10.0);
    m.lot_size = 1.0;
    // Under leverage alone, a unit costs 25.1 against 10 in cash, and the size floors to zero.
    // Once the instrument sets margin_init, the same shortfall is reported as InsufficientMargin.
    EXPECT_EQ(open_all(m, 1, 100.0).reason, RejectReason::ZeroSize);  // leverage only
    m.instrument = equity_spec(0.0);
    m.instrument->margin_init = 0.2;
    EXPECT_EQ(open_all(m, 1, 100.0).reason, RejectReason::InsufficientMargin);

    EngineState opt = margin_state(1.0, 10.0);
    opt.lot_size = 1.0;
    opt.instrument = option_spec(100.0, 50.0, 0.1, 0.05);
    // A short needs 750 per unit of strike margin, which gives InsufficientMargin. A long pays its
    // 500 premium and floors to zero, which gives ZeroSize.
    EXPECT_EQ(open_all(opt, -1, 10.0).reason, RejectReason::InsufficientMargin);
    EXPECT_EQ(open_all(opt, 1, 10.0).reason, RejectReason::ZeroSize);
}

TEST(LedgerRefusals, NonFiniteSizesNeverOpen) {
    const struct {
        const char* name;
        QuantitySpec qty;
        double price;
    } cases[] = {
        {"NaN units", QuantitySpec::units(kNaN), 100.0},
        {"NaN fraction", QuantitySpec::fraction(kNaN), 100.0},
        {"negative units", QuantitySpec::units(-5.0), 100.0},
        {"zero units", QuantitySpec::units(0.0), 100.0},
        {"infinite units", QuantitySpec::units(kInf), 100.0},
        {"NaN price", QuantitySpec::all_available(), kNaN},
        {"zero price", QuantitySpec::all_available(), 0.0},  // would size to infinity
    };
    // Every bad quantity or price is refused as ZeroSize, with cash and ledger as they were.
    for (const auto& c : cases) {
        EngineState s = cash_state();
        const OpenOutcome o = open_position(s, 0, 0, 1, c.qty, 0.0, c.price, 0.0, std::nullopt, std::nullopt);
        ASSERT_TRUE(o.refused()) << c.name;
        EXPECT_EQ(o.reason, RejectReason::ZeroSize) << c.name;
        EXPECT_TRUE(s.ledger.positions.empty()) << c.name;
        EXPECT_EQ(s.cash, 100000.0) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Stop and target derivation.

TEST(LedgerStops, DerivedFromTheRules) {
    // Entry is 100. A fixed stop of 2 % gives 98 long and 102 short. ATR rules multiply the ATR: 2
    // x 1.5 = 3 gives 97, and 3 x 1.5 = 4.5 gives 104.5. An ATR of 0 gives no level. Risk/reward
    // puts the target at ratio x the stop distance, 2 x 2 = 4, giving 104. It needs a stop to work
    // from.
    const struct {
        const char* name;
        StopRule stop;
        TargetRule target;
        int8_t d;
        double atr;
        double increment;
        std::optional<double> want_stop;
        std::optional<double> want_target;
    } cases[] = {
        {"fixed long", StopRule::Fixed{0.02}, TargetRule::Fixed{0.05}, 1, 0.0, 0.0, 98.0, 105.0},
        {"fixed short", StopRule::Fixed{0.02}, TargetRule::Fixed{0.05}, -1, 0.0, 0.0, 102.0, 95.0},
        {"fixed long on a tick grid", StopRule::Fixed{0.02}, TargetRule::Off{}, 1, 0.0, 0.05, 98.0, std::nullopt},
        // 97.97 and 102.03 off the 0.05 grid: a long floors, a short ceils.
        {"long floors", StopRule::Fixed{0.0203}, TargetRule::Fixed{0.0203}, 1, 0.0, 0.05, 97.95, 102.0},
        {"short ceils", StopRule::Fixed{0.0203}, TargetRule::Fixed{0.0203}, -1, 0.0, 0.05, 102.05, 98.0},
        {"atr long", StopRule::Atr{2.0, 14}, TargetRule::Atr{3.0, 14}, 1, 1.5, 0.0, 97.0, 104.5},
        {"atr short", StopRule::Atr{2.0, 14}, TargetRule::Atr{3.0, 14}, -1, 1.5, 0.0, 103.0, 95.5},
        {"atr without atr", StopRule::Atr{2.0, 14}, TargetRule::Atr{3.0, 14}, 1, 0.0, 0.0, std::nullopt, std::nullopt},
        {"trailing long", StopRule::Trailing{0.05}, TargetRule::Off{}, 1, 0.0, 0.0, 95.0, std::nullopt},
        {"trailing short", StopRule::Trailing{0.05}, TargetRule::Off{}, -1, 0.0, 0.0, 105.0, std::nullopt},
        {"risk reward long", StopRule::Fixed{0.02}, TargetRule::RiskReward{2.0}, 1, 0.0, 0.0, 98.0, 104.0},
        {"risk reward short", StopRule::Fixed{0.02}, TargetRule::RiskReward{2.0}, -1, 0.0, 0.0, 102.0, 96.0},
        {"risk reward without stop", StopRule::Off{}, TargetRule::RiskReward{2.0}, 1, 0.0, 0.0, std::nullopt, std::nullopt},
        // The distance comes from the unrounded stop 97.97: target 102.03 -> 102.0, not 102.05.
        {"risk reward from unrounded stop", StopRule::Fixed{0.0203}, TargetRule::RiskReward{1.0}, 1, 0.0, 0.05, 97.95, 102.0},
        {"off", StopRule::Off{}, TargetRule::Off{}, 1, 1.5, 0.05, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EngineState s = cash_state();
        s.stop_rule = c.stop;
        s.target_rule = c.target;
        if (c.increment > 0.0) s.instrument = equity_spec(c.increment);
        // The last two arguments are explicit levels. Unset here, so every level comes from the
        // rules.
        const StopTarget st = derive_stop_target(s, c.d, 100.0, c.atr, std::nullopt, std::nullopt);
        ASSERT_EQ(st.stop.has_value(), c.want_stop.has_value()) << c.name;
        ASSERT_EQ(st.target.has_value(), c.want_target.has_value()) << c.name;
        if (c.want_stop) {
            EXPECT_NEAR(*st.stop, *c.want_stop, kTol) << c.name;
        }
        if (c.want_target) {
            EXPECT_NEAR(*st.target, *c.want_target, kTol) << c.name;
        }
    }
}

// An explicit stop replaces the computed one exactly as given: 97.97 stays off the 0.05 grid. The
// target is still computed, 5 % above 100.
TEST(LedgerStops, ExplicitLevelsReplaceUnrounded) {
    EngineState s = cash_state();
    s.stop_rule = StopRule::Fixed{0.02};
    s.target_rule = TargetRule::Fixed{0.05};
    s.instrument = equity_spec(0.05);
    const StopTarget st = derive_stop_target(s, 1, 100.0, 0.0, 97.97, std::nullopt);
    EXPECT_EQ(st.stop, 97.97);
    EXPECT_NEAR(*st.target, 105.0, kTol);
    // Without a computed value the explicit one stands alone.
    s.stop_rule = StopRule::Off{};
    s.target_rule = TargetRule::Off{};
    const StopTarget alone = derive_stop_target(s, -1, 100.0, 0.0, std::nullopt, 90.01);
    EXPECT_FALSE(alone.stop.has_value());
    EXPECT_EQ(alone.target, 90.01);
}

// Absolute slippage of 1 fills the buy at 99 + 1 = 100. Stop and target are measured from that
// fill: 10 % below gives 90, and risk/reward 1 gives 110. The watermarks also start at the fill.
TEST(LedgerStops, StoredOnTheNewPositionFromTheSlippedPrice) {
    EngineState s = cash_state();
    s.slippage = SlippageModel::absolute(1.0);
    s.stop_rule = StopRule::Fixed{0.1};
    s.target_rule = TargetRule::RiskReward{1.0};
    const OpenOutcome o = open_units(s, 1, 10.0, 99.0);
    ASSERT_TRUE(o.opened());
    EXPECT_EQ(o.price, 100.0);  // a buy pays price + amount
    const OpenPosition& p = s.ledger.positions[0];
    EXPECT_NEAR(*p.stop_price, 90.0, kTol);
    EXPECT_NEAR(*p.target_price, 110.0, kTol);
    EXPECT_EQ(p.entry_price, 100.0);
    EXPECT_EQ(p.high_watermark, 100.0);
    EXPECT_EQ(p.low_watermark, 100.0);
    EXPECT_EQ(p.entry_idx, 0u);
    EXPECT_EQ(p.entry_time, 1000);
    EXPECT_FALSE(p.opening_order_id.has_value());
    EXPECT_FALSE(p.entry_breakdown.has_value());
}

// ---------------------------------------------------------------------------------------------
// Netting and hedging.

TEST(LedgerNetting, SecondOpeningSkippedUnlessHedging) {
    // Netting skips a second opening whatever its direction, with no change to cash or to the next
    // position id.
    EngineState s = cash_state();
    ASSERT_TRUE(open_units(s, 1, 10.0, 100.0).opened());
    const double cash = s.cash;
    const OpenOutcome again = open_units(s, -1, 5.0, 101.0, 1);
    EXPECT_TRUE(again.skipped());
    EXPECT_EQ(s.ledger.positions.size(), 1u);
    EXPECT_EQ(s.cash, cash);
    EXPECT_EQ(s.ledger.next_position_id, 1u);

    EngineState h = cash_state();
    h.ledger.hedging = true;
    ASSERT_TRUE(open_units(h, 1, 10.0, 100.0).opened());
    const OpenOutcome second = open_units(h, -1, 5.0, 101.0, 1);
    ASSERT_TRUE(second.opened());
    EXPECT_EQ(second.position_id, 1u);
    ASSERT_EQ(h.ledger.positions.size(), 2u);
    EXPECT_EQ(h.ledger.positions[0].direction, 1);
    EXPECT_EQ(h.ledger.positions[1].direction, -1);
    // The long costs 1000 + 1.0. The short at 101 holds 505 of notional plus a fee of 0.505.
    EXPECT_NEAR(h.cash, 100000.0 - 1001.0 - 505.0 - 0.505, kTol);
}

// ---------------------------------------------------------------------------------------------
// Adding to a position.

TEST(LedgerAdd, AveragesPriceAndMovesStopAndTarget) {
    // The entry price averages (10 x 100 + 10 x 110) / 20 = 105. Stop 95 and target 110 both move
    // up by the same 5 as the average. Entry fees add up: 1.0 + 1.1.
    EngineState s = cash_state(100000.0, 0.001);
    s.stop_rule = StopRule::Fixed{0.05};
    s.target_rule = TargetRule::Fixed{0.1};
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    ASSERT_TRUE(o.opened());
    const AddOutcome a = add_to_position(s, o.position_id, 0.0, 110.0, 10.0, false, false);
    ASSERT_TRUE(a.added);
    EXPECT_EQ(a.price, 110.0);
    EXPECT_EQ(a.size, 10.0);
    const OpenPosition& p = s.ledger.positions[0];
    EXPECT_NEAR(p.entry_price, 105.0, kTol);
    EXPECT_EQ(p.size, 20.0);
    EXPECT_NEAR(*p.stop_price, 100.0, kTol);    // 95 + 5
    EXPECT_NEAR(*p.target_price, 115.0, kTol);  // 110 + 5
    EXPECT_NEAR(p.entry_fees, 1.0 + 1.1, kTol);
    EXPECT_NEAR(s.cash, 100000.0 - 1001.0 - 1101.1, kTol);
}

// With either flag set, the stop stays at the explicit 95 in both calls, and the first call also
// keeps the target at 120.
TEST(LedgerAdd, ExplicitLevelsKeepStopAndTarget) {
    EngineState s = cash_state();
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0, 0, 95.0, 120.0);
    ASSERT_TRUE(add_to_position(s, o.position_id, 0.0, 110.0, 10.0, true, false).added);
    EXPECT_EQ(s.ledger.positions[0].stop_price, 95.0);
    EXPECT_EQ(s.ledger.positions[0].target_price, 120.0);
    ASSERT_TRUE(add_to_position(s, o.position_id, 0.0, 110.0, 10.0, false, true).added);
    EXPECT_EQ(s.ledger.positions[0].stop_price, 95.0);
}

// After opening 10 at 100 for 1001, 999 is left. Adding 10 units needs 1001 and is refused, and 4
// units round to 0 with a lot of 5.
TEST(LedgerAdd, RefusedAddsChangeNothing) {
    EngineState s = cash_state(2000.0);
    s.lot_size = 5.0;
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    ASSERT_TRUE(o.opened());
    const double cash = s.cash;
    EXPECT_FALSE(add_to_position(s, 99, 0.0, 100.0, 5.0, false, false).added);           // unknown id
    EXPECT_FALSE(add_to_position(s, o.position_id, 0.0, 100.0, 10.0, false, false).added);  // funds
    EXPECT_FALSE(add_to_position(s, o.position_id, 0.0, 100.0, 4.0, false, false).added);  // lot -> 0
    EXPECT_FALSE(add_to_position(s, o.position_id, 0.0, 100.0, kNaN, false, false).added);
    EXPECT_FALSE(add_to_position(s, o.position_id, 0.0, 100.0, -5.0, false, false).added);
    EXPECT_EQ(s.cash, cash);
    EXPECT_EQ(s.ledger.positions[0].size, 10.0);
    EXPECT_EQ(s.ledger.positions[0].entry_price, 100.0);
}

// The add locks 10 x 90 x 0.25 = 225 more. The average entry becomes (100 + 90) / 2 = 95, and the
// entry breakdown is removed.
TEST(LedgerAdd, MarginAccountLocksMoreAndDropsTheBreakdown) {
    EngineState s = margin_state(4.0, 100000.0, 0.0);
    s.fee_model = FeeIndianSegment{IndianSegment::FuturesNfo};
    const OpenOutcome o = open_units(s, -1, 10.0, 100.0);
    ASSERT_TRUE(o.opened());
    ASSERT_TRUE(s.ledger.positions[0].entry_breakdown.has_value());
    EXPECT_NEAR(s.locked_margin[o.position_id], 250.0, kTol);
    const double cash = s.cash;
    const AddOutcome a = add_to_position(s, o.position_id, 0.0, 90.0, 10.0, false, false);
    ASSERT_TRUE(a.added);
    EXPECT_NEAR(s.locked_margin[o.position_id], 250.0 + 225.0, kTol);
    // Sell of notional 900: brokerage 0.27, stt 0.45, exchange 0.01647, sebi 0.0009,
    // gst 0.18 x 0.28737.
    const double fee = 0.45 + 0.27 + 0.01647 + 0.0009 + 0.18 * (0.27 + 0.01647 + 0.0009);
    EXPECT_NEAR(cash - s.cash, fee, kTol);
    EXPECT_FALSE(s.ledger.positions[0].entry_breakdown.has_value());
    EXPECT_NEAR(s.ledger.positions[0].entry_price, 95.0, kTol);
}

// ---------------------------------------------------------------------------------------------
// Closing and reducing.

TEST(LedgerClose, LongTradeRecord) {
    // Exit at 110: gross 100, less fees 1.0 + 1.1, gives P&L 97.9, or 9.79 % of the 1000 notional.
    // MAE comes from the low watermark, (96 - 100) x 10 = -40, and MFE from the high, (108 - 100)
    // x 10 = 80.
    EngineState s = cash_state();
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0, 2);
    s.ledger.positions[0].high_watermark = 108.0;
    s.ledger.positions[0].low_watermark = 96.0;
    const CloseOutcome c = close_position(s, 5, 5000, o.position_id, ExitReason::TakeProfit, 0.0, 110.0);
    ASSERT_TRUE(c.closed);
    EXPECT_EQ(c.idx, 5u);
    const TradeRecord& t = c.trade;
    EXPECT_EQ(t.symbol, "ASSET");
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(t.entry_idx, 2u);
    EXPECT_EQ(t.exit_idx, 5u);
    EXPECT_EQ(t.entry_time, 1002);
    EXPECT_EQ(t.exit_time, 5000);
    EXPECT_EQ(t.exit_reason, ExitReason::TakeProfit);
    EXPECT_NEAR(t.entry_fees, 1.0, kTol);
    EXPECT_NEAR(t.exit_fees, 1.1, kTol);
    EXPECT_NEAR(t.fees, 2.1, kTol);
    EXPECT_NEAR(t.pnl, 97.9, kTol);
    EXPECT_NEAR(t.return_pct, 9.79, kTol);
    EXPECT_EQ(t.mae_price, 96.0);
    EXPECT_EQ(t.mfe_price, 108.0);
    EXPECT_NEAR(*t.mae_pnl, -40.0, kTol);
    EXPECT_NEAR(*t.mfe_pnl, 80.0, kTol);
    EXPECT_FALSE(t.fee_breakdown.has_value());
    EXPECT_TRUE(s.ledger.positions.empty());
    EXPECT_NEAR(s.cash, 100000.0 + t.pnl, kTol);

    // A closed id cannot be closed again. Trade ids keep their own count across positions.
    EXPECT_FALSE(close_position(s, 6, 6000, o.position_id, ExitReason::Signal, 0.0, 110.0).closed);
    // Trade ids keep counting.
    const OpenOutcome again = open_units(s, 1, 1.0, 100.0);
    EXPECT_EQ(close_position(s, 7, 7000, again.position_id, ExitReason::Signal, 0.0, 100.0).trade.id, 1u);
}

// For a short, MAE comes from the high watermark, (100 - 104) x 10 = -40, and MFE from the low,
// (100 - 93) x 10 = 70.
TEST(LedgerClose, ShortBelowEntryWithoutFees) {
    EngineState s = cash_state(100000.0, 0.0);
    const OpenOutcome o = open_units(s, -1, 10.0, 100.0);
    s.ledger.positions[0].high_watermark = 104.0;
    s.ledger.positions[0].low_watermark = 93.0;
    const TradeRecord t = close_position(s, 1, 1, o.position_id, ExitReason::Signal, 0.0, 95.0).trade;
    EXPECT_NEAR(t.pnl, 50.0, kTol);
    EXPECT_GT(t.pnl, 0.0);
    EXPECT_EQ(t.mae_price, 104.0);
    EXPECT_EQ(t.mfe_price, 93.0);
    EXPECT_NEAR(*t.mae_pnl, -40.0, kTol);
    EXPECT_NEAR(*t.mfe_pnl, 70.0, kTol);
    EXPECT_GE(*t.mfe_pnl, 0.0);
    EXPECT_EQ(t.direction, -1);
}

// Slippage of 1 % moves each fill against its side: the long buys at 101 and sells at 110 x 0.99 =
// 108.9; the short sells at 99 and buys back at 90 x 1.01 = 90.9.
TEST(LedgerClose, ExitSlipsAgainstTheExitSide) {
    EngineState s = cash_state(100000.0, 0.0);
    s.slippage = SlippageModel::proportional(0.01);
    const OpenOutcome l = open_units(s, 1, 1.0, 100.0);
    EXPECT_EQ(l.price, 101.0);
    EXPECT_NEAR(close_position(s, 1, 1, l.position_id, ExitReason::Signal, 0.0, 110.0).trade.exit_price, 108.9, kTol);
    const OpenOutcome sh = open_units(s, -1, 1.0, 100.0);
    EXPECT_EQ(sh.price, 99.0);
    EXPECT_NEAR(close_position(s, 2, 2, sh.position_id, ExitReason::Signal, 0.0, 90.0).trade.exit_price, 90.9, kTol);
}

// (105 - 100) x 10 x 2 = 100 of P&L.
TEST(LedgerClose, PointValueScalesPnlNotNotional) {
    EngineState s = cash_state(100000.0, 0.0);
    s.ledger.point_value = 2.0;
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    const TradeRecord t = close_position(s, 1, 1, o.position_id, ExitReason::Signal, 0.0, 105.0).trade;
    EXPECT_NEAR(t.pnl, 100.0, kTol);
    EXPECT_NEAR(t.return_pct, 5.0, kTol);  // 100 / (100 x 10 x 2)
}

// Reducing by the whole size closes the position with exit reason Order.
TEST(LedgerReduce, FullQuantityClosesWithReasonOrder) {
    EngineState s = cash_state();
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    const CloseOutcome c = reduce_position(s, 3, 3, o.position_id, 0.0, 10.0, 101.0);
    ASSERT_TRUE(c.closed);
    EXPECT_EQ(c.trade.exit_reason, ExitReason::Order);
    EXPECT_STREQ(fmt_exit_reason(c.trade.exit_reason), "Order");
    EXPECT_EQ(c.trade.size, 10.0);
    EXPECT_TRUE(s.ledger.positions.empty());
}

TEST(LedgerReduce, QuantityWithinToleranceOfTheSizeClosesItWhole) {
    // 0.1 + 0.2 is 0.30000000000000004: selling 0.3 closes the position, leaving no dust.
    EngineState s = cash_state();
    const OpenOutcome o = open_units(s, 1, 0.1, 100.0);
    ASSERT_TRUE(add_to_position(s, o.position_id, 0.0, 100.0, 0.2, false, false).added);
    ASSERT_GT(s.ledger.positions.at(0).size, 0.3);
    const CloseOutcome c = reduce_position(s, 3, 3, o.position_id, 0.0, 0.3, 100.0);
    ASSERT_TRUE(c.closed);
    EXPECT_EQ(c.trade.size, 0.1 + 0.2);
    EXPECT_TRUE(s.ledger.positions.empty());

    // Beyond the tolerance it is a partial reduce.
    EngineState p = cash_state();
    const OpenOutcome q = open_units(p, 1, 10.0, 100.0);
    // A shortfall of 1e-8 is beyond the tolerance, so 1e-8 stays open.
    const CloseOutcome part = reduce_position(p, 3, 3, q.position_id, 0.0, 10.0 - 1e-8, 100.0);
    ASSERT_TRUE(part.closed);
    EXPECT_EQ(part.trade.size, 10.0 - 1e-8);
    ASSERT_EQ(p.ledger.positions.size(), 1u);
    EXPECT_NEAR(p.ledger.positions[0].size, 1e-8, 1e-15);
}

TEST(LedgerReduce, PartialTakesItsShareOfEntryFees) {
    EngineState s = cash_state();
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    const double cash = s.cash;
    const CloseOutcome c = reduce_position(s, 3, 3, o.position_id, 0.0, 4.0, 110.0);
    ASSERT_TRUE(c.closed);
    const TradeRecord& t = c.trade;
    EXPECT_EQ(t.exit_reason, ExitReason::Order);
    EXPECT_EQ(t.size, 4.0);
    EXPECT_NEAR(t.entry_fees, 0.4, kTol);
    EXPECT_NEAR(t.exit_fees, 0.44, kTol);
    EXPECT_NEAR(t.fees, 0.84, kTol);
    EXPECT_NEAR(t.pnl, 39.16, kTol);
    EXPECT_NEAR(t.return_pct, 9.79, kTol);
    ASSERT_EQ(s.ledger.positions.size(), 1u);
    EXPECT_EQ(s.ledger.positions[0].size, 6.0);
    EXPECT_NEAR(s.ledger.positions[0].entry_fees, 0.6, kTol);
    EXPECT_NEAR(s.cash - cash, 440.0 - 0.44, kTol);

    // Nothing to reduce: unknown id, NaN or non-positive quantity.
    EXPECT_FALSE(reduce_position(s, 4, 4, 42, 0.0, 1.0, 110.0).closed);
    EXPECT_FALSE(reduce_position(s, 4, 4, o.position_id, 0.0, kNaN, 110.0).closed);
    EXPECT_FALSE(reduce_position(s, 4, 4, o.position_id, 0.0, 0.0, 110.0).closed);
    EXPECT_EQ(s.ledger.positions[0].size, 6.0);
}

// Locked margin shrinks in proportion to the size: 250 x 6 / 10 = 150. The final close removes the
// entry altogether.
TEST(LedgerReduce, MarginAccountScalesLockedMargin) {
    EngineState s = margin_state(4.0, 100000.0, 0.001);
    const OpenOutcome o = open_units(s, 1, 10.0, 100.0);
    EXPECT_NEAR(s.locked_margin[o.position_id], 250.0, kTol);
    const double cash = s.cash;
    const CloseOutcome c = reduce_position(s, 1, 1, o.position_id, 0.0, 4.0, 110.0);
    EXPECT_NEAR(s.locked_margin[o.position_id], 150.0, kTol);
    // Cash books the part's P&L plus its entry-fee share (paid at opening): 40 - 0.44.
    EXPECT_NEAR(s.cash - cash, c.trade.pnl + c.trade.entry_fees, kTol);
    EXPECT_NEAR(s.cash - cash, 39.56, kTol);
    close_position(s, 2, 2, o.position_id, ExitReason::Signal, 0.0, 110.0);
    EXPECT_TRUE(s.locked_margin.empty());
}

// ---------------------------------------------------------------------------------------------
// Cash equals P&L: every round trip moves the cash by exactly the trades' P&L, shorts included.

struct RoundTrip {
    const char* name;
    bool margin;
    int8_t direction;
    double exit_price;
    double multiplier;
};

// Each case opens 10 at 100 and closes at the given price. Cash must change by exactly the trade's
// P&L, and the P&L must equal gross minus fees, with gross scaled by direction and multiplier.
// Cases with a multiplier turn the instrument into a Contract and set the point value to match.
TEST(LedgerCashRule, RoundTripCashChangeEqualsPnl) {
    const RoundTrip cases[] = {
        {"cash short profit", false, -1, 90.0, 1.0},
        {"cash short loss", false, -1, 110.0, 1.0},
        {"cash long profit", false, 1, 110.0, 1.0},
        {"cash long loss", false, 1, 90.0, 1.0},
        {"cash short with multiplier", false, -1, 90.0, 50.0},
        {"margin short", true, -1, 90.0, 1.0},
        {"margin long with multiplier", true, 1, 95.0, 25.0},
    };
    for (const auto& c : cases) {
        EngineState s = c.margin ? margin_state(2.0, 1e6) : cash_state(1e6);
        if (c.multiplier != 1.0) {
            s.instrument = equity_spec(0.0);
            s.instrument->kind = InstrumentKind::Contract{};
            s.instrument->multiplier = c.multiplier;
            s.ledger.point_value = c.multiplier;
        }
        const double start = s.cash;
        const OpenOutcome o = open_units(s, c.direction, 10.0, 100.0);
        ASSERT_TRUE(o.opened()) << c.name;
        const TradeRecord t = close_position(s, 1, 1, o.position_id, ExitReason::Signal, 0.0, c.exit_price).trade;
        EXPECT_NEAR(s.cash - start, t.pnl, 1e-6) << c.name;
        const double gross = (c.exit_price - 100.0) * 10.0 * c.direction * c.multiplier;
        EXPECT_NEAR(t.pnl, gross - t.fees, 1e-6) << c.name;
    }
}

TEST(LedgerCashRule, CashShortIsCollateral) {
    // Short 10 at 100, bought back at 90, fees 0.1 %: the trade makes 100 - 1.9 = 98.1.
    EngineState s = cash_state();
    const OpenOutcome o = open_units(s, -1, 10.0, 100.0);
    EXPECT_NEAR(s.cash, 100000.0 - 1000.0 - 1.0, kTol);  // entry notional + fee held
    // Valued at entry notional + unrealised P&L: 1,000 + 100 at a mark of 90.
    EXPECT_NEAR(open_positions_value(s, 90.0), 1100.0, kTol);
    const double equity_before = s.cash + open_positions_value(s, 90.0);
    const TradeRecord t = close_position(s, 1, 1, o.position_id, ExitReason::Signal, 0.0, 90.0).trade;
    // Gross (100 - 90) x 10 = 100, less fees 1.0 + 0.9.
    EXPECT_NEAR(t.pnl, 98.1, kTol);
    EXPECT_NEAR(s.cash, 100098.1, kTol);
    // Closing at the mark costs exactly the exit fee.
    EXPECT_NEAR(equity_before - s.cash, t.exit_fees, kTol);
}

// First, 4 are bought back at 90: 40 less the 0.4 entry share and the 0.36 exit fee. The remaining
// 6 are worth 600 + (100 - 95) x 6 = 630 at 95, then close for 30 less fees 0.6 + 0.57.
TEST(LedgerCashRule, PartialReducesOfAShortAddUpToThePnl) {
    EngineState s = cash_state();
    const double start = s.cash;
    const OpenOutcome o = open_units(s, -1, 10.0, 100.0);
    const TradeRecord a = reduce_position(s, 1, 1, o.position_id, 0.0, 4.0, 90.0).trade;
    EXPECT_NEAR(open_positions_value(s, 95.0), 600.0 + 30.0, kTol);
    const TradeRecord b = reduce_position(s, 2, 2, o.position_id, 0.0, 6.0, 95.0).trade;
    EXPECT_TRUE(s.ledger.positions.empty());
    EXPECT_NEAR(a.pnl, 40.0 - 0.4 - 0.36, kTol);
    EXPECT_NEAR(b.pnl, 30.0 - 0.6 - 0.57, kTol);
    EXPECT_NEAR(s.cash - start, a.pnl + b.pnl, 1e-9);
}

TEST(LedgerCashRule, PositionValueHelper) {
    // Cash account: a long at market value, a short as entry notional + unrealised P&L.
    EXPECT_NEAR(position_value(true, 1, 100.0, 10.0, 90.0, 1.0), 900.0, kTol);
    EXPECT_NEAR(position_value(true, -1, 100.0, 10.0, 90.0, 1.0), 1100.0, kTol);
    // The notional includes the point value: 100 x 10 x 2 = 2000, and (100 - 130) x 10 x 2 = -600,
    // giving 1400.
    EXPECT_NEAR(position_value(true, -1, 100.0, 10.0, 130.0, 2.0), 1400.0, kTol);
    // Margin account: the unrealised P&L only.
    EXPECT_NEAR(position_value(false, 1, 100.0, 10.0, 90.0, 1.0), -100.0, kTol);
    EXPECT_NEAR(position_value(false, -1, 100.0, 10.0, 90.0, 3.0), 300.0, kTol);
    // Settlement mirrors the value, less the exit fee.
    EXPECT_NEAR(cash_account_close_proceeds(-1, 100.0, 90.0, 10.0, 1.0, 0.5), 1099.5, kTol);
    EXPECT_NEAR(cash_account_close_proceeds(1, 100.0, 90.0, 10.0, 1.0, 0.5), 899.5, kTol);
}

// ---------------------------------------------------------------------------------------------
// Close-outs.

TEST(LedgerCloseOut, EndOfDataAtTheGivenPriceWithoutFees) {
    // The slippage and fee model only affect the entries, at 101 long and 99 short. The close-out
    // itself uses exactly 105 with no exit fee, in opening order.
    EngineState s = cash_state();
    s.ledger.hedging = true;
    s.slippage = SlippageModel::proportional(0.01);
    s.fee_model = FeeIndianSegment{IndianSegment::EquityIntraday};
    open_units(s, 1, 10.0, 100.0);
    open_units(s, -1, 5.0, 100.0, 1);
    const CostBreakdown long_entry = *s.ledger.positions[0].entry_breakdown;
    const double cash = s.cash;
    const std::vector<TradeRecord> trades = close_all_at_end(s, 9, 9000, 105.0);
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0].direction, 1);
    EXPECT_EQ(trades[1].direction, -1);
    for (const auto& t : trades) {
        EXPECT_EQ(t.exit_price, 105.0);
        EXPECT_EQ(t.exit_fees, 0.0);
        EXPECT_EQ(t.exit_reason, ExitReason::EndOfData);
        EXPECT_EQ(t.exit_idx, 9u);
        EXPECT_EQ(t.exit_time, 9000);
    }
    EXPECT_EQ(trades[0].fee_breakdown, long_entry);  // the entry parts only
    EXPECT_TRUE(s.ledger.positions.empty());
    // Long 10 entered at 101 sells for 1,050; the short's collateral 5 x 99 comes back with
    // (99 - 105) x 5.
    EXPECT_NEAR(s.cash - cash, 1050.0 + 495.0 - 30.0, kTol);
}

TEST(LedgerCloseOut, LiquidationClosesEverythingAtTheClose) {
    EngineState s = margin_state(4.0);
    s.ledger.hedging = true;
    s.slippage = SlippageModel::absolute(0.5);
    open_units(s, 1, 10.0, 100.0);
    open_units(s, 1, 20.0, 100.0, 1);
    EXPECT_EQ(s.locked_margin.size(), 2u);
    // The bar is given by position. Its time 7000 and close 90 set the exit time and price.
    const BarInput bar{7000, 100.0, 101.0, 80.0, 90.0, 5000.0};
    // Every position is closed at the close less the 0.5 slippage, pays exit fees, and has its
    // locked margin released. With nothing left, a second call returns no outcomes.
    const std::vector<CloseOutcome> out = liquidate_all(s, 7, bar);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].trade.size, 10.0);
    EXPECT_EQ(out[1].trade.size, 20.0);
    for (const auto& c : out) {
        EXPECT_TRUE(c.closed);
        EXPECT_EQ(c.idx, 7u);
        EXPECT_EQ(c.trade.exit_reason, ExitReason::Liquidation);
        EXPECT_EQ(c.trade.exit_price, 89.5);  // sold at the close less the slippage
        EXPECT_EQ(c.trade.exit_time, 7000);
        EXPECT_GT(c.trade.exit_fees, 0.0);
    }
    EXPECT_TRUE(s.ledger.positions.empty());
    EXPECT_TRUE(s.locked_margin.empty());
    EXPECT_TRUE(liquidate_all(s, 8, bar).empty());
}

// ---------------------------------------------------------------------------------------------
// Fees under the Indian schedule.

TEST(LedgerIndianFees, BreakdownCarriedFromEntryToTrade) {
    // Futures contract of multiplier 50: 2 units at 1,000 are a notional of 100,000.
    EngineState s = cash_state(200000.0);
    // A buy's fee parts total 27.8774 including stamp duty of 2. The sell's total 75.8774 has STT
    // 50 instead of stamp duty. The trade's breakdown adds both sides: brokerage 40, and GST 2 x
    // 3.9474.
    s.fee_model = FeeIndianSegment{IndianSegment::FuturesNfo};
    s.instrument = equity_spec(0.0);
    s.instrument->kind = InstrumentKind::Contract{};
    s.instrument->multiplier = 50.0;
    const OpenOutcome o = open_units(s, 1, 2.0, 1000.0);
    ASSERT_TRUE(o.opened());
    const OpenPosition& p = s.ledger.positions[0];
    EXPECT_NEAR(p.entry_fees, 27.8774, kTol);
    ASSERT_TRUE(p.entry_breakdown.has_value());
    EXPECT_NEAR(p.entry_breakdown->stamp_duty, 2.0, kTol);
    EXPECT_NEAR(s.cash, 200000.0 - 100000.0 - 27.8774, 1e-9);

    const TradeRecord t = close_position(s, 1, 1, o.position_id, ExitReason::Signal, 0.0, 1000.0).trade;
    EXPECT_NEAR(t.exit_fees, 75.8774, kTol);
    ASSERT_TRUE(t.fee_breakdown.has_value());
    EXPECT_NEAR(t.fee_breakdown->brokerage, 40.0, kTol);
    EXPECT_NEAR(t.fee_breakdown->stt, 50.0, kTol);
    EXPECT_NEAR(t.fee_breakdown->exchange_txn, 3.66, kTol);
    EXPECT_NEAR(t.fee_breakdown->sebi_fee, 0.2, kTol);
    EXPECT_NEAR(t.fee_breakdown->stamp_duty, 2.0, kTol);
    EXPECT_NEAR(t.fee_breakdown->gst, 2 * 3.9474, kTol);
    EXPECT_NEAR(t.fees, 27.8774 + 75.8774, kTol);
    // Exit at the entry price, so the P&L is minus the fees.
    EXPECT_NEAR(t.pnl, -t.fees, kTol);
    EXPECT_NEAR(s.cash - 200000.0, t.pnl, 1e-9);
}

// The add removes the entry breakdown, so each later trade carries only the breakdown of its own
// sale. For the partial, the STT of 25 comes from the 100,000 sale alone.
TEST(LedgerIndianFees, AddAndReduceKeepOnlyExitParts) {
    EngineState s = cash_state(1e6);
    s.fee_model = FeeIndianSegment{IndianSegment::EquityIntraday};
    const OpenOutcome o = open_units(s, 1, 100.0, 1000.0);
    ASSERT_TRUE(add_to_position(s, o.position_id, 0.0, 1000.0, 100.0, false, false).added);
    const TradeRecord part = reduce_position(s, 1, 1, o.position_id, 0.0, 100.0, 1000.0).trade;
    ASSERT_TRUE(part.fee_breakdown.has_value());
    EXPECT_NEAR(part.fee_breakdown->stt, 25.0, kTol);  // the 100,000 sell alone
    EXPECT_NEAR(part.exit_fees, 52.3406, kTol);
    const TradeRecord rest = close_position(s, 2, 2, o.position_id, ExitReason::Signal, 0.0, 1000.0).trade;
    ASSERT_TRUE(rest.fee_breakdown.has_value());
    EXPECT_EQ(rest.fee_breakdown->stamp_duty, 0.0);  // no entry parts left after the add
    EXPECT_NEAR(tw::indian_fill_total(*rest.fee_breakdown), 52.3406, kTol);
}

// The multiplier enters the notional these models price: 0.001 x 10 x 100 x 5 = 5. The per-unit
// model charges on the size's magnitude, 0.5 x 5 = 2.5.
TEST(LedgerIndianFees, OtherModelsPriceTheMultipliedNotional) {
    EngineState s = cash_state(1e6, 0.0);
    s.fee_model = FeePercentage{0.001};
    s.instrument = equity_spec(0.0);
    s.instrument->multiplier = 10.0;
    EXPECT_NEAR(ledger_fill_fee(s, true, 100.0, 5.0).fee, 5.0, kTol);  // 0.001 x 10 x 100 x 5
    EXPECT_FALSE(ledger_fill_fee(s, true, 100.0, 5.0).breakdown.has_value());
    s.fee_model = FeePerUnit{0.5};
    EXPECT_NEAR(ledger_fill_fee(s, false, 100.0, -5.0).fee, 2.5, kTol);
}

// ---------------------------------------------------------------------------------------------
// Margin in use.

TEST(LedgerMargin, MaintenanceMarginOfOpenPositions) {
    // A cash account has no margin in use.
    EngineState cash = cash_state();
    open_units(cash, 1, 10.0, 100.0);
    EXPECT_EQ(margin_in_use(cash, 100.0), 0.0);

    // Takes the state by value and opens a hedged long 10 and short 5, so 15 units count whatever
    // their direction.
    const auto with_two = [](EngineState s) {
        s.ledger.hedging = true;
        open_units(s, 1, 10.0, 100.0);
        open_units(s, -1, 5.0, 100.0, 1);
        return s;
    };
    // Leverage 4, no instrument: half the initial rate, 0.125.
    EXPECT_NEAR(margin_in_use(with_two(margin_state(4.0)), 120.0), 15.0 * 120.0 * 0.125, kTol);
    // Leverage 1 is fully funded: no maintenance rate.
    EXPECT_EQ(margin_in_use(with_two(margin_state(1.0)), 120.0), 0.0);
    // The instrument's maintenance rate, scaled by its multiplier.
    EngineState maint = margin_state(4.0, 1e6);
    maint.instrument = equity_spec(0.0);
    maint.instrument->margin_maint = 0.3;
    maint.instrument->multiplier = 2.0;
    EXPECT_NEAR(margin_in_use(with_two(maint), 100.0), 15.0 * 100.0 * 2.0 * 0.3, kTol);
    // An instrument margin_init of 0.2 gives a maintenance rate of 0.1.
    EngineState init = margin_state(1.0);
    init.instrument = equity_spec(0.0);
    init.instrument->margin_init = 0.2;
    EXPECT_NEAR(margin_in_use(with_two(init), 100.0), 15.0 * 100.0 * 0.1, kTol);
    // No positions.
    EXPECT_EQ(margin_in_use(margin_state(4.0), 100.0), 0.0);
}

// The long's margin is based on the mark: 2 x 12 x 50 x 0.125. The short's margin is its locked
// 750 x 3 = 2250, independent of the mark.
TEST(LedgerMargin, ShortOptionsRequireTheirLockedMargin) {
    EngineState s = margin_state(4.0, 1e6);
    s.ledger.hedging = true;
    s.instrument = option_spec(100.0, 50.0, 0.1, 0.05);
    open_units(s, 1, 2.0, 10.0);       // long: 2 x mark x 50 x 0.125
    open_units(s, -1, 3.0, 10.0, 1);  // short: 750 x 3 locked
    EXPECT_NEAR(s.locked_margin[1], 2250.0, kTol);
    EXPECT_NEAR(margin_in_use(s, 12.0), 2.0 * 12.0 * 50.0 * 0.125 + 2250.0, kTol);

    s.account = AccountKind::margin(1.0);  // fully funded long, the short still needs its margin
    EXPECT_NEAR(margin_in_use(s, 12.0), 2250.0, kTol);
    // Available capital takes away the long's locked margin and the short's 2250.
    EXPECT_NEAR(available_capital(s), s.cash - s.locked_margin[0] - 2250.0, kTol);
}

}  // namespace
