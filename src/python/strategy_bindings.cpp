// Python face of the single-instrument runner and the runners' shared input converters:
// run_single_backtest, resolve_atr_period, the `instruments` and `strategies` elements.
#include "python/strategy_bindings.hpp"

#include <memory>
#include <utility>

#include "core/config.hpp"
#include "portfolio/driver.hpp"
#include "portfolio/result.hpp"
#include "python/classes.hpp"
#include "python/frame.hpp"
#include "python/numpy_bridge.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Shared input converters.

std::vector<StrategyTuple> extract_strategies(PyObject* o) {
    return convert_arg<std::vector<StrategyTuple>>(o, "strategies");
}

namespace {

// The instrument converters check the flags themselves, with the views' suffix.
tw::BoolVec copy_flags(ArrayArg&& a) {
    if (!a.contiguous()) raise_engine_failure("contiguous: NotContiguous");
    return array_to_vec_bool(std::move(a));
}

tw::InstrumentInput instrument_input(InstrumentTuple& element) {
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

}  // namespace

tw::InstrumentInput extract_instrument_inputs(InstrumentTuple& element) { return instrument_input(element); }

tw::InstrumentInput extract_portfolio_instrument_inputs(InstrumentTuple& element) {
    return instrument_input(element);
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
// run_single_backtest

namespace {

const Signature kRunSingleBacktestSig{"run_single_backtest",
                                      {{"timestamps"},
                                       {"open"},
                                       {"high"},
                                       {"low"},
                                       {"close"},
                                       {"volume"},
                                       {"entries"},
                                       {"exits"},
                                       {"direction", "1"},
                                       {"weight", "1.0"},
                                       {"symbol", "\"UNKNOWN\""},
                                       {"config", "None"},
                                       {"position_sizes", "None"},
                                       {"instrument_config", "None"}}};

constexpr const char* kRunSingleBacktestDoc =
    "Run single instrument backtest.\n"
    "\n"
    "Note: the array-based runners (precomputed boolean entry/exit signals)\n"
    "are the legacy strategy path. For new strategies prefer the class-based\n"
    "strategy contract (`tarnwick.Strategy` + `run_strategy_backtest`), which\n"
    "shares the same execution core and result types. Array runners remain\n"
    "supported and will only be deprecated in a future major release.";

PyObject* run_single_backtest(Args& a) {
    // Every argument is converted, in parameter order, before any work.
    I64Array timestamps = a.get<I64Array>(0);
    F64Array open = a.get<F64Array>(1);
    F64Array high = a.get<F64Array>(2);
    F64Array low = a.get<F64Array>(3);
    F64Array close = a.get<F64Array>(4);
    F64Array volume = a.get<F64Array>(5);
    BoolArray entries = a.get<BoolArray>(6);
    BoolArray exits = a.get<BoolArray>(7);
    const int32_t direction = a.get<int32_t>(8, 1);
    const double weight = a.get<double>(9, 1.0);
    std::string symbol = a.get<std::string>(10, std::string("UNKNOWN"));
    const tw::BacktestConfig* config = a.opt_instance<tw::BacktestConfig>(11);
    std::optional<F64Array> position_sizes = a.opt<F64Array>(12);
    const tw::InstrumentConfig* instrument = a.opt_instance<tw::InstrumentConfig>(13);

    tw::BarArrays bars;
    bars.timestamps = array_view_i64(timestamps);
    bars.open = array_view_f64(open);
    bars.high = array_view_f64(high);
    bars.low = array_view_f64(low);
    bars.close = array_view_f64(close);
    bars.volume = array_view_f64(volume);

    tw::SignalInput signals;
    signals.direction = value_or_raise(tw::check_direction(direction));
    signals.symbol = std::move(symbol);
    signals.entries = array_to_vec_bool(std::move(entries));
    signals.exits = array_to_vec_bool(std::move(exits));
    if (position_sizes) signals.position_sizes = array_to_vec_f64(std::move(*position_sizes));
    signals.weight = weight;

    tw::RunConfig run = config ? tw::to_run_config(*config) : tw::to_run_config(tw::BacktestConfig{});
    std::optional<tw::InstrumentConfig> instrument_copy;
    if (instrument) instrument_copy = *instrument;

    const tw::EngineSettings settings = tw::runner_engine_settings(std::move(run));
    tw::EngineResult result = value_or_raise(
        tw::run_single_engine(settings, bars, signals, instrument_copy ? &*instrument_copy : nullptr));
    return new_object(tw::result_to_python(std::move(result)));
}

// ---------------------------------------------------------------------------------------------
// resolve_atr_period

const Signature kResolveAtrPeriodSig{"resolve_atr_period", {{"config", "None"}, {"instrument_config", "None"}}};

constexpr const char* kResolveAtrPeriodDoc =
    "Resolve the ATR period a backtest would use for stop/target computation.\n"
    "\n"
    "Mirrors the batch engine's resolution: per-instrument stop/target override\n"
    "the global config; the stop's period wins over the target's; `None` when\n"
    "neither is ATR-based. The Python strategy runner uses this to precompute\n"
    "the same ATR series the array path would.";

PyObject* resolve_atr_period(Args& a) {
    const tw::BacktestConfig* config = a.opt_instance<tw::BacktestConfig>(0);
    const tw::InstrumentConfig* instrument = a.opt_instance<tw::InstrumentConfig>(1);
    std::optional<tw::RunConfig> run;
    if (config) run = tw::to_run_config(*config);
    const std::optional<uint64_t> period = tw::resolve_atr_period(run ? &*run : nullptr, instrument);
    return period ? py_u64(*period) : py_none();
}

const bool registered_run_single_backtest = register_function(
    {&kRunSingleBacktestSig, &function_entry<kRunSingleBacktestSig, run_single_backtest>, kRunSingleBacktestDoc});
const bool registered_resolve_atr_period = register_function(
    {&kResolveAtrPeriodSig, &function_entry<kResolveAtrPeriodSig, resolve_atr_period>, kResolveAtrPeriodDoc});

}  // namespace

}  // namespace twpy
