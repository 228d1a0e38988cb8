// One-tick slippage of market-like fills: with the configured probability the fill price
// moves one price increment against the order.
#pragma once

#include <cstdint>

#include "core/types.hpp"

namespace tw {

// The fill price of a market-like order matched at `price`. A NaN price (the bar's basis,
// priced later) never draws. Otherwise, with a probability above 0, one draw u is made, and
// when u < probability and the tick is above 0 a buy pays price + tick, a sell gets
// price - tick. Without a tick (0: no instrument increment) the draw is still made.
double one_tick_slip(double price, OrderSide side, double probability, double tick, uint64_t& rng_state);

}  // namespace tw
