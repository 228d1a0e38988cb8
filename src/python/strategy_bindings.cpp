// Python face of the runners' shared inputs (bar arrays, signal set, run configuration, spread
// legs) and of the single-instrument runner: run_single_backtest and resolve_atr_period.
#include "python/strategy_bindings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portfolio/result.hpp"
#include "python/frame/module.hpp"
#include "python/frame/ref.hpp"
#include "run/driver.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Shared inputs

namespace {
// The six in order (a braced list runs left to right), each read by `ReadI64` or `ReadF64`: a view,
// or a view checked as a copy.
template <class Columns, auto ReadI64, auto ReadF64>
Columns read_bars(const BarInputs& b) {
    return {ReadI64(b.timestamps), ReadF64(b.open),  ReadF64(b.high),
            ReadF64(b.low),        ReadF64(b.close), ReadF64(b.volume)};
}
}  // namespace

tw::BarArrays view_bars(const BarInputs& b) { return read_bars<tw::BarArrays, array_view_i64, array_view_f64>(b); }

tw::OhlcvColumns read_bars_as_copy(const BarInputs& b) {
    return read_bars<tw::OhlcvColumns, view_checked_as_copy_i64, view_checked_as_copy_f64>(b);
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

std::vector<tw::LegSpec> leg_specs(std::vector<LegTuple>&& legs) {
    std::vector<tw::LegSpec> out;
    out.reserve(legs.size());
    for (auto& [option_type, strike, multiplier, quantity] : legs)
        out.push_back(tw::LegSpec{std::move(option_type), strike, multiplier, quantity});
    return out;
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

const bool registered =
    register_function(function<&run_single_backtest, kRunSingleBacktest>(kRunSingleBacktestDoc)) &&
    register_function(function<&resolve_atr_period, kResolveAtrPeriod>(kResolveAtrPeriodDoc));

}  // namespace

}  // namespace twpy
