// Python face of the array runners and their shared inputs: run_single_backtest, resolve_atr_period,
// run_spread_backtest, run_tick_backtest, the bar arrays, the signal set and the `instruments` and
// `strategies` elements.
#include "python/strategy_bindings.hpp"

#include <utility>

#include "portfolio/result.hpp"
#include "python/frame.hpp"
#include "strategies/spreads.hpp"
#include "strategies/tick.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Shared inputs

tw::BarArrays view_bars(const BarInputs& b) {
    tw::BarArrays bars;
    bars.timestamps = array_view_i64(b.timestamps);
    bars.open = array_view_f64(b.open);
    bars.high = array_view_f64(b.high);
    bars.low = array_view_f64(b.low);
    bars.close = array_view_f64(b.close);
    bars.volume = array_view_f64(b.volume);
    return bars;
}

tw::SignalInput signal_input(SingleRunInputs& in) {
    tw::SignalInput s;
    s.direction = value_or_raise(tw::check_direction(in.direction));
    s.symbol = in.symbol;
    s.entries = array_to_vec_bool(std::move(in.entries));
    s.exits = array_to_vec_bool(std::move(in.exits));
    if (in.position_sizes) s.position_sizes = array_to_vec_f64(std::move(*in.position_sizes));
    s.weight = in.weight;
    return s;
}

tw::RunConfig run_config_of(const Instance<tw::BacktestConfig>& config) {
    return config ? tw::to_run_config(*config) : tw::RunConfig{};
}

std::vector<StrategyTuple> extract_strategies(PyObject* o) {
    return convert_arg<std::vector<StrategyTuple>>(o, "strategies");
}

namespace {
// The instrument converter checks the flags itself, with the views' suffix.
tw::BoolVec copy_flags(ArrayArg&& a) {
    if (!a.contiguous()) raise_engine_failure("contiguous: NotContiguous");
    return array_to_vec_bool(std::move(a));
}
}  // namespace

tw::InstrumentInput extract_instrument_inputs(InstrumentTuple& element) {
    tw::InstrumentInput in;
    in.bars.timestamps = array_view_i64(std::get<0>(element));
    in.bars.open = array_view_f64(std::get<1>(element));
    in.bars.high = array_view_f64(std::get<2>(element));
    in.bars.low = array_view_f64(std::get<3>(element));
    in.bars.close = array_view_f64(std::get<4>(element));
    in.bars.volume = array_view_f64(std::get<5>(element));
    in.signals.symbol = std::get<10>(element);
    in.signals.entries = copy_flags(std::move(std::get<6>(element)));
    in.signals.exits = copy_flags(std::move(std::get<7>(element)));
    in.signals.direction = value_or_raise(tw::check_direction(std::get<8>(element)));
    in.signals.weight = std::get<9>(element);
    return in;
}

tw::SignalInput convert_multi_strategy(StrategyTuple&& element) {
    tw::SignalInput s;
    s.entries = array_to_vec_bool(std::move(std::get<0>(element)));
    s.exits = array_to_vec_bool(std::move(std::get<1>(element)));
    s.direction = value_or_raise(tw::check_direction(std::get<2>(element)));
    s.weight = std::get<3>(element);
    s.symbol = std::move(std::get<4>(element));
    return s;
}

// ---------------------------------------------------------------------------------------------
// run_single_backtest and resolve_atr_period

namespace {

struct RunSingleArgs : BarInputs, SingleRunInputs {};
const ArgTable<RunSingleArgs> kRunSingleBacktest{"run_single_backtest", bar_params<RunSingleArgs>(),
                                                 single_run_params<RunSingleArgs>()};

constexpr const char* kRunSingleBacktestDoc =
    "Run single instrument backtest.\n"
    "\n"
    "Note: the array-based runners (precomputed boolean entry/exit signals)\n"
    "are the legacy strategy path. For new strategies prefer the class-based\n"
    "strategy contract (`tarnwick.Strategy` + `run_strategy_backtest`), which\n"
    "shares the same execution core and result types. Array runners remain\n"
    "supported and will only be deprecated in a future major release.";

// Every argument is converted, in parameter order, before any work; the engine reads the
// instrument settings through the borrow held for the call.
tw::Result<tw::EngineResult> run_single_backtest(RunSingleArgs& a) {
    const tw::BarArrays bars = view_bars(a);
    const tw::SignalInput signals = signal_input(a);
    const tw::EngineSettings settings = tw::runner_engine_settings(run_config_of(a.config));
    return tw::run_single_engine(settings, bars, signals, a.instrument_config.get());
}

struct ResolveAtrPeriodArgs {
    Instance<tw::BacktestConfig> config;
    Instance<tw::InstrumentConfig> instrument_config;
};
const ArgTable<ResolveAtrPeriodArgs> kResolveAtrPeriod{"resolve_atr_period",
                                                       opt(&ResolveAtrPeriodArgs::config, "config"),
                                                       opt(&ResolveAtrPeriodArgs::instrument_config, "instrument_config")};

constexpr const char* kResolveAtrPeriodDoc =
    "Resolve the ATR period a backtest would use for stop/target computation.\n"
    "\n"
    "Mirrors the batch engine's resolution: per-instrument stop/target override\n"
    "the global config; the stop's period wins over the target's; `None` when\n"
    "neither is ATR-based. The Python strategy runner uses this to precompute\n"
    "the same ATR series the array path would.";

// Without a configuration there are no run rules, only the instrument's overrides.
std::optional<uint64_t> resolve_atr_period(ResolveAtrPeriodArgs& a) {
    std::optional<tw::RunConfig> run;
    if (a.config) run = tw::to_run_config(*a.config);
    return tw::resolve_atr_period(run ? &*run : nullptr, a.instrument_config.get());
}

// ---------------------------------------------------------------------------------------------
// run_spread_backtest

struct RunSpreadArgs {
    I64Array timestamps;
    F64Array underlying_close;
    std::vector<F64Array> legs_premiums;
    std::vector<LegTuple> leg_configs;
    BoolArray entries;
    BoolArray exits;
    Instance<tw::BacktestConfig> config;
    std::string spread_type = "custom";
    std::optional<double> max_loss;
    std::optional<double> target_profit;
    std::optional<std::vector<int64_t>> leg_expiry_timestamps;
    std::optional<std::vector<F64Array>> legs_open_premiums;
};
const ArgTable<RunSpreadArgs> kRunSpreadBacktest{
    "run_spread_backtest",
    req(&RunSpreadArgs::timestamps, "timestamps"),
    req(&RunSpreadArgs::underlying_close, "underlying_close"),
    req(&RunSpreadArgs::legs_premiums, "legs_premiums"),
    req(&RunSpreadArgs::leg_configs, "leg_configs"),
    req(&RunSpreadArgs::entries, "entries"),
    req(&RunSpreadArgs::exits, "exits"),
    opt(&RunSpreadArgs::config, "config"),
    opt(&RunSpreadArgs::spread_type, "spread_type"),
    opt(&RunSpreadArgs::max_loss, "max_loss"),
    opt(&RunSpreadArgs::target_profit, "target_profit"),
    opt(&RunSpreadArgs::leg_expiry_timestamps, "leg_expiry_timestamps"),
    opt(&RunSpreadArgs::legs_open_premiums, "legs_open_premiums"),
};

// The series of a sequence argument, read in place.
tw::LegSeries read_series_in_place(const std::vector<F64Array>& arrays) {
    tw::LegSeries out;
    out.reserve(arrays.size());
    for (const F64Array& a : arrays) {
        const tw::ArrayView<double> v = array_view_as_copy_f64(a);
        out.emplace_back(v.data, v.size);
    }
    return out;
}

// The lock is held for the whole call, so nothing can change the arrays: they are read in place
// instead of copied, each checked where the documented order copies it, with the check that
// needs it right after.
tw::Result<tw::EngineResult> run_spread_backtest(RunSpreadArgs& a) {
    tw::SpreadRunInputs in;
    const tw::ArrayView<int64_t> timestamps = array_view_as_copy_i64(a.timestamps);
    in.timestamps = {timestamps.data, timestamps.size};
    require_contiguous_for_copy(a.underlying_close);  // never read
    in.legs_premiums = read_series_in_place(a.legs_premiums);
    if (a.legs_open_premiums) in.legs_open_premiums = read_series_in_place(*a.legs_open_premiums);
    ok_or_raise(tw::check_open_premiums_mirror(in.legs_premiums, in.legs_open_premiums));
    const tw::ArrayView<uint8_t> entries = array_view_as_copy_bool(a.entries);
    const tw::ArrayView<uint8_t> exits = array_view_as_copy_bool(a.exits);
    in.entries = {entries.data, entries.size};
    in.exits = {exits.data, exits.size};
    in.leg_configs.reserve(a.leg_configs.size());
    for (auto& [option_type, strike, multiplier, quantity] : a.leg_configs)
        in.leg_configs.push_back(tw::LegSpec{std::move(option_type), strike, multiplier, quantity});
    in.config = run_config_of(a.config);
    in.spread_type = std::move(a.spread_type);
    in.max_loss = a.max_loss;
    in.target_profit = a.target_profit;
    in.leg_expiry_timestamps = std::move(a.leg_expiry_timestamps);
    return tw::run_spread_backtest(in);
}

// ---------------------------------------------------------------------------------------------
// run_tick_backtest

// The settings of tw::TickArgs, with their defaults, after the nine arrays.
struct RunTickArgs : tw::TickArgs {
    I64Array timestamps;
    F64Array ltp;
    F64Array bid;
    F64Array ask;
    F64Array buy_qty_delta;
    F64Array sell_qty_delta;
    F64Array oi;
    BoolArray entries;
    BoolArray exits;
};
const ArgTable<RunTickArgs> kRunTickBacktest{
    "run_tick_backtest",
    req(&RunTickArgs::timestamps, "timestamps"),
    req(&RunTickArgs::ltp, "ltp"),
    req(&RunTickArgs::bid, "bid"),
    req(&RunTickArgs::ask, "ask"),
    req(&RunTickArgs::buy_qty_delta, "buy_qty_delta"),
    req(&RunTickArgs::sell_qty_delta, "sell_qty_delta"),
    req(&RunTickArgs::oi, "oi"),
    req(&RunTickArgs::entries, "entries"),
    req(&RunTickArgs::exits, "exits"),
    opt(&RunTickArgs::symbol, "symbol"),
    opt(&RunTickArgs::initial_capital, "initial_capital"),
    opt(&RunTickArgs::fees, "fees"),
    opt(&RunTickArgs::slippage, "slippage"),
    opt(&RunTickArgs::stop_loss_pct, "stop_loss_pct"),
    opt(&RunTickArgs::take_profit_pct, "take_profit_pct"),
    opt(&RunTickArgs::max_hold_seconds, "max_hold_seconds"),
    opt(&RunTickArgs::entry_cooldown_ticks, "entry_cooldown_ticks"),
    opt(&RunTickArgs::max_trades, "max_trades").shown_as("..."),  // the default sets no limit
    opt(&RunTickArgs::lot_size, "lot_size"),
    opt(&RunTickArgs::quantity, "quantity"),
    opt(&RunTickArgs::fee_segment, "fee_segment"),
};

constexpr const char* kRunTickBacktestDoc =
    "Run tick-level backtest on a single instrument.\n"
    "\n"
    "All arrays must be the same length N (one element per tick).\n"
    "`buy_qty_delta` and `sell_qty_delta` must already be per-tick deltas \u2014\n"
    "pass the difference from the previous tick, not the feed's cumulative totals.\n"
    "`entries` / `exits` are caller-computed boolean signal arrays.\n"
    "\n"
    "Returns a `PyBacktestResult` with the same fields as `run_single_backtest`.";

// The lock is held for the whole call, so nothing can change the arrays: they are read in place
// (ten million ticks need no copies), each checked where its copy would have been made. The flow
// and open-interest arrays are never read.
tw::Result<tw::EngineResult> run_tick_backtest(RunTickArgs& a) {
    ok_or_raise(tw::check_tick_quantity(a.quantity));
    tw::TickArrays ticks;
    ticks.timestamps = array_view_as_copy_i64(a.timestamps);
    ticks.ltp = array_view_as_copy_f64(a.ltp);
    ticks.bid = array_view_as_copy_f64(a.bid);
    ticks.ask = array_view_as_copy_f64(a.ask);
    require_contiguous_for_copy(a.buy_qty_delta);
    require_contiguous_for_copy(a.sell_qty_delta);
    require_contiguous_for_copy(a.oi);
    ticks.entries = array_view_as_copy_bool(a.entries);
    ticks.exits = array_view_as_copy_bool(a.exits);
    return tw::run_tick_core(ticks, a);
}

const bool registered = register_function(function<&run_single_backtest, kRunSingleBacktest>(kRunSingleBacktestDoc)) &&
                        register_function(function<&resolve_atr_period, kResolveAtrPeriod>(kResolveAtrPeriodDoc)) &&
                        register_function(function<&run_spread_backtest, kRunSpreadBacktest>(
                            "Run spread backtest (multi-leg options).")) &&
                        register_function(function<&run_tick_backtest, kRunTickBacktest>(kRunTickBacktestDoc));

}  // namespace

}  // namespace twpy
