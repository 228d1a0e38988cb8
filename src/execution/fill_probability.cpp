/*
 * Decides whether a limit fill the bar allows happens, drawing only below probability one.
 */
#include "execution/fill_probability.hpp"

#include "execution/fill_random.hpp"

namespace tw {

bool limit_fill_drawn(double probability, uint64_t& rng_state) {
    if (!(probability < 1.0)) return true;
    return unit_draw(rng_state) < probability;
}

}  // namespace tw
