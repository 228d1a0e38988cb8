// Python face of the single-instrument runner and the runners' shared inputs: run_single_backtest,
// resolve_atr_period, the bar arrays, the signal set and the `instruments` and `strategies` elements.
#include "python/strategy_bindings.hpp"

#include <utility>

#include "portfolio/result.hpp"
#include "python/frame.hpp"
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

const bool registered = register_function(function<&run_single_backtest, kRunSingleBacktest>(kRunSingleBacktestDoc)) &&
                        register_function(function<&resolve_atr_period, kResolveAtrPeriod>(kResolveAtrPeriodDoc));

}  // namespace

}  // namespace twpy
