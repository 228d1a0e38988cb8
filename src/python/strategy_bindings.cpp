// Python face of the array runners and their shared inputs: run_single_backtest, resolve_atr_period,
// run_spread_backtest, run_tick_backtest, the collective runners run_basket_backtest,
// run_portfolio_backtest and run_multi_backtest, the options and pairs runners, the bar arrays, the
// signal set and the `instruments` and `strategies` elements.
#include "python/strategy_bindings.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portfolio/result.hpp"
#include "python/frame/module.hpp"
#include "python/numpy_bridge.hpp"
#include "python/result_bindings.hpp"
#include "signals/synchronizer.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi.hpp"
#include "strategies/options.hpp"
#include "strategies/pairs.hpp"
#include "strategies/portfolio.hpp"
#include "strategies/spreads.hpp"
#include "strategies/tick.hpp"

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

tw::OhlcvColumns read_bars_as_copy(const BarInputs& b) {
    tw::OhlcvColumns columns;
    columns.timestamps = view_checked_as_copy_i64(b.timestamps);
    columns.open = view_checked_as_copy_f64(b.open);
    columns.high = view_checked_as_copy_f64(b.high);
    columns.low = view_checked_as_copy_f64(b.low);
    columns.close = view_checked_as_copy_f64(b.close);
    columns.volume = view_checked_as_copy_f64(b.volume);
    return columns;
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
// The instrument converter checks the flags itself, with the views' suffix. The runners only read
// the flags, so they are read in place: a copy would show nothing more and cost a pass over them.
tw::ArrayView<uint8_t> view_flags(const ArrayArg& a) {
    if (!a.contiguous()) raise_engine_failure("contiguous: NotContiguous");
    return view_checked_as_copy_bool(a);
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
    in.symbol = std::get<10>(element);
    in.entries = view_flags(std::get<6>(element));
    in.exits = view_flags(std::get<7>(element));
    in.direction = value_or_raise(tw::check_direction(std::get<8>(element)));
    in.weight = std::get<9>(element);
    return in;
}

std::vector<tw::LegSpec> leg_specs(std::vector<LegTuple>&& legs) {
    std::vector<tw::LegSpec> out;
    out.reserve(legs.size());
    for (auto& [option_type, strike, multiplier, quantity] : legs)
        out.push_back(tw::LegSpec{std::move(option_type), strike, multiplier, quantity});
    return out;
}

tw::StrategyInput convert_multi_strategy(StrategyTuple& element) {
    tw::StrategyInput s;
    s.entries = view_checked_as_copy_bool(std::get<0>(element));
    s.exits = view_checked_as_copy_bool(std::get<1>(element));
    s.direction = value_or_raise(tw::check_direction(std::get<2>(element)));
    s.weight = std::get<3>(element);
    s.name = std::move(std::get<4>(element));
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
        const tw::ArrayView<double> v = view_checked_as_copy_f64(a);
        out.emplace_back(v.data, v.size);
    }
    return out;
}

// The lock is held for the whole call, so nothing can change the arrays: they are read in place
// instead of copied, each checked where the documented order copies it, with the check that
// needs it right after.
tw::Result<tw::EngineResult> run_spread_backtest(RunSpreadArgs& a) {
    tw::SpreadRunInputs in;
    const tw::ArrayView<int64_t> timestamps = view_checked_as_copy_i64(a.timestamps);
    in.timestamps = {timestamps.data, timestamps.size};
    require_contiguous_for_copy(a.underlying_close);  // never read
    in.legs_premiums = read_series_in_place(a.legs_premiums);
    if (a.legs_open_premiums) in.legs_open_premiums = read_series_in_place(*a.legs_open_premiums);
    ok_or_raise(tw::check_open_premiums_mirror(in.legs_premiums, in.legs_open_premiums));
    const tw::ArrayView<uint8_t> entries = view_checked_as_copy_bool(a.entries);
    const tw::ArrayView<uint8_t> exits = view_checked_as_copy_bool(a.exits);
    in.entries = {entries.data, entries.size};
    in.exits = {exits.data, exits.size};
    in.leg_configs = leg_specs(std::move(a.leg_configs));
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
    ticks.timestamps = view_checked_as_copy_i64(a.timestamps);
    ticks.ltp = view_checked_as_copy_f64(a.ltp);
    ticks.bid = view_checked_as_copy_f64(a.bid);
    ticks.ask = view_checked_as_copy_f64(a.ask);
    require_contiguous_for_copy(a.buy_qty_delta);
    require_contiguous_for_copy(a.sell_qty_delta);
    require_contiguous_for_copy(a.oi);
    ticks.entries = view_checked_as_copy_bool(a.entries);
    ticks.exits = view_checked_as_copy_bool(a.exits);
    return tw::run_tick_core(ticks, a);
}

const bool registered = register_function(function<&run_single_backtest, kRunSingleBacktest>(kRunSingleBacktestDoc)) &&
                        register_function(function<&resolve_atr_period, kResolveAtrPeriod>(kResolveAtrPeriodDoc)) &&
                        register_function(function<&run_spread_backtest, kRunSpreadBacktest>(
                            "Run spread backtest (multi-leg options).")) &&
                        register_function(function<&run_tick_backtest, kRunTickBacktest>(kRunTickBacktestDoc));

}  // namespace

// ---------------------------------------------------------------------------------------------
// run_basket_backtest, run_portfolio_backtest and run_multi_backtest

namespace {

using InstrumentConfigs = std::optional<std::map<std::string, tw::InstrumentConfig>>;

// Every `instruments` element in order (contiguity, direction); the arrays stay borrowed in the
// argument struct until the call ends.
std::vector<tw::InstrumentInput> instrument_inputs(std::vector<InstrumentTuple>& elements) {
    std::vector<tw::InstrumentInput> inputs;
    inputs.reserve(elements.size());
    for (InstrumentTuple& e : elements) inputs.push_back(extract_instrument_inputs(e));
    return inputs;
}

const tw::InstrumentConfigMap* configs_of(const InstrumentConfigs& configs) { return configs ? &*configs : nullptr; }

// What the basket and the portfolio runner take besides their mode text.
struct InstrumentsArgs {
    std::vector<InstrumentTuple> instruments;
    Instance<tw::BacktestConfig> config;
    InstrumentConfigs instrument_configs;
};

struct RunBasketArgs : InstrumentsArgs {
    std::string sync_mode = "all";
};
const ArgTable<RunBasketArgs> kRunBasketBacktest{
    "run_basket_backtest", req(&RunBasketArgs::instruments, "instruments"), opt(&RunBasketArgs::config, "config"),
    opt(&RunBasketArgs::sync_mode, "sync_mode"), opt(&RunBasketArgs::instrument_configs, "instrument_configs")};

tw::Result<tw::EngineResult> run_basket_backtest(RunBasketArgs& a) {
    const std::vector<tw::InstrumentInput> inputs = instrument_inputs(a.instruments);
    return tw::run_basket(inputs, run_config_of(a.config), *tw::parse_word(tw::kSyncModeWords, a.sync_mode),
                          configs_of(a.instrument_configs));
}

struct RunPortfolioArgs : InstrumentsArgs {
    std::string allocation = "equal_weight";
};
const ArgTable<RunPortfolioArgs> kRunPortfolioBacktest{
    "run_portfolio_backtest", req(&RunPortfolioArgs::instruments, "instruments"),
    opt(&RunPortfolioArgs::config, "config"), opt(&RunPortfolioArgs::allocation, "allocation"),
    opt(&RunPortfolioArgs::instrument_configs, "instrument_configs")};

constexpr const char* kRunPortfolioBacktestDoc =
    "Run a shared-capital portfolio backtest.\n"
    "\n"
    "Simulates every instrument against one cash pool, with `max_positions` and\n"
    "the drawdown kill-switch (set on `config`) gating each entry *before* it\n"
    "opens -- so the reported metrics describe the constrained run.\n"
    "\n"
    "This is not the same as running one backtest per symbol and summing the\n"
    "equity curves: there each symbol gets its own private capital, so N symbols\n"
    "deploy N times the account and no cross-symbol limit can be applied.\n"
    "\n"
    "`allocation`: \"equal_weight\" (default) divides the pool across the slots\n"
    "that could still open; \"full\" lets each entry take the whole remaining pool.";

PyObject* run_portfolio_backtest(RunPortfolioArgs& a) {
    std::vector<tw::InstrumentInput> inputs = instrument_inputs(a.instruments);
    return new_portfolio_result_object(value_or_raise(
        tw::run_portfolio(std::move(inputs), run_config_of(a.config), a.allocation, configs_of(a.instrument_configs))));
}

struct RunMultiArgs : BarInputs {
    std::vector<StrategyTuple> strategies;
    Instance<tw::BacktestConfig> config;
    std::string combine_mode = "any";
};
const ArgTable<RunMultiArgs> kRunMultiBacktest{"run_multi_backtest", bar_params<RunMultiArgs>(),
                                               req(&RunMultiArgs::strategies, "strategies"),
                                               opt(&RunMultiArgs::config, "config"),
                                               opt(&RunMultiArgs::combine_mode, "combine_mode")};

tw::Result<tw::EngineResult> run_multi_backtest(RunMultiArgs& a) {
    const tw::BarArrays bars = view_bars(a);
    const tw::CombineMode mode = *tw::parse_word(tw::kCombineModeWords, a.combine_mode);
    std::vector<tw::StrategyInput> strategies;
    strategies.reserve(a.strategies.size());
    for (StrategyTuple& s : a.strategies) strategies.push_back(convert_multi_strategy(s));
    return tw::run_multi(bars, strategies, run_config_of(a.config), mode);
}

const bool registered_collective =
    register_function(function<&run_basket_backtest, kRunBasketBacktest>("Run basket/collective backtest.")) &&
    register_function(function<&run_portfolio_backtest, kRunPortfolioBacktest>(kRunPortfolioBacktestDoc)) &&
    register_function(function<&run_multi_backtest, kRunMultiBacktest>("Run multi-strategy backtest."));

}  // namespace

// ---------------------------------------------------------------------------------------------
// run_options_backtest and run_pairs_backtest

namespace {

// The settings of tw::OptionsSettings, with their defaults, between the arrays.
struct RunOptionsArgs : BarInputs, tw::OptionsSettings {
    F64Array option_prices;
    BoolArray entries;
    BoolArray exits;
    Instance<tw::BacktestConfig> config;
    std::optional<F64Array> option_open_prices;
};
const ArgTable<RunOptionsArgs> kRunOptionsBacktest{
    "run_options_backtest",
    bar_params<RunOptionsArgs>(),
    req(&RunOptionsArgs::option_prices, "option_prices"),
    req(&RunOptionsArgs::entries, "entries"),
    req(&RunOptionsArgs::exits, "exits"),
    opt(&RunOptionsArgs::direction, "direction"),
    opt(&RunOptionsArgs::symbol, "symbol"),
    opt(&RunOptionsArgs::config, "config"),
    opt(&RunOptionsArgs::option_type, "option_type"),
    opt(&RunOptionsArgs::strike_selection, "strike_selection"),
    opt(&RunOptionsArgs::size_type, "size_type"),
    opt(&RunOptionsArgs::size_value, "size_value"),
    opt(&RunOptionsArgs::lot_size, "lot_size"),
    opt(&RunOptionsArgs::strike_interval, "strike_interval"),
    opt(&RunOptionsArgs::option_open_prices, "option_open_prices"),
};

// The underlying's arrays are viewed in place; the premiums and flags are read in place too (the
// lock is held for the call, so nothing changes them), each checked where its copy was documented.
tw::Result<tw::EngineResult> run_options_backtest(RunOptionsArgs& a) {
    tw::OptionsArrays arrays;
    arrays.underlying = view_bars(a);
    arrays.option_prices = view_checked_as_copy_f64(a.option_prices);
    if (a.option_open_prices) {
        arrays.option_open_prices = view_checked_as_copy_f64(*a.option_open_prices);
        ok_or_raise(tw::check_option_open_prices(arrays.option_prices.size, arrays.option_open_prices->size));
    }
    value_or_raise(tw::check_direction(a.direction));
    arrays.entries = view_checked_as_copy_bool(a.entries);
    arrays.exits = view_checked_as_copy_bool(a.exits);
    return tw::run_options_backtest(arrays, a, run_config_of(a.config));
}

// The settings of tw::PairsSettings, with their defaults, after the arrays.
struct RunPairsArgs : tw::PairsSettings {
    I64Array leg1_timestamps;
    F64Array leg1_open;
    F64Array leg1_high;
    F64Array leg1_low;
    F64Array leg1_close;
    F64Array leg1_volume;
    I64Array leg2_timestamps;
    F64Array leg2_open;
    F64Array leg2_high;
    F64Array leg2_low;
    F64Array leg2_close;
    F64Array leg2_volume;
    BoolArray entries;
    BoolArray exits;
    Instance<tw::BacktestConfig> config;
};
const ArgTable<RunPairsArgs> kRunPairsBacktest{
    "run_pairs_backtest",
    req(&RunPairsArgs::leg1_timestamps, "leg1_timestamps"),
    req(&RunPairsArgs::leg1_open, "leg1_open"),
    req(&RunPairsArgs::leg1_high, "leg1_high"),
    req(&RunPairsArgs::leg1_low, "leg1_low"),
    req(&RunPairsArgs::leg1_close, "leg1_close"),
    req(&RunPairsArgs::leg1_volume, "leg1_volume"),
    req(&RunPairsArgs::leg2_timestamps, "leg2_timestamps"),
    req(&RunPairsArgs::leg2_open, "leg2_open"),
    req(&RunPairsArgs::leg2_high, "leg2_high"),
    req(&RunPairsArgs::leg2_low, "leg2_low"),
    req(&RunPairsArgs::leg2_close, "leg2_close"),
    req(&RunPairsArgs::leg2_volume, "leg2_volume"),
    req(&RunPairsArgs::entries, "entries"),
    req(&RunPairsArgs::exits, "exits"),
    opt(&RunPairsArgs::direction, "direction"),
    opt(&RunPairsArgs::symbol, "symbol"),
    opt(&RunPairsArgs::config, "config"),
    opt(&RunPairsArgs::hedge_ratio, "hedge_ratio"),
    opt(&RunPairsArgs::dynamic_hedge, "dynamic_hedge"),
};

// The twelve bar arrays are viewed in place (high, low and volume checked, never read); the flags
// are read in place where their copies were documented, after the direction.
tw::Result<tw::EngineResult> run_pairs_backtest(RunPairsArgs& a) {
    tw::PairsArrays arrays;
    arrays.leg1 = {array_view_i64(a.leg1_timestamps), array_view_f64(a.leg1_open), array_view_f64(a.leg1_high),
                   array_view_f64(a.leg1_low),        array_view_f64(a.leg1_close), array_view_f64(a.leg1_volume)};
    arrays.leg2 = {array_view_i64(a.leg2_timestamps), array_view_f64(a.leg2_open), array_view_f64(a.leg2_high),
                   array_view_f64(a.leg2_low),        array_view_f64(a.leg2_close), array_view_f64(a.leg2_volume)};
    value_or_raise(tw::check_direction(a.direction));
    arrays.entries = view_checked_as_copy_bool(a.entries);
    arrays.exits = view_checked_as_copy_bool(a.exits);
    return tw::run_pairs_core(arrays, a, run_config_of(a.config));
}

const bool registered_options_pairs =
    register_function(function<&run_options_backtest, kRunOptionsBacktest>("Run options backtest.")) &&
    register_function(function<&run_pairs_backtest, kRunPairsBacktest>("Run pairs trading backtest."));

}  // namespace

}  // namespace twpy
