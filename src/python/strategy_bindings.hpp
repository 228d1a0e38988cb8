// The runners' shared inputs: the six bar arrays, the signal set of a single-instrument run, the
// run configuration, and the per-element converters of the `instruments` and `strategies`
// sequences. A runner's argument struct derives from the input structs it takes, and its table
// lists their parameter groups, so a runner binding is a few lines (see run_single_backtest).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.hpp"
#include "data/aggregate.hpp"
#include "portfolio/driver.hpp"
#include "python/classes.hpp"
#include "python/converters.hpp"
#include "python/frame/args.hpp"
#include "strategies/multi.hpp"
#include "strategies/spreads.hpp"

namespace twpy {

// ---------------------------------------------------------------------------------------------
// Bar arrays

// The six bar arrays a bar runner takes first.
struct BarInputs {
    I64Array timestamps;
    F64Array open;
    F64Array high;
    F64Array low;
    F64Array close;
    F64Array volume;
};
// Their parameters, for a struct S deriving from BarInputs.
template <class S>
auto bar_params() {
    return params(req(&S::timestamps, "timestamps"), req(&S::open, "open"), req(&S::high, "high"),
                  req(&S::low, "low"), req(&S::close, "close"), req(&S::volume, "volume"));
}
// Views of the six in order; a strided one raises EngineFailure "numpy array must be contiguous".
tw::BarArrays view_bars(const BarInputs& bars);
// The six read in place where the entry point's documented order copies them, in order; a strided
// one raises the copy's text.
tw::OhlcvColumns read_bars_as_copy(const BarInputs& bars);

// ---------------------------------------------------------------------------------------------
// The signal set of one single-instrument run: run_single_backtest after its bar arrays, a
// BatchSingleItem after its id.

struct SingleRunInputs {
    BoolArray entries;
    BoolArray exits;
    int32_t direction = 1;
    double weight = 1.0;
    std::string symbol = "UNKNOWN";
    Instance<tw::BacktestConfig> config;
    std::optional<F64Array> position_sizes;
    Instance<tw::InstrumentConfig> instrument_config;
};
template <class S>
auto single_run_params() {
    return params(req(&S::entries, "entries"), req(&S::exits, "exits"), opt(&S::direction, "direction"),
                  opt(&S::weight, "weight"), opt(&S::symbol, "symbol"), opt(&S::config, "config"),
                  opt(&S::position_sizes, "position_sizes"), opt(&S::instrument_config, "instrument_config"));
}
// The direction checked (ValueError), then the symbol, the flags and the sizes copied in that order
// (EngineFailure for a strided array), the weight carried. The copied arrays are released.
tw::SignalInput signal_input(SingleRunInputs& in);

// The run configuration of a runner or session: a copy of `config`'s value, or the defaults of
// BacktestConfig() when there is none.
tw::RunConfig run_config_of(const Instance<tw::BacktestConfig>& config);

// ---------------------------------------------------------------------------------------------
// Sequence elements

// One `strategies` element of run_multi_backtest: (entries, exits, direction, weight, name).
using StrategyTuple = std::tuple<BoolArray, BoolArray, int32_t, double, std::string>;

// `strategies`: any sequence but a str of 5-tuples, converted in order; TypeErrors name
// "strategies".
std::vector<StrategyTuple> extract_strategies(PyObject* o);

// One `instruments` element of the basket and the portfolio runner (already converted by
// extract_instruments) to an InstrumentInput: views of the six bar arrays and of the two flag arrays
// (they stay registered as borrowed in `element`, which the caller keeps until the call ends), the
// symbol, the checked direction and the weight.
tw::InstrumentInput extract_instrument_inputs(InstrumentTuple& element);

// The `leg_configs` of the spread runner and of a spread item as legs, in order; the option types
// stay text.
std::vector<tw::LegSpec> leg_specs(std::vector<LegTuple>&& legs);

// One `strategies` element of run_multi_backtest: its flags read in place where the copies were
// documented (a strided one raises the copy's text), then its direction checked. The arrays stay
// registered as borrowed in `element`, which the caller keeps until the call ends.
tw::StrategyInput convert_multi_strategy(StrategyTuple& element);

}  // namespace twpy
