// Python face of the single-instrument runner and the runners' shared inputs: run_single_backtest,
// resolve_atr_period, the bar arrays, the signal set and the `instruments` and `strategies` elements;
// and of the collective runners: run_basket_backtest, run_portfolio_backtest, run_multi_backtest.
#include "python/strategy_bindings.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portfolio/result.hpp"
#include "python/frame.hpp"
#include "python/numpy_bridge.hpp"
#include "python/result_bindings.hpp"
#include "signals/synchronizer.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi.hpp"
#include "strategies/portfolio.hpp"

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
// The instrument converter checks the flags itself, with the views' suffix. The runners only read
// the flags, so they are read in place: a copy would show nothing more and cost a pass over them.
tw::ArrayView<uint8_t> view_flags(const ArrayArg& a) {
    if (!a.contiguous()) raise_engine_failure("contiguous: NotContiguous");
    static_assert(sizeof(npy_bool) == 1);
    return {static_cast<const uint8_t*>(a.aligned_data(1, 1)), a.size()};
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

const bool registered = register_function(function<&run_single_backtest, kRunSingleBacktest>(kRunSingleBacktestDoc)) &&
                        register_function(function<&resolve_atr_period, kResolveAtrPeriod>(kResolveAtrPeriodDoc));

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
    return tw::run_basket(inputs, run_config_of(a.config), tw::parse_sync_mode(a.sync_mode),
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
    const tw::CombineMode mode = tw::parse_combine_mode(a.combine_mode);
    std::vector<tw::SignalInput> strategies;
    strategies.reserve(a.strategies.size());
    for (StrategyTuple& s : a.strategies) strategies.push_back(convert_multi_strategy(std::move(s)));
    return tw::run_multi(bars, std::move(strategies), run_config_of(a.config), mode);
}

const bool registered_collective =
    register_function(function<&run_basket_backtest, kRunBasketBacktest>("Run basket/collective backtest.")) &&
    register_function(function<&run_portfolio_backtest, kRunPortfolioBacktest>(kRunPortfolioBacktestDoc)) &&
    register_function(function<&run_multi_backtest, kRunMultiBacktest>("Run multi-strategy backtest."));

}  // namespace

}  // namespace twpy
