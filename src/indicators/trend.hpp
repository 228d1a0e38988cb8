// Trend indicators over a whole series (moving averages, MACD, supertrend) and the smoothing and
// series helpers the other indicator files share. Positions before the first value hold NaN.
#pragma once

#include <algorithm>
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

// A result series of n values (a Series, not zero-filled first, with huge pages for long ones),
// NaN before index `first` (clamped to n). The caller writes every value from `first` on.
template <class Out = Series>
Out warmup_series(size_t n, size_t first) {
    Out out;
    reserve_long(out, n);
    out.resize(n);
    std::fill_n(out.begin(), std::min(first, n), kIndicatorNaN);
    return out;
}

// kept_from_previous_bar: a loop that needs bar i - 1's inputs at bar i keeps them from the step
// before instead of reading them again. A result is often stored at the same offset within a
// page as its inputs (both come fresh from mmap), and a load whose address matches a pending
// store's in its low 12 bits waits for that store: reading input[i - 1] right after storing
// out[i - 1] would put every load behind the dependent chain that computes the stored value.

// The first index of a window of `period` values over n, or n when there is none.
inline size_t first_full_window(size_t n, uint64_t period) { return period > n ? n : static_cast<size_t>(period) - 1; }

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

// Seeded with the mean of the first `period` values, then alpha = 2 / (period + 1). Built as
// `Out` (the engine's plain vectors, or a Series for the Python face).
template <class Out>
Result<Out, DataError> ema_series(std::span<const double> values, uint64_t period);

// Running window sum carried forward as (sum - oldest) + newest (a NaN in the input poisons every
// later value).
template <class Out>
Result<Out, DataError> sma_series(std::span<const double> values, uint64_t period);

extern template Result<Series, DataError> ema_series<Series>(std::span<const double>, uint64_t);
extern template Result<std::vector<double>, DataError> ema_series<std::vector<double>>(std::span<const double>,
                                                                                      uint64_t);
extern template Result<Series, DataError> sma_series<Series>(std::span<const double>, uint64_t);
extern template Result<std::vector<double>, DataError> sma_series<std::vector<double>>(std::span<const double>,
                                                                                      uint64_t);

inline Result<std::vector<double>, DataError> ema_kernel(std::span<const double> values, uint64_t period) {
    return ema_series<std::vector<double>>(values, period);
}
inline Result<std::vector<double>, DataError> sma_kernel(std::span<const double> values, uint64_t period) {
    return sma_series<std::vector<double>>(values, period);
}

struct MacdSeries {
    Series line, signal, histogram;
};

struct MacdPeriods {
    uint64_t fast_period = 12;
    uint64_t slow_period = 26;
    uint64_t signal_period = 9;
};

// Fast EMA minus slow EMA from index slow - 1; the signal is an EMA of the line seeded with the
// mean of its first `signal_period` values, from index slow + signal - 2. Refuses a zero period
// and fast >= slow.
Result<MacdSeries, DataError> macd(std::span<const double> data, const MacdPeriods& periods);

struct SupertrendSeries {
    Series supertrend;
    std::vector<int8_t> direction;  // +1 up, -1 down, 0 before the first value
};

struct SupertrendParams {
    uint64_t period = 10;
    double multiplier = 3.0;
};

// ATR bands around the bar midpoint that only tighten while the trend holds; the line follows
// the lower band in an up trend and the upper band in a down trend. Values from index
// period - 1, and only with more bars than `period`.
Result<SupertrendSeries, DataError> supertrend(std::span<const double> high, std::span<const double> low,
                                               std::span<const double> close, const SupertrendParams& params);

}  // namespace tw
