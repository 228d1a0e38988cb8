// Batch moving averages over a whole series. Positions before the first full window hold NaN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "indicators/data_error.hpp"

namespace tw {

// Seeded with the mean of the first `period` values, then alpha = 2 / (period + 1).
Result<std::vector<double>, DataError> ema_kernel(std::span<const double> values, uint64_t period);

// Running window sum carried forward (a NaN in the input poisons every later value).
Result<std::vector<double>, DataError> sma_kernel(std::span<const double> values, uint64_t period);

}  // namespace tw
