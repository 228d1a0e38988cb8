// Python face of the runners over inputs of their own kind: run_options_backtest (an option's
// premiums), run_pairs_backtest (two legs' bars), run_spread_backtest (option legs) and
// run_tick_backtest (ticks).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portfolio/result.hpp"
#include "python/converters.hpp"
#include "python/frame/module.hpp"
#include "python/frame/ref.hpp"
#include "python/numpy_bridge.hpp"
#include "python/strategy_bindings.hpp"
#include "run/setup.hpp"
#include "strategies/options.hpp"
#include "strategies/pairs.hpp"
#include "strategies/spreads.hpp"
#include "strategies/tick.hpp"

namespace twpy {

namespace {

// ---------------------------------------------------------------------------------------------
// run_options_backtest and run_pairs_backtest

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

// The two legs' bar arrays, a base each so that their members stay apart.
struct Leg1Bars : BarInputs {};
struct Leg2Bars : BarInputs {};

// The settings of tw::PairsSettings, with their defaults, after the arrays.
struct RunPairsArgs : Leg1Bars, Leg2Bars, tw::PairsSettings {
    BoolArray entries;
    BoolArray exits;
    Instance<tw::BacktestConfig> config;
};
const ArgTable<RunPairsArgs> kRunPairsBacktest{
    "run_pairs_backtest",
    bar_params<Leg1Bars, "leg1_">(),
    bar_params<Leg2Bars, "leg2_">(),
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
    arrays.leg1 = view_bars(static_cast<const Leg1Bars&>(a));
    arrays.leg2 = view_bars(static_cast<const Leg2Bars&>(a));
    value_or_raise(tw::check_direction(a.direction));
    arrays.entries = view_checked_as_copy_bool(a.entries);
    arrays.exits = view_checked_as_copy_bool(a.exits);
    return tw::run_pairs_core(arrays, a, run_config_of(a.config));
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

const bool registered =
    register_function(function<&run_options_backtest, kRunOptionsBacktest>("Run options backtest.")) &&
    register_function(function<&run_pairs_backtest, kRunPairsBacktest>("Run pairs trading backtest.")) &&
    register_function(function<&run_spread_backtest, kRunSpreadBacktest>("Run spread backtest (multi-leg options).")) &&
    register_function(function<&run_tick_backtest, kRunTickBacktest>(kRunTickBacktestDoc));

}  // namespace

}  // namespace twpy
