// Trend-strength and volume indicators over a whole bar series: the average directional index
// and the cumulative volume-weighted average price.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "indicators/data_error.hpp"
#include "indicators/trend.hpp"

namespace tw {

// Wilder's ADX: directional movement and true range in Wilder sums from bar 1, DX from index
// `period`, and the ADX (mean of the first `period` DX values, then smoothed) from 2 * period - 1.
Result<Series, DataError> adx(std::span<const double> high, std::span<const double> low,
                              std::span<const double> close, uint64_t period);

// Typical price weighted by volume, cumulative over the whole input (no session reset); NaN
// while the cumulative volume is not positive.
Result<Series, DataError> vwap(std::span<const double> high, std::span<const double> low,
                               std::span<const double> close, std::span<const double> volume);

}  // namespace tw
