/*
 * Tests the single-instrument engine driver and the kernel session it is built on. Hand-computed
 * runs check trades, equity, drawdown and returns bar by bar. Further tests cover input-length and
 * direction checks, how settings are derived from RunConfig, what session setup builds, and how
 * the ATR period is resolved. The Bars, signals and config helpers build small flat or hand-shaped
 * markets and feed them to run_single_engine through runner_engine_settings. The last tests run
 * seeded random-walk scenarios two ways, through the driver and through one session_step per bar,
 * and require bit-identical results. They also check that every step the kernel classes as
 * mark-only changes nothing but the marks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/fees.hpp"
#include "core/result.hpp"
#include "indicators/volatility.hpp"
#include "run/driver.hpp"
#include "run/kernel_session.hpp"
#include "portfolio/engine.hpp"
#include "portfolio/ledger.hpp"
#include "portfolio/orders.hpp"
#include "signals/processor.hpp"
#include "metrics_compare.hpp"
#include "state_diff.hpp"

namespace {

using namespace tw;

// 86,400 seconds times 10^9, so one day in nanosecond units; Bars::add stamps bar i at i * kDay,
// so bar 3 sits at 3 * kDay.
constexpr int64_t kDay = 86'400'000'000'000;

// Column-wise OHLCV storage; each column is its own vector so a test can lengthen or shorten one
// column alone to probe the length checks.
struct Bars {
    std::vector<int64_t> ts;
    std::vector<double> open, high, low, close, volume;

    // The returned BarArrays holds pointers and sizes into these vectors, so it stays valid only
    // while this Bars lives and is not resized.
    BarArrays view() const {
        return BarArrays{{ts.data(), ts.size()},       {open.data(), open.size()},
                         {high.data(), high.size()},   {low.data(), low.size()},
                         {close.data(), close.size()}, {volume.data(), volume.size()}};
    }
    // Row i as one BarInput for session_step and process_bar; i must be below the length of every
    // column.
    BarInput at(size_t i) const { return BarInput{ts[i], open[i], high[i], low[i], close[i], volume[i]}; }
    // Appends one bar whose timestamp is the bar count before the push times kDay, with volume
    // fixed at 1000.
    void add(double o, double h, double l, double c) {
        ts.push_back(static_cast<int64_t>(ts.size()) * kDay);
        open.push_back(o);
        high.push_back(h);
        low.push_back(l);
        close.push_back(c);
        volume.push_back(1000.0);
    }
};

// A session without slippage, of a fee model and a price basis.
KernelSessionState session_of(const RunConfig& cfg, FeeModel fees, PriceBasis basis, std::string symbol,
                              int8_t direction, const InstrumentConfig* instrument) {
    // Starts from the runner's settings for cfg, then forces slippage off whatever cfg says, so
    // fills land exactly on the bar price of the chosen basis.
    EngineSettings settings = runner_engine_settings(cfg);
    settings.slippage = SlippageModel::none();
    settings.fee_model = std::move(fees);
    settings.price_basis = basis;
    // instrument may be null, meaning no per-instrument overrides.
    InstrumentSetup setup;
    setup.symbol = std::move(symbol);
    setup.direction = direction;
    setup.config = instrument;
    return new_kernel_session(settings, setup);
}

// Flat bars: open = high = low = close.
Bars flat_bars(const std::vector<double>& closes) {
    Bars b;
    for (double c : closes) b.add(c, c, c, c);
    return b;
}

// A 0/1 vector of length n with a 1 at each listed bar index; a repeated index just sets the same
// bar again.
BoolVec at_bars(size_t n, std::initializer_list<size_t> set) {
    BoolVec v(n, 0);
    for (size_t i : set) v[i] = 1;
    return v;
}

// Signals for symbol XYZ with entries and exits at the listed bars; direction 1 is long and -1
// short, and position_sizes stays unset.
SignalInput signals(size_t n, std::initializer_list<size_t> entries, std::initializer_list<size_t> exits,
                    int8_t direction = 1) {
    SignalInput s;
    s.symbol = "XYZ";
    s.entries = at_bars(n, entries);
    s.exits = at_bars(n, exits);
    s.direction = direction;
    return s;
}

RunConfig config(double capital, double fees) {
    RunConfig c;
    c.initial_capital = capital;
    c.fees = fees;
    return c;
}

// Runs the driver with the runner's settings derived from cfg; an error's text is reported in the
// failure message before the result is unwrapped.
EngineResult run(const RunConfig& cfg, const Bars& bars, const SignalInput& sig,
                 const InstrumentConfig* instrument = nullptr) {
    auto r = run_single_engine(runner_engine_settings(cfg), bars.view(), sig, instrument);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
}

// Bitwise equality: it tells 0.0 from -0.0 and lets two identical NaNs compare equal, which ==
// would not.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------------------------
// A hand-computed run.

TEST(EngineDriver, LongRoundTripByHand) {
    // Capital 1000, fees 0.1 %, whole lots: 1000 / (100 x 1.001) = 9.99 -> 9 units at 100.
    const Bars bars = flat_bars({100.0, 100.0, 105.0, 110.0, 108.0});
    // A lot size of 1 rounds the 9.99 affordable units down to 9 whole units.
    InstrumentConfig lots;
    lots.lot_size = 1.0;
    const EngineResult r = run(config(1000.0, 0.001), bars, signals(5, {1}, {3}), &lots);

    ASSERT_EQ(r.trades.size(), 1u);
    const TradeRecord& t = r.trades[0];
    EXPECT_EQ(t.symbol, "XYZ");
    EXPECT_EQ(t.entry_idx, 1u);
    EXPECT_EQ(t.exit_idx, 3u);
    EXPECT_EQ(t.entry_time, 1 * kDay);
    EXPECT_EQ(t.exit_time, 3 * kDay);
    EXPECT_DOUBLE_EQ(t.size, 9.0);
    EXPECT_DOUBLE_EQ(t.entry_price, 100.0);
    EXPECT_DOUBLE_EQ(t.exit_price, 110.0);
    EXPECT_NEAR(t.entry_fees, 0.9, 1e-12);
    EXPECT_NEAR(t.exit_fees, 0.99, 1e-12);
    EXPECT_EQ(t.exit_reason, ExitReason::Signal);

    // Cash after entry 1000 - 900 - 0.9 = 99.1; after exit 99.1 + 990 - 0.99 = 1088.11.
    const std::vector<double> equity = {1000.0, 999.1, 1044.1, 1088.11, 1088.11};
    // Bar 2 marks the 9 units at 105: 99.1 + 945 = 1044.1; bar 4 holds no position, so equity
    // stays at the cash.
    ASSERT_EQ(r.equity_curve.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(r.equity_curve[i], equity[i], 1e-9) << i;
    // Drawdown is in percent: (1000 - 999.1) / 1000 = 0.0009, i.e. 0.09 %; every later bar is at
    // or above the previous peak, so it reads 0.
    EXPECT_NEAR(r.drawdown_curve[1], 0.09, 1e-9);
    for (size_t i : {0, 2, 3, 4}) EXPECT_EQ(r.drawdown_curve[i], 0.0) << i;
    EXPECT_EQ(r.returns[0], 0.0);
    // Each return is the equity change over the previous equity: -0.9 / 1000 on the entry bar,
    // then 45 / 999.1 and 44.01 / 1044.1.
    EXPECT_NEAR(r.returns[1], -0.0009, 1e-12);
    EXPECT_NEAR(r.returns[2], 45.0 / 999.1, 1e-12);
    EXPECT_NEAR(r.returns[3], 44.01 / 1044.1, 1e-12);
    EXPECT_EQ(r.returns[4], 0.0);
    // A signal-driven run produces its trade without any order records; orders appear only when
    // submitted, as in OrderViewsFollowFillsAndRejections.
    EXPECT_TRUE(r.orders.empty());
    EXPECT_EQ(r.metrics.total_trades, 1u);
    EXPECT_NEAR(r.metrics.end_value, 1088.11, 1e-9);
}

// Empty input is valid: every output series comes back empty rather than as an error.
TEST(EngineDriver, ZeroBars) {
    const Bars bars;
    const EngineResult r = run(config(1000.0, 0.0), bars, signals(0, {}, {}));
    EXPECT_TRUE(r.equity_curve.empty());
    EXPECT_TRUE(r.drawdown_curve.empty());
    EXPECT_TRUE(r.returns.empty());
    EXPECT_TRUE(r.trades.empty());
}

TEST(EngineDriver, OpenPositionClosesAtTheLastCloseWithoutExitFee) {
    // 100 capital at a price of 10 buys 10 units; with no exit signal the position is closed at
    // bar 2's close of 12, so 10 x 12 = 120.
    const Bars bars = flat_bars({10.0, 10.0, 12.0});
    const EngineResult r = run(config(100.0, 0.0), bars, signals(3, {1}, {}));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(r.trades[0].exit_idx, 2u);
    EXPECT_DOUBLE_EQ(r.trades[0].exit_price, 12.0);
    EXPECT_DOUBLE_EQ(r.trades[0].exit_fees, 0.0);
    EXPECT_DOUBLE_EQ(r.equity_curve.back(), 120.0);
}

TEST(EngineDriver, CashAccountShortEquityMovesWithThePnl) {
    // Short 10 units at 100 with 1000 and no fees; the close falls to 90 then rises to 95.
    const Bars bars = flat_bars({100.0, 100.0, 90.0, 95.0});
    const EngineResult r = run(config(1000.0, 0.0), bars, signals(4, {1}, {3}, -1));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].direction, -1);
    EXPECT_DOUBLE_EQ(r.trades[0].size, 10.0);
    // A short's pnl is (entry - exit) x size = (100 - 95) x 10 = 50.
    EXPECT_DOUBLE_EQ(r.trades[0].pnl, 50.0);
    EXPECT_DOUBLE_EQ(r.equity_curve[1], 1000.0);
    // At a close of 90 the open short is 10 x 10 = 100 in profit, so equity marks to 1100 even in
    // a cash account.
    EXPECT_DOUBLE_EQ(r.equity_curve[2], 1100.0);
    EXPECT_DOUBLE_EQ(r.equity_curve[3], 1050.0);
    EXPECT_DOUBLE_EQ(r.equity_curve[3] - r.equity_curve[0], r.trades[0].pnl);
}

TEST(EngineDriver, PositionSizesUseAFractionOfTheCapital) {
    const Bars bars = flat_bars({10.0, 10.0, 10.0});
    SignalInput sig = signals(3, {0}, {});
    // The entry is on bar 0, so its size multiplier is 0.25: 0.25 x 1000 / 10 = 25 units.
    sig.position_sizes = std::vector<double>{0.25, 1.0, 1.0};
    const EngineResult r = run(config(1000.0, 0.0), bars, sig);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_DOUBLE_EQ(r.trades[0].size, 25.0);
}

TEST(EngineDriver, FillTimingsAndPriceBasis) {
    // Bars with distinct opens and closes; entry signal on bar 1, exit on bar 3.
    Bars bars;
    bars.add(10.0, 10.0, 10.0, 10.0);
    bars.add(11.0, 12.5, 10.5, 12.0);
    bars.add(13.0, 14.5, 12.5, 14.0);
    bars.add(15.0, 16.5, 14.5, 16.0);
    bars.add(17.0, 18.5, 16.5, 18.0);
    // Each case pairs a fill timing, or none, and the upon_bar_close flag with the bar indices and
    // prices the two fills must land on.
    struct Case {
        std::optional<FillTiming> timing;
        bool upon_bar_close;
        uint64_t entry_idx, exit_idx;
        double entry_price, exit_price;
    };
    // A set fill_timing decides over upon_bar_close. next_bar_open moves both fills one bar later
    // onto that bar's open (13 and 17), and the look-ahead timing fills on the signal bar's own
    // open (11 and 15).
    const Case cases[] = {
        {std::nullopt, true, 1, 3, 12.0, 16.0},
        {FillTiming::same_bar_close, false, 1, 3, 12.0, 16.0},
        {std::nullopt, false, 2, 4, 13.0, 17.0},  // unset + upon_bar_close off = next bar's open
        {FillTiming::next_bar_open, true, 2, 4, 13.0, 17.0},
        {FillTiming::same_bar_open_lookahead, true, 1, 3, 11.0, 15.0},
    };
    for (const Case& c : cases) {
        // A fresh config per case, so no knob carries over from the previous one.
        RunConfig cfg = config(1000.0, 0.0);
        cfg.fill_timing = c.timing;
        cfg.upon_bar_close = c.upon_bar_close;
        const EngineResult r = run(cfg, bars, signals(5, {1}, {3}));
        ASSERT_EQ(r.trades.size(), 1u);
        EXPECT_EQ(r.trades[0].entry_idx, c.entry_idx);
        EXPECT_EQ(r.trades[0].exit_idx, c.exit_idx);
        EXPECT_DOUBLE_EQ(r.trades[0].entry_price, c.entry_price);
        EXPECT_DOUBLE_EQ(r.trades[0].exit_price, c.exit_price);
    }
}

// ---------------------------------------------------------------------------------------------
// Inputs and invariants.

TEST(EngineDriver, SignalLengthsAreBrokenInvariants) {
    const Bars bars = flat_bars({1.0, 2.0, 3.0});
    SignalInput short_entries = signals(3, {}, {});
    short_entries.entries.pop_back();
    // Entry or exit arrays that disagree in length throw InvariantFailure rather than returning an
    // error result, unlike the bar columns checked in the next test; each message names both
    // lengths.
    try {
        (void)run_single_engine(runner_engine_settings(RunConfig{}), bars.view(), short_entries, nullptr);
        FAIL() << "no failure";
    } catch (const InvariantFailure& e) {
        EXPECT_EQ(std::string(e.what()), "OHLCV and signals must have same length: bars 3, entries 2");
    }
    SignalInput short_exits = signals(3, {}, {});
    short_exits.exits.pop_back();
    try {
        (void)run_single_engine(runner_engine_settings(RunConfig{}), bars.view(), short_exits, nullptr);
        FAIL() << "no failure";
    } catch (const InvariantFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Entry and exit arrays must have same length: entries 3, exits 2");
    }
}

TEST(EngineDriver, InputsShorterThanCloseAreRefused) {
    const char* names[] = {"timestamps", "open", "high", "low", "volume", "position_sizes"};
    // Each pass shortens exactly one input by one value while close keeps length 3, and expects an
    // error result whose text names that input and both counts.
    for (int which = 0; which < 6; ++which) {
        Bars bars = flat_bars({1.0, 2.0, 3.0});
        SignalInput sig = signals(3, {0}, {});
        sig.position_sizes = std::vector<double>{1.0, 1.0, 1.0};
        switch (which) {
            case 0: bars.ts.pop_back(); break;
            case 1: bars.open.pop_back(); break;
            case 2: bars.high.pop_back(); break;
            case 3: bars.low.pop_back(); break;
            case 4: bars.volume.pop_back(); break;
            case 5: sig.position_sizes->pop_back(); break;
        }
        auto r = run_single_engine(runner_engine_settings(RunConfig{}), bars.view(), sig, nullptr);
        ASSERT_FALSE(r.ok()) << names[which];
        EXPECT_EQ(r.error().message(), std::string(names[which]) +
                                           " has 2 values but close has 3; every bar input needs one value per bar");
    }
    // Longer inputs are read up to the length of close.
    Bars longer = flat_bars({1.0, 2.0, 3.0});
    longer.open.push_back(99.0);
    longer.ts.push_back(99);
    // Only shorter inputs are refused; this run still returns ok.
    EXPECT_TRUE(run_single_engine(runner_engine_settings(RunConfig{}), longer.view(), signals(3, {0}, {}), nullptr).ok());
}

TEST(EngineDriver, DirectionRule) {
    // 1 and -1 come back unchanged; any other value, 0 included, is an error naming that value.
    EXPECT_EQ(*check_direction(1), 1);
    EXPECT_EQ(*check_direction(-1), -1);
    for (int64_t d : {0, 2, -2, 3}) {
        auto r = check_direction(d);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "direction must be 1 (long) or -1 (short), got " + std::to_string(d));
    }
}

// One direction rule, each entry point's refusal text: the runners and the kernel session name the
// value, the portfolio session's add_instrument does not.
TEST(EngineDriver, DirectionTexts) {
    struct Case {
        DirectionText text;
        int64_t direction;
        const char* message;
    };
    // WithValue appends the refused value to the long text, while Short gives one fixed text
    // without it; both still accept -1.
    const Case cases[] = {
        {DirectionText::WithValue, 0, "direction must be 1 (long) or -1 (short), got 0"},
        {DirectionText::WithValue, -3, "direction must be 1 (long) or -1 (short), got -3"},
        {DirectionText::Short, 0, "direction must be 1 or -1"},
        {DirectionText::Short, 2, "direction must be 1 or -1"},
    };
    for (const Case& c : cases) {
        auto r = check_direction(c.direction, c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(*check_direction(-1, DirectionText::Short), -1);
}

// ---------------------------------------------------------------------------------------------
// Settings.

TEST(EngineDriver, RunnerSettings) {
    RunConfig cfg;
    cfg.slippage = 0.01;
    // Proportional slippage applies only while apply_slippage is set and the rate is non-zero; a
    // zero rate gives no slippage even with the flag on.
    EXPECT_EQ(runner_slippage(cfg), SlippageModel::proportional(0.01));
    cfg.apply_slippage = false;
    EXPECT_EQ(runner_slippage(cfg), SlippageModel::none());
    cfg.apply_slippage = true;
    cfg.slippage = 0.0;
    EXPECT_EQ(runner_slippage(cfg), SlippageModel::none());

    RunConfig basis;
    // With fill_timing unset, the basis follows upon_bar_close: Close by default and Open when the
    // flag is off. A set fill_timing decides instead, same_bar_close giving Close and the open
    // look-ahead giving Open.
    EXPECT_EQ(runner_price_basis(basis), PriceBasis::Close);
    basis.upon_bar_close = false;
    EXPECT_EQ(runner_price_basis(basis), PriceBasis::Open);
    basis.fill_timing = FillTiming::same_bar_close;
    EXPECT_EQ(runner_price_basis(basis), PriceBasis::Close);
    basis.fill_timing = FillTiming::same_bar_open_lookahead;
    EXPECT_EQ(runner_price_basis(basis), PriceBasis::Open);

    RunConfig indian;
    // The NSE fee segment selects the Indian equity-intraday fee schedule and also limits stacking
    // to one entry with accumulate off.
    indian.fee_segment = "NSE";
    const EngineSettings s = runner_engine_settings(indian);
    EXPECT_EQ(s.max_stacked_entries, 1u);
    EXPECT_FALSE(s.accumulate);
    EXPECT_EQ(fee_model_indian_segment(s.fee_model), IndianSegment::EquityIntraday);
}

TEST(EngineDriver, SessionLimits) {
    RunConfig cfg;
    cfg.max_positions = 0;
    cfg.max_drawdown_pct = 0.0;
    KernelSessionState a = session_of(cfg, FeeZero{}, PriceBasis::Close, "A", 1, nullptr);
    // A zero in either limit leaves the engine's optional unset, so there is no limit.
    EXPECT_FALSE(a.engine.max_positions);  // 0 is unlimited
    EXPECT_FALSE(a.engine.max_drawdown_pct);
    cfg.max_positions = 3;
    cfg.max_drawdown_pct = 12.5;
    cfg.order_latency_ns = -5;
    cfg.fill_seed = 77;
    cfg.initial_capital = 5000.0;
    InstrumentConfig inst;
    inst.lot_size = 25.0;
    inst.alloted_capital = 2000.0;
    inst.stop_override = StopRule::Fixed{0.02};
    KernelSessionState b = session_of(cfg, FeeZero{}, PriceBasis::Open, "B", -1, &inst);
    EXPECT_EQ(b.engine.max_positions, 3u);
    EXPECT_EQ(b.engine.max_drawdown_pct, 12.5);
    // The negative order latency is clamped to 0.
    EXPECT_EQ(b.engine.order_latency_ns, 0);
    // fill_seed becomes the fill random state, and the drawdown tracker's peak starts at the 5000
    // initial capital.
    EXPECT_EQ(b.engine.fill_rng_state, 77u);
    EXPECT_EQ(b.engine.cash, 5000.0);
    EXPECT_EQ(b.recorder.tracker().peak(), 5000.0);
    EXPECT_EQ(b.engine.lot_size, 25.0);
    EXPECT_EQ(b.engine.alloted_capital, 2000.0);
    // The instrument's stop_override becomes the engine's stop rule.
    EXPECT_EQ(b.engine.stop_rule, StopRule(StopRule::Fixed{0.02}));
    EXPECT_EQ(b.engine.direction, -1);
    EXPECT_EQ(b.engine.price_basis, PriceBasis::Open);
    EXPECT_EQ(b.engine.ledger.symbol, "B");
    EXPECT_TRUE(b.engine.account.is_cash());
}

// The one setup path: what each entry point's setup changes in the kernel state it builds.
TEST(EngineDriver, SetupOptions) {
    RunConfig cfg;
    cfg.max_positions = 2;
    cfg.max_drawdown_pct = 20.0;
    cfg.initial_capital = 7000.0;
    const EngineSettings settings = runner_engine_settings(cfg);
    InstrumentSpec spec;
    spec.symbol = "FUT";
    spec.multiplier = 50.0;
    spec.lot_size = 25.0;
    struct Case {
        const char* name;  // whose setup
        EntryLimits limits;
        bool pooled, hedging, with_spec;
        AccountKind account;
    };
    // Only the portfolio runner's setup takes entry limits from its caller. The kernel session
    // alone is hedging on a margin account, and only setups given a spec read its multiplier and
    // lot size.
    const Case cases[] = {
        {"single run", EntryLimits::Kernel, false, false, false, AccountKind::cash()},
        {"kernel session", EntryLimits::Kernel, false, true, true, AccountKind::margin(2.0)},
        {"portfolio session", EntryLimits::Kernel, true, false, true, AccountKind::cash()},
        {"portfolio runner", EntryLimits::Caller, true, false, false, AccountKind::cash()},
    };
    for (const Case& c : cases) {
        InstrumentSetup setup;
        setup.symbol = "S";
        setup.direction = -1;
        setup.spec = c.with_spec ? &spec : nullptr;
        setup.account = c.account;
        setup.hedging = c.hedging;
        setup.limits = c.limits;
        setup.pooled = c.pooled;
        // Every entry point's setup goes through init_engine_state; only the InstrumentSetup
        // differs between the cases.
        const EngineState s = init_engine_state(settings, setup);
        const bool kernel_limits = c.limits == EntryLimits::Kernel;
        EXPECT_EQ(s.max_positions, kernel_limits ? std::optional<uint64_t>(2) : std::nullopt) << c.name;
        EXPECT_EQ(s.max_drawdown_pct, kernel_limits ? std::optional<double>(20.0) : std::nullopt) << c.name;
        // Pooled setups start this state at zero cash; the others start with the 7000 initial
        // capital.
        EXPECT_EQ(s.cash, c.pooled ? 0.0 : 7000.0) << c.name;
        EXPECT_EQ(s.ledger.hedging, c.hedging) << c.name;
        EXPECT_EQ(s.account, c.account) << c.name;
        // Without a spec, the point value defaults to 1 and no lot size is set.
        EXPECT_EQ(s.ledger.point_value, c.with_spec ? 50.0 : 1.0) << c.name;
        EXPECT_EQ(s.lot_size, c.with_spec ? std::optional<double>(25.0) : std::nullopt) << c.name;
        EXPECT_EQ(s.instrument.has_value(), c.with_spec) << c.name;
        EXPECT_EQ(s.direction, -1) << c.name;
        EXPECT_EQ(s.ledger.symbol, "S") << c.name;
    }
}

TEST(EngineDriver, ResolveAtrPeriod) {
    RunConfig both;
    both.stop_rule = StopRule::Atr{2.0, 14};
    both.target_rule = TargetRule::Atr{3.0, 20};
    // Both rules use ATR with different periods; the stop's 14 is taken over the target's 20.
    EXPECT_EQ(resolve_atr_period(&both, nullptr), 14u);  // the stop's period wins

    InstrumentConfig fixed_stop;
    fixed_stop.stop_override = StopRule::Fixed{0.05};
    // A fixed stop override hides the config's ATR stop, so the config's ATR target period of 20
    // is used.
    EXPECT_EQ(resolve_atr_period(&both, &fixed_stop), 20u);

    InstrumentConfig atr_target;
    atr_target.target_override = TargetRule::Atr{1.0, 7};
    // With no config, an instrument's ATR target override still yields its period.
    EXPECT_EQ(resolve_atr_period(nullptr, &atr_target), 7u);

    RunConfig none;
    EXPECT_EQ(resolve_atr_period(&none, nullptr), std::nullopt);
    EXPECT_EQ(resolve_atr_period(nullptr, nullptr), std::nullopt);
    InstrumentConfig no_overrides;
    // An instrument without overrides falls back to the config's rules.
    EXPECT_EQ(resolve_atr_period(&both, &no_overrides), 14u);
}

// ---------------------------------------------------------------------------------------------
// Session book-keeping.

TEST(KernelSessionStep, DrawdownHaltLatchesAndRefusesLaterEntries) {
    // 100 capital at a price of 100 buys one unit, so equity goes 100, 95, 90: a drawdown of 5 %,
    // then 10 %, which meets the 10 % limit.
    RunConfig cfg = config(100.0, 0.0);
    cfg.max_drawdown_pct = 10.0;
    KernelSessionState s = session_of(cfg, FeeZero{}, PriceBasis::Close, "X", 1, nullptr);
    const Bars bars = flat_bars({100.0, 95.0, 90.0, 90.0, 90.0});
    StepIntents enter;
    enter.entry = true;
    StepIntents exit;
    exit.exit = true;
    session_step(s, 0, bars.at(0), enter);
    session_step(s, 1, bars.at(1), {});
    EXPECT_FALSE(s.engine.drawdown_halt);  // 5 %
    session_step(s, 2, bars.at(2), {});
    EXPECT_TRUE(s.engine.drawdown_halt);  // exactly 10 % latches
    // The exit intent on bar 3 closes the one trade; the entry intent on bar 4 then yields only an
    // EntryRejected event with reason DrawdownHalt.
    session_step(s, 3, bars.at(3), exit);
    const auto events = session_step(s, 4, bars.at(4), enter);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, KernelEventKind::EntryRejected);
    EXPECT_EQ(events[0].reject_reason(), RejectReason::DrawdownHalt);
    EXPECT_EQ(s.recorder.trades().size(), 1u);
    // A refused step still records its bar, giving five timestamps, and last_bar points at bar 4.
    EXPECT_EQ(s.recorder.timestamps().size(), 5u);
    EXPECT_EQ(s.last_bar->idx, 4u);
    // The drawdown curve holds the figure the step marked.
    EXPECT_DOUBLE_EQ(session_finish(std::move(s)).drawdown_curve[2], 10.0);
}

TEST(KernelSessionStep, ReturnAfterZeroEquityIsZero) {
    // Zero capital: bar 0 marks equity 0, then cash is set directly so that bar 1 marks 50.
    RunConfig cfg = config(0.0, 0.0);
    KernelSessionState s = session_of(cfg, FeeZero{}, PriceBasis::Close, "X", 1, nullptr);
    const Bars bars = flat_bars({1.0, 2.0});
    session_step(s, 0, bars.at(0), {});
    s.engine.cash = 50.0;
    session_step(s, 1, bars.at(1), {});
    EXPECT_EQ(s.recorder.equity_curve()[1], 50.0);
    // Bar 1's return would divide by the previous equity of 0; the finish records 0 there instead.
    const EngineResult r = session_finish(std::move(s));
    EXPECT_EQ(r.returns[0], 0.0);
    EXPECT_EQ(r.returns[1], 0.0);  // previous equity exactly 0
}

TEST(KernelSessionStep, OrderViewsFollowFillsAndRejections) {
    KernelSessionState s =
        session_of(config(100000.0, 0.0), FeeZero{}, PriceBasis::Close, "XYZ", 1, nullptr);
    // Three buy orders go straight into the engine before any step: a 10-unit market order, a
    // post-only limit at 101 above the price of 100, and a limit at 50 below it.
    OrderRecord market;
    market.side = OrderSide::Buy;
    market.quantity = QuantitySpec::units(10.0);
    market.kind = MarketOrder{};
    market.submitted_idx = 0;
    market.client_id = "m1";
    // submit_order_record returns the id that the finished order views report back.
    const uint64_t market_id = submit_order_record(s.engine, market);
    OrderRecord post;
    post.side = OrderSide::Buy;
    post.quantity = QuantitySpec::units(1.0);
    post.kind = LimitOrder{101.0};
    post.post_only = true;
    post.submitted_idx = 0;
    post.client_id = "p1";
    const uint64_t post_id = submit_order_record(s.engine, post);
    OrderRecord resting;
    resting.side = OrderSide::Buy;
    resting.quantity = QuantitySpec::units(1.0);
    resting.kind = LimitOrder{50.0};
    resting.submitted_idx = 0;
    resting.client_id = "r1";
    const uint64_t resting_id = submit_order_record(s.engine, resting);

    const Bars bars = flat_bars({100.0, 100.0});
    session_step(s, 0, bars.at(0), {});  // the market order fills at the close
    session_step(s, 1, bars.at(1), {});  // the post-only limit is marketable on the open: rejected
    const EngineResult r = session_finish(std::move(s));

    // Order views come back in submission order, each with a status text.
    ASSERT_EQ(r.orders.size(), 3u);
    const OrderView& m = r.orders[0];
    EXPECT_EQ(m.id, market_id);
    EXPECT_EQ(m.status, "filled");
    EXPECT_EQ(m.filled_qty, 10.0);
    EXPECT_EQ(m.avg_fill_price, 100.0);
    EXPECT_EQ(m.fill_slices, 1u);
    EXPECT_EQ(m.last_fill_idx, 0u);
    EXPECT_EQ(m.symbol, "XYZ");
    const OrderView& p = r.orders[1];
    EXPECT_EQ(p.id, post_id);
    EXPECT_EQ(p.status, "rejected");
    EXPECT_EQ(p.reject_reason, "post_only");
    EXPECT_EQ(p.filled_qty, 0.0);
    // A rejected order with nothing filled has no average fill price.
    EXPECT_FALSE(p.avg_fill_price);
    const OrderView& w = r.orders[2];
    EXPECT_EQ(w.id, resting_id);
    EXPECT_EQ(w.status, "accepted");
    EXPECT_FALSE(w.reject_reason);
    // The limit at 50 is never reached by flat bars at 100, so it stays accepted with no fill
    // slices.
    EXPECT_EQ(w.fill_slices, 0u);
    // The market order's position is closed at the end.
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
}

TEST(KernelSessionStep, FinishWithoutStepsLeavesPositionsOut) {
    KernelSessionState s =
        session_of(config(1000.0, 0.0), FeeZero{}, PriceBasis::Close, "X", 1, nullptr);
    // The position is opened directly on the engine, without session_step.
    const OpenOutcome o = open_position(s.engine, 0, 0, 1, QuantitySpec::units(1.0), 0.0, 10.0, 0.0, std::nullopt,
                                        std::nullopt);
    ASSERT_TRUE(o.opened());
    // With no step taken, the finish records neither a trade for the open position nor any equity
    // point.
    const EngineResult r = session_finish(std::move(s));
    EXPECT_TRUE(r.trades.empty());
    EXPECT_TRUE(r.equity_curve.empty());
}

// ---------------------------------------------------------------------------------------------
// ATR series.

TEST(EngineDriver, AtrStopsReadTheFirstNBarsOfLongerHighLow) {
    // Ranges of 2 per bar: ATR(2) = 2 from bar 1 on; a 1 x ATR stop sits 2 below the entry.
    Bars bars;
    bars.add(100.0, 101.0, 99.0, 100.0);
    bars.add(100.0, 101.0, 99.0, 100.0);
    bars.add(100.0, 101.0, 99.0, 100.0);
    bars.add(99.0, 99.5, 97.0, 98.0);  // low 97 < stop 98
    bars.add(98.0, 99.0, 97.0, 98.0);
    // high and low get two extra values past close's length that would change ATR if read; the
    // stop landing at 98 shows only the first five bars are used.
    bars.high.insert(bars.high.end(), {500.0, 500.0});
    bars.low.insert(bars.low.end(), {1.0, 1.0});
    RunConfig cfg = config(1000.0, 0.0);
    cfg.stop_rule = StopRule::Atr{1.0, 2};
    // The entry at bar 2's close of 100 puts the stop at 100 - 1 x 2 = 98; bar 3's low of 97
    // crosses it, and the fill is at the stop price.
    const EngineResult r = run(cfg, bars, signals(5, {2}, {}));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::StopLoss);
    EXPECT_EQ(r.trades[0].exit_idx, 3u);
    EXPECT_DOUBLE_EQ(r.trades[0].exit_price, 98.0);
}

TEST(EngineDriver, AtrPeriodZeroGivesNoAtrLevels) {
    Bars bars;
    bars.add(100.0, 101.0, 99.0, 100.0);
    bars.add(100.0, 101.0, 99.0, 100.0);
    bars.add(99.0, 99.5, 90.0, 98.0);
    RunConfig cfg = config(1000.0, 0.0);
    cfg.stop_rule = StopRule::Atr{1.0, 0};  // the kernel refuses period 0: the series is zeros
    // With no ATR level, bar 2's low of 90 triggers nothing and the position runs to the end of
    // the data.
    const EngineResult r = run(cfg, bars, signals(3, {0}, {}));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
}

// ---------------------------------------------------------------------------------------------
// The driver's loop equals stepping a kernel session bar by bar.

// A step the kernel calls mark-only emits nothing and changes nothing but the marks; checked on
// a copy of the state before the step runs. So does a step it calls mark-only on its bar only
// (levels the bar does not reach), and `mark_only_step` does exactly what that step does.
struct MarkOnlyCounts {
    size_t any_bar = 0;    // mark-only whatever the bar
    size_t this_bar = 0;   // mark-only on its bar, with levels the bar does not reach
};

// Classifies the step both ways before it runs. If it is mark-only on its bar, the helper runs
// process_bar and mark_only_step on two copies and requires no events, equal ledgers, no
// difference beyond marks, and equal ATR and tick_step.
void expect_mark_only_step(const EngineState& state, uint64_t idx, const BarInput& bar, const StepIntents& intents,
                           bool tick, MarkOnlyCounts& counts) {
    const bool any_bar = step_is_mark_only(state, intents, tick);
    const bool this_bar = step_is_mark_only(state, intents, bar, tick);
    // A step that only marks whatever the bar must also only mark on this bar.
    EXPECT_TRUE(!any_bar || this_bar) << "step " << idx;
    if (!this_bar) return;
    // Each mark-only step counts once: under any_bar if the bar-free check found it, otherwise
    // under this_bar.
    ++(any_bar ? counts.any_bar : counts.this_bar);
    // Copies keep the caller's state untouched, so the real step still runs on it afterwards.
    EngineState stepped = state;
    EXPECT_TRUE(process_bar(stepped, idx, bar, intents, tick).empty()) << "step " << idx;
    EngineState marked = state;
    mark_only_step(marked, bar, intents, tick);
    EXPECT_EQ(marked.ledger, stepped.ledger) << "step " << idx;
    EXPECT_EQ(test_support::changed_beyond_marks(marked, stepped), "") << "step " << idx;
    EXPECT_TRUE(same_bits(marked.current_atr, stepped.current_atr)) << "step " << idx;  // NaN in the warm-up
    EXPECT_EQ(marked.tick_step, stepped.tick_step) << "step " << idx;
    // The stricter check against the state before the step applies only to steps that are
    // mark-only on any bar; steps found only on this bar are checked as marked versus stepped.
    if (any_bar) {
        EXPECT_EQ(test_support::changed_beyond_marks(state, stepped), "") << "step " << idx;
    }
}

// The reference: clean, then one session_step per bar, then session_finish.
EngineResult run_by_session_steps(const EngineSettings& st, const Bars& bars, const SignalInput& sig,
                                  const InstrumentConfig* instrument, MarkOnlyCounts& mark_only_steps) {
    // Mirrors the driver by hand. The bar count is close's length, the signals are cleaned once up
    // front, and ATR is computed over the whole series when a period resolves.
    const size_t n = bars.close.size();
    const CleanedSignals clean = clean_signals(sig.entries, sig.exits, 1, false);
    InstrumentSetup setup;
    setup.symbol = sig.symbol;
    setup.direction = sig.direction;
    setup.config = instrument;
    KernelSessionState s = new_kernel_session(st, setup);
    std::vector<double> atr;
    if (auto period = resolve_atr_period(&st.config, instrument)) {
        auto a = atr_kernel(bars.high, bars.low, bars.close, *period);
        // A failing ATR kernel, such as one given period 0, becomes a series of zeros, matching
        // what AtrPeriodZeroGivesNoAtrLevels sees from the driver.
        atr = a.ok() ? a.value() : std::vector<double>(n, 0.0);
    }
    for (size_t i = 0; i < n; ++i) {
        StepIntents in;
        // size_mult is set only when position sizes are given; otherwise the intent keeps its
        // default.
        if (sig.position_sizes) in.size_mult = (*sig.position_sizes)[i];
        in.atr = atr.empty() ? 0.0 : atr[i];
        in.entry = clean.entries[i] != 0;
        in.exit = clean.exits[i] != 0;
        // The check runs on the state before the step; then the real step advances the session.
        expect_mark_only_step(s.engine, i, bars.at(i), in, false, mark_only_steps);
        session_step(s, i, bars.at(i), in);
    }
    return session_finish(std::move(s));
}

// A seeded random walk with real ranges and sparse random signals.
struct Scenario {
    Bars bars;
    SignalInput sig;
};
Scenario scenario(uint64_t seed, size_t n, double signal_probability = 0.05) {
    // The + 1 keeps the state non-zero even for seed 0.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // A xorshift step; the top 53 bits of the state, scaled, give a double in [0, 1).
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
    };
    Scenario sc;
    double price = 100.0;
    for (size_t i = 0; i < n; ++i) {
        // The open moves up to ±0.5 % from the last close and the close up to ±2 % from the open,
        // and high and low reach up to 1 % beyond both, so low <= open, close <= high on every
        // bar.
        const double open = price * (1.0 + (next() - 0.5) * 0.01);
        const double close = open * (1.0 + (next() - 0.5) * 0.04);
        const double high = std::fmax(open, close) * (1.0 + next() * 0.01);
        const double low = std::fmin(open, close) * (1.0 - next() * 0.01);
        sc.bars.add(open, high, low, close);
        price = close;
    }
    sc.sig.symbol = "RW";
    sc.sig.entries.assign(n, 0);
    sc.sig.exits.assign(n, 0);
    // Entries and exits are drawn independently, so a bar can carry both.
    for (size_t i = 0; i < n; ++i) {
        sc.sig.entries[i] = next() < signal_probability;
        sc.sig.exits[i] = next() < signal_probability;
    }
    return sc;
}

// Curve mismatches fail at once, compared by bit pattern so that even a last-bit difference
// counts. Trade fields use EXPECT, so every differing field is reported.
void expect_same_result(const EngineResult& a, const EngineResult& b, const std::string& name) {
    ASSERT_EQ(a.equity_curve.size(), b.equity_curve.size()) << name;
    ASSERT_EQ(a.drawdown_curve.size(), b.drawdown_curve.size()) << name;
    ASSERT_EQ(a.returns.size(), b.returns.size()) << name;
    for (size_t i = 0; i < a.equity_curve.size(); ++i) {
        ASSERT_TRUE(same_bits(a.equity_curve[i], b.equity_curve[i])) << name << " equity " << i;
        ASSERT_TRUE(same_bits(a.drawdown_curve[i], b.drawdown_curve[i])) << name << " drawdown " << i;
        ASSERT_TRUE(same_bits(a.returns[i], b.returns[i])) << name << " return " << i;
    }
    ASSERT_EQ(a.trades.size(), b.trades.size()) << name;
    for (size_t i = 0; i < a.trades.size(); ++i) {
        const TradeRecord& x = a.trades[i];
        const TradeRecord& y = b.trades[i];
        EXPECT_EQ(x.entry_idx, y.entry_idx) << name << " trade " << i;
        EXPECT_EQ(x.exit_idx, y.exit_idx) << name << " trade " << i;
        EXPECT_EQ(x.exit_reason, y.exit_reason) << name << " trade " << i;
        EXPECT_TRUE(same_bits(x.size, y.size)) << name << " trade " << i;
        EXPECT_TRUE(same_bits(x.entry_price, y.entry_price)) << name << " trade " << i;
        EXPECT_TRUE(same_bits(x.exit_price, y.exit_price)) << name << " trade " << i;
        EXPECT_TRUE(same_bits(x.pnl, y.pnl)) << name << " trade " << i;
        EXPECT_TRUE(same_bits(x.fees, y.fees)) << name << " trade " << i;
        EXPECT_EQ(x.mae_price, y.mae_price) << name << " trade " << i;
        EXPECT_EQ(x.mfe_price, y.mfe_price) << name << " trade " << i;
    }
    test_support::expect_same_metrics(a.metrics, b.metrics, name);
}

struct DriverCase {
    const char* name;
    // Adjusts the default config, the instrument config and the scenario's signals for this case.
    void (*setup)(RunConfig&, InstrumentConfig&, SignalInput&);
    bool levels;  // positions carry stops or targets: the fast path tests them inline
};

// The cases exercise level exits, fill timings, shorts, slippage, the drawdown halt, sizing with
// lots, and the Indian fee schedule, alone and combined.
const DriverCase kDriverCases[] = {
    {"defaults", [](RunConfig&, InstrumentConfig&, SignalInput&) {}, false},
    {"fixed stop and target",
     [](RunConfig& c, InstrumentConfig&, SignalInput&) {
         c.stop_rule = StopRule::Fixed{0.02};
         c.target_rule = TargetRule::Fixed{0.03};
     },
     true},
    {"trailing stop", [](RunConfig& c, InstrumentConfig&, SignalInput&) { c.stop_rule = StopRule::Trailing{0.03}; }, true},
    {"short trailing stop with a target",
     [](RunConfig& c, InstrumentConfig&, SignalInput& s) {
         c.stop_rule = StopRule::Trailing{0.02};
         c.target_rule = TargetRule::Fixed{0.05};
         s.direction = -1;
     },
     true},
    {"atr stop, risk/reward target, adaptive bar path",
     [](RunConfig& c, InstrumentConfig&, SignalInput&) {
         c.stop_rule = StopRule::Atr{1.5, 14};
         c.target_rule = TargetRule::RiskReward{2.0};
         c.bar_path_adaptive = true;
     },
     true},
    {"next bar open", [](RunConfig& c, InstrumentConfig&, SignalInput&) { c.fill_timing = FillTiming::next_bar_open; }, false},
    {"open look-ahead",
     [](RunConfig& c, InstrumentConfig&, SignalInput&) { c.fill_timing = FillTiming::same_bar_open_lookahead; }, false},
    {"short with slippage",
     [](RunConfig& c, InstrumentConfig&, SignalInput& s) {
         s.direction = -1;
         c.slippage = 0.001;
     },
     false},
    {"drawdown halt", [](RunConfig& c, InstrumentConfig&, SignalInput&) { c.max_drawdown_pct = 3.0; }, false},
    {"position sizes and lots",
     [](RunConfig&, InstrumentConfig& i, SignalInput& s) {
         i.lot_size = 7.0;
         // Sized from entries, so it matches the scenario's bar count.
         s.position_sizes = std::vector<double>(s.entries.size(), 0.4);
     },
     false},
    {"indian schedule, allotted capital",
     [](RunConfig& c, InstrumentConfig& i, SignalInput&) {
         c.fee_segment = "NSE";
         i.alloted_capital = 30000.0;
     },
     false},
    {"next bar open with stops, a short and a halt",
     [](RunConfig& c, InstrumentConfig&, SignalInput& s) {
         c.fill_timing = FillTiming::next_bar_open;
         c.stop_rule = StopRule::Fixed{0.03};
         c.max_drawdown_pct = 4.0;
         s.direction = -1;
     },
     true},
    {"target only, halt while a position is open",
     [](RunConfig& c, InstrumentConfig&, SignalInput&) {
         c.target_rule = TargetRule::Fixed{0.5};
         c.max_drawdown_pct = 2.0;
     },
     true},
};

// Runs one case both ways and compares them; returns the reference's mark-only counts.
MarkOnlyCounts expect_driver_equals_stepping(const DriverCase& c, Scenario sc, const std::string& name) {
    // The scenario is taken by value because setup may change its signals.
    RunConfig cfg;
    InstrumentConfig inst;
    c.setup(cfg, inst, sc.sig);
    // Both paths share one settings object, so any difference comes from the bar loop, not from
    // setup.
    const EngineSettings st = runner_engine_settings(cfg);
    auto driven = run_single_engine(st, sc.bars.view(), sc.sig, &inst);
    EXPECT_TRUE(driven.ok());
    MarkOnlyCounts counts;
    const EngineResult stepped = run_by_session_steps(st, sc.bars, sc.sig, &inst, counts);
    // A run without trades would make the comparison say little.
    EXPECT_FALSE(stepped.trades.empty()) << name;
    if (driven.ok()) expect_same_result(driven.value(), stepped, name);
    return counts;
}

TEST(EngineDriver, EqualsSteppingAKernelSession) {
    for (const DriverCase& c : kDriverCases) {
        // Each of the 13 cases runs on three seeded 600-bar walks.
        for (uint64_t seed : {1u, 2u, 3u}) {
            const std::string name = std::string(c.name) + " seed " + std::to_string(seed);
            const MarkOnlyCounts counts = expect_driver_equals_stepping(c, scenario(seed, 600), name);
            // Both ways of a bar are exercised: full steps and mark-only runs; with levels, bars
            // that only mark because they reach none.
            EXPECT_GT(counts.any_bar + counts.this_bar, 0u) << name;
            // Fewer than 600 mark-only steps shows that some bars took the full step.
            EXPECT_LT(counts.any_bar + counts.this_bar, 600u) << name;
            if (c.levels) {
                EXPECT_GT(counts.this_bar, 0u) << name;
            }
        }
    }
}

// Long runs (the tail ratio's histogram, the first pass fused into the loop, whole blocks of
// curves), mostly flat: long stretches of exact zero returns, which the tail ratio's quantiles
// read without selecting.
TEST(EngineDriver, EqualsSteppingOnLongMostlyFlatRuns) {
    for (const DriverCase& c : kDriverCases) {
        // Only the defaults and the cases with levels run long.
        if (std::string(c.name) != "defaults" && !c.levels) continue;
        const std::string name = std::string(c.name) + " long";
        // 20,000 bars at a 0.002 signal rate keep positions rare, so most returns are exactly
        // zero.
        expect_driver_equals_stepping(c, scenario(11, 20'000, 0.002), name);
    }
}

// Sessions that submit orders, schedules and close requests between steps, on bars and prints,
// in cash and margin accounts: every step the kernel calls mark-only only marks, and many are.
TEST(EngineDriver, MarkOnlyStepsOnlyMarkInRandomSessions) {
    // Seeds vary the setup: seed % 3 == 1 uses a 3x margin account, seed % 3 == 2 a 2 % trailing
    // stop, seed % 4 == 0 next-bar-open fills, and even seeds a hedging ledger.
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        Scenario sc = scenario(seed, 400);
        RunConfig cfg = config(100000.0, 0.001);
        if (seed % 3 == 2) cfg.stop_rule = StopRule::Trailing{0.02};
        if (seed % 4 == 0) cfg.fill_timing = FillTiming::next_bar_open;
        EngineSettings settings = runner_engine_settings(cfg);
        settings.slippage = SlippageModel::none();
        InstrumentSetup setup;
        setup.symbol = "RW";
        // The engine state is driven directly with process_bar here, not through a kernel session.
        EngineState s = init_engine_state(settings, setup);
        if (seed % 3 == 1) s.account = AccountKind::margin(3.0);
        s.ledger.hedging = seed % 2 == 0;
        // A generator separate from the scenario's, so the actions drawn never shift the bars.
        uint64_t x = seed * 7919 + 3;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return static_cast<double>(x >> 11) / 9007199254740992.0;
        };
        MarkOnlyCounts mark_only_steps;
        for (size_t i = 0; i < sc.bars.close.size(); ++i) {
            const BarInput b = sc.bars.at(i);
            // One draw picks at most one action per bar: 3 % a 5-unit limit 2 % away from the
            // close, 2 % cancel all, 1 % a close request for the first position if there is one,
            // 0.5 % a TWAP.
            const double r = next();
            if (r < 0.03) {
                OrderRequest lim;
                lim.side = next() < 0.5 ? "buy" : "sell";
                lim.kind = "limit";
                lim.units = 5.0;
                lim.limit_price = b.close * (lim.side == "buy" ? 0.98 : 1.02);
                lim.tif = next() < 0.5 ? "day" : "gtc";
                lim.submitted_idx = i;
                lim.submitted_ts = b.ts;
                ASSERT_TRUE(parse_order_request(s, lim).ok());
            } else if (r < 0.05) {
                cancel_all_open_orders(s, i);
            } else if (r < 0.06 && !s.ledger.positions.empty()) {
                request_close(s, s.ledger.positions.front().position_id);
            } else if (r < 0.065) {
                ASSERT_TRUE(submit_twap(s, 3.0, "buy", 3, 2 * kDay, i, b.ts, "tw", false).ok());
            }
            StepIntents in;
            in.entry = sc.sig.entries[i] != 0;
            in.exit = sc.sig.exits[i] != 0;
            in.atr = 1.0;
            // About 15 % of steps feed a single trade print at the close instead of the full bar,
            // with tick set.
            const bool tick = next() < 0.15;
            const BarInput step_bar = tick ? trade_print_bar(b.ts, b.close, 10.0) : b;
            expect_mark_only_step(s, i, step_bar, in, tick, mark_only_steps);
            process_bar(s, i, step_bar, in, tick);
        }
        // Each seed must reach more than 50 any-bar mark-only steps; trailing-stop seeds must also
        // find more than 10 that only mark on their own bar.
        EXPECT_GT(mark_only_steps.any_bar, 50u) << "seed " << seed;
        if (seed % 3 == 2) {
            EXPECT_GT(mark_only_steps.this_bar, 10u) << "seed " << seed;
        }
    }
}

}  // namespace
