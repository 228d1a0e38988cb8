// Converters of list- and dict-valued parameters that carry parameter names of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/numpy_bridge.hpp"

namespace tw {
struct InstrumentConfig;
}

namespace twpy {

// One instrument of the basket and portfolio runners:
// (timestamps, open, high, low, close, volume, entries, exits, direction, weight, symbol).
using InstrumentTuple = std::tuple<I64Array, F64Array, F64Array, F64Array, F64Array, F64Array, BoolArray, BoolArray,
                                   int32_t, double, std::string>;
// One leg of a spread: (option type, strike, multiplier, quantity).
using LegTuple = std::tuple<std::string, double, int32_t, uint64_t>;

std::vector<std::string> extract_asset_ids(PyObject* o);
std::vector<InstrumentTuple> extract_instruments(PyObject* o);
std::vector<LegTuple> extract_leg_configs(PyObject* o);
std::vector<uint64_t> extract_order_ids(PyObject* o);

// `instrument_configs` of the basket and portfolio runners: a dict from symbol to InstrumentConfig,
// each value copied; omitted or None is absent. Defined with the InstrumentConfig class
// (bindings.cpp).
std::optional<std::map<std::string, tw::InstrumentConfig>> extract_instrument_configs(PyObject* o);

}  // namespace twpy
