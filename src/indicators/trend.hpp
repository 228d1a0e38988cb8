// Trend indicators over a whole series (moving averages, MACD, supertrend) and the smoothing and
// series helpers the other indicator files share. Positions before the first value hold NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/memory.hpp"
#include "core/result.hpp"
#include "indicators/data_error.hpp"

namespace tw {

inline constexpr double kIndicatorNaN = std::numeric_limits<double>::quiet_NaN();

// A result series of n values, all NaN until written. Reserved in one piece with huge pages
// advised, so that a long series is faulted in cheaply and written front to back.
inline std::vector<double> nan_series(size_t n) {
    std::vector<double> out;
    reserve_long(out, n);
    out.assign(n, kIndicatorNaN);
    return out;
}

// Left-to-right sum of values[0 .. count), starting from 0.0.
inline double sum_first(std::span<const double> values, size_t count) {
    double s = 0.0;
    for (size_t i = 0; i < count; ++i) s += values[i];
    return s;
}

// Exponential smoothing next = prev * keep + x * weight, the one form behind the EMA
// (weight 2 / (period + 1)) and Wilder's average (weight 1 / period). The weights are computed
// once in double precision; keep = 1 - weight.
struct Smoothing {
    double weight = 1.0;
    double keep = 0.0;

    static Smoothing ema(uint64_t period) { return from_weight(2.0 / (static_cast<double>(period) + 1.0)); }
    static Smoothing wilder(uint64_t period) { return from_weight(1.0 / static_cast<double>(period)); }
    static Smoothing from_weight(double w) { return Smoothing{w, 1.0 - w}; }

    double next(double prev, double x) const { return prev * keep + x * weight; }
};

// Seeded with the mean of the first `period` values, then alpha = 2 / (period + 1).
Result<std::vector<double>, DataError> ema_kernel(std::span<const double> values, uint64_t period);

// Running window sum carried forward (a NaN in the input poisons every later value).
Result<std::vector<double>, DataError> sma_kernel(std::span<const double> values, uint64_t period);

struct MacdSeries {
    std::vector<double> line, signal, histogram;
};

// Fast EMA minus slow EMA from index slow - 1; the signal is an EMA of the line seeded with the
// mean of its first `signal_period` values, from index slow + signal - 2. Refuses a zero period
// and fast >= slow.
Result<MacdSeries, DataError> macd(std::span<const double> data, uint64_t fast_period, uint64_t slow_period,
                                   uint64_t signal_period);

struct SupertrendSeries {
    std::vector<double> supertrend;
    std::vector<int8_t> direction;  // +1 up, -1 down, 0 before the first value
};

// ATR bands around the bar midpoint that only tighten while the trend holds; the line follows
// the lower band in an up trend and the upper band in a down trend. Values from index
// period - 1, and only with more bars than `period`.
Result<SupertrendSeries, DataError> supertrend(std::span<const double> high, std::span<const double> low,
                                               std::span<const double> close, uint64_t period,
                                               double multiplier);

}  // namespace tw
