/*
 * Moves a market-like fill price one tick against the order when a uniform draw falls under the
 * slippage probability.
 */
#include "execution/tick_slip.hpp"

#include <cmath>

#include "execution/fill_random.hpp"

namespace tw {

double one_tick_slip(double price, OrderSide side, double probability, double tick, uint64_t& rng_state) {
    if (std::isnan(price) || !(probability > 0.0)) return price;
    const double u = unit_draw(rng_state);
    if (!(u < probability && tick > 0.0)) return price;
    return side == OrderSide::Buy ? price + tick : price - tick;
}

}  // namespace tw
