// Volatility indicators over a whole bar series: average true range (Wilder's smoothing),
// Bollinger bands and rolling window extremes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "indicators/data_error.hpp"

namespace tw {

// The larger of a and b where a NaN operand is ignored (the other one is returned). Written as
// a select over max so that it compiles without branches.
inline double max_ignoring_nan(double a, double b) {
    const double m = a > b ? a : b;
    return b != b ? a : m;
}

// The largest of high - low, |high - prev_close| and |low - prev_close|, NaN candidates ignored
// while another one is a number.
inline double true_range(double high, double low, double prev_close) {
    return max_ignoring_nan(max_ignoring_nan(high - low, std::fabs(high - prev_close)), std::fabs(low - prev_close));
}

// One value per close; NaN until index `period` - 1. Needs strictly more bars than `period`:
// with period >= n every value is NaN. Lengths are checked before the period.
Result<std::vector<double>, DataError> atr_kernel(std::span<const double> high,
                                                  std::span<const double> low,
                                                  std::span<const double> close, uint64_t period);

struct BollingerSeries {
    std::vector<double> upper, middle, lower;
};

// Middle band: the SMA kernel's series; the bands lie std_dev population deviations of each
// window around it. Refuses a zero period and a std_dev at or below 0 (a NaN one passes).
Result<BollingerSeries, DataError> bollinger_bands(std::span<const double> data, uint64_t period, double std_dev);

// Minimum (maximum) of each window of `period` values ending at i, NaN values skipped; a window
// without numbers, or whose extreme is +inf (-inf), gives NaN.
Result<std::vector<double>, DataError> rolling_min(std::span<const double> data, uint64_t period);
Result<std::vector<double>, DataError> rolling_max(std::span<const double> data, uint64_t period);

// Calls sink(i, extreme) for every i >= period - 1 in increasing order, with the maximum (or
// minimum) of values[i - period + 1 .. i], NaN values skipped; a window without numbers gives the
// fold's start, -inf for a maximum (+inf for a minimum). The result reads as a left-to-right fold
// from that start with a strict comparison (so the earliest of equal values, a signed zero
// included, is the one returned), but takes O(1) per value without data-dependent branches:
// the values are cut into blocks of `period`, and each window is the suffix of one block joined
// to the prefix of the next (van Herk / Gil-Werman). A block's prefix (forward) and suffix
// (backward) scans run in one loop, two independent chains of comparisons.
template <bool Max, class Sink>
void window_extremes(std::span<const double> values, uint64_t period, Sink&& sink) {
    const size_t n = values.size();
    if (period == 0 || period > n) return;
    constexpr double kStart = Max ? -HUGE_VAL : HUGE_VAL;
    // `later` replaces `earlier` only when strictly better; a NaN never is.
    auto keep = [](double later, double earlier) { return (Max ? later > earlier : later < earlier) ? later : earlier; };
    const size_t p = static_cast<size_t>(period);
    std::vector<double> buffers(2 * p);
    double* prev_suffix = buffers.data();  // extremes of the previous block from each offset to its end
    double* next_suffix = prev_suffix + p;  // the same, being built for the current block
    const double* v = values.data();
    for (size_t b = 0; b < n; b += p) {
        double m = kStart;
        if (n - b < p) {  // the last, partial block: prefixes only
            for (size_t r = 0; b + r < n; ++r) {
                m = keep(v[b + r], m);
                sink(b + r, keep(m, prev_suffix[r + 1]));
            }
            return;
        }
        double s = kStart;
        for (size_t r = 0; r < p; ++r) {
            m = keep(v[b + r], m);
            const double x = v[b + p - 1 - r];
            s = keep(s, x == x ? x : kStart);  // scanning backwards, x is the earlier value: it wins ties
            next_suffix[p - 1 - r] = s;
            if (b > 0 && r + 1 < p) sink(b + r, keep(m, prev_suffix[r + 1]));
        }
        sink(b + p - 1, m);
        std::swap(prev_suffix, next_suffix);
    }
}

}  // namespace tw
