/*
 * Builds the volatility series: the ATR takes each value `atr_values` hands its sink and writes it
 * over a NaN warmup, Bollinger bands take their middle from `sma_series` and have `bands_around`
 * fill all three bands, and rolling min/max run `window_extremes` and turn its fold start into
 * NaN. Each function validates its parameters and returns a `DataError` before it allocates
 * anything. The ATR is instantiated both as a Series and as a plain vector.
 */
#include "indicators/volatility.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/lanes.hpp"
#include "indicators/trend.hpp"

namespace tw {

template <class Out>
Result<Out, DataError> atr_series(std::span<const double> high, std::span<const double> low,
                                  std::span<const double> close, uint64_t period) {
    // Lengths are checked first, so mismatched inputs with period 0 report the length error.
    TW_TRY(check_lengths(close.size(), {high.size(), low.size()}));
    if (period == 0) return err(DataError::invalid_parameter("ATR period must be > 0"));
    const size_t n = close.size();
    // Example: n = 5, period = 3 leaves indexes 0 and 1 NaN, and the sink fills 2 to 4. With
    // period >= n every value stays NaN.
    Out out = warmup_series<Out>(n, period >= n ? n : static_cast<size_t>(period) - 1);
    // This return also keeps `atr_values` within its precondition period < n.
    if (period >= n) return out;

    atr_values(high, low, close, period, [&](size_t i, double v) {
        write_ahead(out.data(), i);
        out[i] = v;
    });
    return out;
}

template Result<Series, DataError> atr_series<Series>(std::span<const double>, std::span<const double>,
                                                      std::span<const double>, uint64_t);
template Result<std::vector<double>, DataError> atr_series<std::vector<double>>(std::span<const double>,
                                                                               std::span<const double>,
                                                                               std::span<const double>, uint64_t);

namespace {

// Sum over the window ending at i of (data[j] - mean)^2, from the oldest value.
double squared_deviations(const double* data, size_t i, size_t p, double mean) {
    double acc = 0.0;
    // The window is data[i + 1 - p .. i], so i must be at least p - 1.
    const double* w = data + (i + 1 - p);
    for (size_t j = 0; j < p; ++j) {
        const double d = w[j] - mean;
        acc += d * d;
    }
    return acc;
}

}  // namespace
}  // namespace tw

#define TW_LANE_KERNEL "indicators/bands_lanes-inl.hpp"
#include "core/lane_builds.hpp"

namespace tw {

Result<BollingerSeries, DataError> bollinger_bands(std::span<const double> data, const BollingerParams& params) {
    const uint64_t period = params.period;
    const double std_dev = params.std_dev;
    if (period == 0) return err(DataError::invalid_parameter("Bollinger Bands period must be > 0"));
    // A NaN std_dev passes this check, because a comparison with NaN is false.
    if (std_dev <= 0.0) return err(DataError::invalid_parameter("Bollinger Bands std_dev must be > 0"));
    const size_t n = data.size();
    TW_ASSIGN_OR_RETURN(Series middle, sma_series<Series>(data, period));
    const size_t first = first_full_window(n, period);
    BollingerSeries r{warmup_series(n, first), std::move(middle), warmup_series(n, first)};
    // Here first_full_window gave n, so all three bands are NaN. With n == period there is exactly
    // one window, at index n - 1.
    if (n < period) return r;
    // Built for AVX2 too (the eight windows in two registers): the same values.
    TW_WIDEST(bands_around(data.data(), n, static_cast<size_t>(period), std_dev, r.middle.data(), r.upper.data(),
                           r.lower.data()));
    return r;
}

namespace {

template <bool Max>
Result<Series, DataError> rolling_extreme(std::span<const double> data, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("period must be at least 1"));
    Series out = warmup_series(data.size(), first_full_window(data.size(), period));
    constexpr double kNone = Max ? -HUGE_VAL : HUGE_VAL;
    window_extremes<Max>(data, period, [&](size_t i, double v) {
        write_ahead(out.data(), i);
        // Example: a max over the window {NaN, NaN} returns -inf, which becomes NaN here. So does
        // a window whose true extreme is -inf.
        out[i] = v == kNone ? kIndicatorNaN : v;
    });
    return out;
}

}  // namespace

Result<Series, DataError> rolling_min(std::span<const double> data, uint64_t period) {
    return rolling_extreme<false>(data, period);
}

Result<Series, DataError> rolling_max(std::span<const double> data, uint64_t period) {
    return rolling_extreme<true>(data, period);
}

}  // namespace tw
