// Fill probability of limit-like orders: a bar that reaches the limit fills the order only
// with the configured probability, decided by one draw from the fill generator.
#pragma once

#include <cstdint>

namespace tw {

// Whether a limit fill that the bar allows really happens. At a probability of 1 or more no
// draw is made and the fill happens; below it one draw u decides (u < probability fills).
bool limit_fill_drawn(double probability, uint64_t& rng_state);

}  // namespace tw
