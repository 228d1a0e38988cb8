// Python face of the collective runners: run_basket_backtest and run_portfolio_backtest over the
// `instruments` elements, run_multi_backtest over the `strategies` elements of one bar set.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/words.hpp"
#include "portfolio/result.hpp"
#include "python/converters.hpp"
#include "python/frame/module.hpp"
#include "python/frame/ref.hpp"
#include "python/numpy_bridge.hpp"
#include "python/result_bindings.hpp"
#include "python/strategy_bindings.hpp"
#include "run/setup.hpp"
#include "signals/synchronizer.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi.hpp"
#include "strategies/portfolio.hpp"
#include "strategies/runner_inputs.hpp"

namespace twpy {

namespace {

// ---------------------------------------------------------------------------------------------
// Sequence elements

// The instrument converter checks the flags itself, with the views' suffix. The runners only read
// the flags, so they are read in place: a copy would show nothing more and cost a pass over them.
tw::ArrayView<uint8_t> view_flags(const ArrayArg& a) {
    if (!a.contiguous()) raise_engine_failure("contiguous: NotContiguous");
    return view_checked_as_copy_bool(a);
}

// One `instruments` element (already converted by the argument table) as an InstrumentInput: views
// of the six bar arrays and of the two flag arrays (they stay registered as borrowed in `element`,
// which the caller keeps until the call ends), the symbol, the checked direction and the weight.
tw::InstrumentInput instrument_input(InstrumentTuple& element) {
    auto& [timestamps, open, high, low, close, volume, entries, exits, direction, weight, symbol] = element;
    tw::InstrumentInput in;
    in.bars = {array_view_i64(timestamps), array_view_f64(open),  array_view_f64(high),
               array_view_f64(low),        array_view_f64(close), array_view_f64(volume)};
    in.symbol = symbol;
    in.entries = view_flags(entries);
    in.exits = view_flags(exits);
    in.direction = value_or_raise(tw::check_direction(direction));
    in.weight = weight;
    return in;
}

// Every `instruments` element in order (contiguity, direction); the arrays stay borrowed in the
// argument struct until the call ends.
std::vector<tw::InstrumentInput> instrument_inputs(std::vector<InstrumentTuple>& elements) {
    std::vector<tw::InstrumentInput> inputs;
    inputs.reserve(elements.size());
    for (InstrumentTuple& e : elements) inputs.push_back(instrument_input(e));
    return inputs;
}

// One `strategies` element of run_multi_backtest: (entries, exits, direction, weight, name).
using StrategyTuple = std::tuple<BoolArray, BoolArray, int32_t, double, std::string>;

// Its flags read in place where the copies were documented (a strided one raises the copy's text),
// then its direction checked. The arrays stay registered as borrowed in `element`, which the caller
// keeps until the call ends.
tw::StrategyInput strategy_input(StrategyTuple& element) {
    auto& [entries, exits, direction, weight, name] = element;
    tw::StrategyInput s;
    s.entries = view_checked_as_copy_bool(entries);
    s.exits = view_checked_as_copy_bool(exits);
    s.direction = value_or_raise(tw::check_direction(direction));
    s.weight = weight;
    s.name = std::move(name);
    return s;
}

// ---------------------------------------------------------------------------------------------
// run_basket_backtest, run_portfolio_backtest and run_multi_backtest

using InstrumentConfigs = std::optional<std::map<std::string, tw::InstrumentConfig>>;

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
    for (StrategyTuple& s : a.strategies) strategies.push_back(strategy_input(s));
    return tw::run_multi(bars, strategies, run_config_of(a.config), mode);
}

const bool registered =
    register_function(function<&run_basket_backtest, kRunBasketBacktest>("Run basket/collective backtest.")) &&
    register_function(function<&run_portfolio_backtest, kRunPortfolioBacktest>(kRunPortfolioBacktestDoc)) &&
    register_function(function<&run_multi_backtest, kRunMultiBacktest>("Run multi-strategy backtest."));

}  // namespace

}  // namespace twpy
