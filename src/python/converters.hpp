// The tuple shapes of the runners' list-valued parameters; the frame's sequence and tuple
// converters read them item by item.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "python/numpy_bridge.hpp"

namespace twpy {

// One instrument of the basket and portfolio runners:
// (timestamps, open, high, low, close, volume, entries, exits, direction, weight, symbol).
using InstrumentTuple = std::tuple<I64Array, F64Array, F64Array, F64Array, F64Array, F64Array, BoolArray, BoolArray,
                                   int32_t, double, std::string>;
// One leg of a spread: (option type, strike, multiplier, quantity).
using LegTuple = std::tuple<std::string, double, int32_t, uint64_t>;

}  // namespace twpy
