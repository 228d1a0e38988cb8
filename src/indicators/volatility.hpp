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
#include "core/lanes.hpp"
#include "indicators/trend.hpp"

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

// The ATR kernel's values as they come: sink(i, atr) for i = period - 1 .. n - 1, where the
// first is the mean of the first `period` true ranges (the first bar's own range, then against
// the previous close) and the rest Wilder's smoothing. Needs 1 <= period < n.
template <class Sink>
void atr_values(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                uint64_t period, Sink&& sink) {
    const size_t n = close.size(), p = static_cast<size_t>(period);
    double s = 0.0;
    s += high[0] - low[0];
    for (size_t i = 1; i < p; ++i) s += true_range(high[i], low[i], close[i - 1]);
    const Smoothing wilder = Smoothing::wilder(period);
    double v = s / static_cast<double>(period);
    sink(p - 1, v);
    // The previous close is kept from the bar before, not read again (see kept_from_previous_bar).
    double prev_close = close[p - 1];
    for (size_t i = p; i < n; ++i) {
        read_ahead(high.data(), i), read_ahead(low.data(), i), read_ahead(close.data(), i);
        const double tr = true_range(high[i], low[i], prev_close);
        prev_close = close[i];
        sink(i, v = wilder.next(v, tr));
    }
}

// One value per close; NaN until index `period` - 1. Needs strictly more bars than `period`:
// with period >= n every value is NaN. Lengths are checked before the period. Built as `Out`
// (the engine's plain vectors, or a Series for the Python face).
template <class Out>
Result<Out, DataError> atr_series(std::span<const double> high, std::span<const double> low,
                                  std::span<const double> close, uint64_t period);

extern template Result<Series, DataError> atr_series<Series>(std::span<const double>, std::span<const double>,
                                                             std::span<const double>, uint64_t);
extern template Result<std::vector<double>, DataError> atr_series<std::vector<double>>(std::span<const double>,
                                                                                      std::span<const double>,
                                                                                      std::span<const double>,
                                                                                      uint64_t);

inline Result<std::vector<double>, DataError> atr_kernel(std::span<const double> high, std::span<const double> low,
                                                         std::span<const double> close, uint64_t period) {
    return atr_series<std::vector<double>>(high, low, close, period);
}

struct BollingerSeries {
    Series upper, middle, lower;
};

struct BollingerParams {
    uint64_t period = 20;
    double std_dev = 2.0;
};

// Middle band: the SMA kernel's series; the bands lie std_dev population deviations of each
// window around it. Refuses a zero period and a std_dev at or below 0 (a NaN one passes).
Result<BollingerSeries, DataError> bollinger_bands(std::span<const double> data, const BollingerParams& params);

// Minimum (maximum) of each window of `period` values ending at i, NaN values skipped; a window
// without numbers, or whose extreme is +inf (-inf), gives NaN.
Result<Series, DataError> rolling_min(std::span<const double> data, uint64_t period);
Result<Series, DataError> rolling_max(std::span<const double> data, uint64_t period);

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
    // Scanning backwards, x is the earlier value: it wins ties, and a NaN counts as the start.
    auto keep_back = [&](double s, double x) { return keep(s, x == x ? x : kStart); };
    const size_t p = static_cast<size_t>(period);
    std::vector<double> buffers(4 * p);
    double* prev_suffix = buffers.data();  // extremes of the previous block from each offset to its end
    double* suffix_a = prev_suffix + p;     // the same for the blocks being scanned
    double* suffix_b = suffix_a + p;
    double* prefix_b = suffix_b + p;  // prefixes of the second block of a pair, joined afterwards
    const double* v = values.data();
    size_t b = 0;
    // Two full blocks per pass, side by side in the lanes of a pair: the prefix scans of both
    // in one chain of comparisons, the suffix scans in another.
    for (; n - b >= 2 * p; b += 2 * p) {
        const size_t c = b + p;
        Lanes2 m = lanes::constant<Lanes2>(kStart), s = m;
        for (size_t r = 0; r < p; ++r) {
            read_ahead(v, b + r), read_ahead(v, c + r);
            m = lanes::keep_better<Max>(Lanes2{v[b + r], v[c + r]}, m);
            s = lanes::keep_better<Max>(s, lanes::nan_to(Lanes2{v[b + p - 1 - r], v[c + p - 1 - r]}, kStart));
            suffix_a[p - 1 - r] = s[0];
            suffix_b[p - 1 - r] = s[1];
            prefix_b[r] = m[1];
            if (b > 0 && r + 1 < p) sink(b + r, keep(m[0], prev_suffix[r + 1]));
        }
        sink(b + p - 1, m[0]);
        for (size_t r = 0; r + 1 < p; ++r) sink(c + r, keep(prefix_b[r], suffix_a[r + 1]));
        sink(c + p - 1, m[1]);
        std::swap(prev_suffix, suffix_b);
    }
    // What is left: at most one full block, then a partial one (prefixes only).
    for (; b < n; b += p) {
        double m = kStart, s = kStart;
        const bool full = n - b >= p;
        for (size_t r = 0; r < p && b + r < n; ++r) {
            m = keep(v[b + r], m);
            if (full) suffix_a[p - 1 - r] = s = keep_back(s, v[b + p - 1 - r]);
            if (b > 0 && r + 1 < p) sink(b + r, keep(m, prev_suffix[r + 1]));
        }
        if (full) sink(b + p - 1, m);
        std::swap(prev_suffix, suffix_a);
    }
}

}  // namespace tw
