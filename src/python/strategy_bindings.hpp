// The runners' shared inputs: the per-element converters of the `instruments` and `strategies`
// sequences, used by every array runner that takes them.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "portfolio/driver.hpp"
#include "python/converters.hpp"

namespace twpy {

// One `strategies` element of run_multi_backtest: (entries, exits, direction, weight, name).
using StrategyTuple = std::tuple<BoolArray, BoolArray, int32_t, double, std::string>;

// `strategies`: any sequence but a str of 5-tuples, converted in order; TypeErrors name
// "strategies".
std::vector<StrategyTuple> extract_strategies(PyObject* o);

// One `instruments` element (already converted by extract_instruments) to an InstrumentInput:
// views of the six bar arrays (they stay registered as borrowed in `element`, which the caller
// keeps until the call ends), the symbol, copies of the flags, the checked direction, the
// weight, and no position sizes. The basket runner uses the first, the portfolio runner the
// second; they behave identically.
tw::InstrumentInput extract_instrument_inputs(InstrumentTuple& element);
tw::InstrumentInput extract_portfolio_instrument_inputs(InstrumentTuple& element);

// One `strategies` element to the SignalInput of that strategy (its name as the symbol).
tw::SignalInput convert_multi_strategy(StrategyTuple&& element);

}  // namespace twpy
