// Batch average true range (Wilder's smoothing) over a whole bar series.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "indicators/data_error.hpp"

namespace tw {

// One value per close; NaN until index `period` - 1. Needs strictly more bars than `period`:
// with period >= n every value is NaN. Lengths are checked before the period.
Result<std::vector<double>, DataError> atr_kernel(std::span<const double> high,
                                                  std::span<const double> low,
                                                  std::span<const double> close, uint64_t period);

}  // namespace tw
