// Volatility indicators over a whole bar series: average true range (Wilder's smoothing),
// Bollinger bands and rolling window extremes.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "indicators/data_error.hpp"

namespace tw {

// The larger of a and b where a NaN operand is ignored (the other one is returned).
inline double max_ignoring_nan(double a, double b) { return (a < b || std::isnan(a)) ? b : a; }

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

// The extreme of a sliding window of the last `period` positions, with NaN values skipped, in
// O(1) amortised per position: a queue of the positions that can still become the extreme,
// their values strictly decreasing (increasing for a minimum) from the front. Reads the same as
// a left-to-right fold starting from -inf (+inf) with a strict comparison: a window without
// numbers reads as that start, and among equal values the earliest one is the result.
template <bool Max>
class WindowExtreme {
public:
    // `positions` bounds how many positions will be pushed, so the queue never outgrows
    // min(period, positions) entries and is allocated once.
    WindowExtreme(uint64_t period, size_t positions) : period_(period) {
        const size_t most = period < positions ? static_cast<size_t>(period) : positions;
        const size_t cap = std::bit_ceil(most < 1 ? size_t{1} : most);
        idx_.resize(cap);
        val_.resize(cap);
        mask_ = cap - 1;
    }

    // Adds the value at position i (positions counted up by one from 0) and drops the positions
    // that left the window [i - period + 1, i].
    void push(size_t i, double v) {
        while (head_ != tail_ && i - idx_[head_ & mask_] >= period_) ++head_;
        if (std::isnan(v)) return;
        while (head_ != tail_ && beats(v, val_[(tail_ - 1) & mask_])) --tail_;
        idx_[tail_ & mask_] = i;
        val_[tail_ & mask_] = v;
        ++tail_;
    }

    // The extreme of the window ending at the last pushed position.
    double value() const { return head_ != tail_ ? val_[head_ & mask_] : kStart; }

private:
    static constexpr double kStart = Max ? -HUGE_VAL : HUGE_VAL;
    static bool beats(double a, double b) { return Max ? a > b : a < b; }

    uint64_t period_;
    std::vector<size_t> idx_;
    std::vector<double> val_;
    size_t mask_ = 0;
    size_t head_ = 0, tail_ = 0;  // running counters; slots are taken modulo the capacity
};

}  // namespace tw
