#include "indicators/volatility.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "indicators/trend.hpp"

namespace tw {

Result<std::vector<double>, DataError> atr_kernel(std::span<const double> high,
                                                  std::span<const double> low,
                                                  std::span<const double> close, uint64_t period) {
    if (auto st = check_lengths(close.size(), {high.size(), low.size()}); !st) return err(std::move(st).error());
    if (period == 0) return err(DataError::invalid_parameter("ATR period must be > 0"));
    const size_t n = close.size();
    std::vector<double> out = nan_series(n);
    if (period >= n) return out;

    // One pass: the true ranges are summed for the seed, then smoothed as they come.
    const size_t p = static_cast<size_t>(period);
    double s = 0.0;
    s += high[0] - low[0];
    for (size_t i = 1; i < p; ++i) s += true_range(high[i], low[i], close[i - 1]);
    const Smoothing wilder = Smoothing::wilder(period);
    double v = s / static_cast<double>(period);
    out[p - 1] = v;
    for (size_t i = p; i < n; ++i) out[i] = v = wilder.next(v, true_range(high[i], low[i], close[i - 1]));
    return out;
}

namespace {

// Eight windows side by side: each lane sums its own window from the oldest value, one
// addition at a time, so every lane's result equals the plain per-window sum.
using Lanes = double __attribute__((vector_size(64)));
constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);

// Sum over the window ending at i of (data[j] - mean)^2, from the oldest value.
double squared_deviations(const double* data, size_t i, size_t p, double mean) {
    double acc = 0.0;
    const double* w = data + (i + 1 - p);
    for (size_t j = 0; j < p; ++j) {
        const double d = w[j] - mean;
        acc += d * d;
    }
    return acc;
}

}  // namespace

Result<BollingerSeries, DataError> bollinger_bands(std::span<const double> data, uint64_t period, double std_dev) {
    if (period == 0) return err(DataError::invalid_parameter("Bollinger Bands period must be > 0"));
    if (std_dev <= 0.0) return err(DataError::invalid_parameter("Bollinger Bands std_dev must be > 0"));
    const size_t n = data.size();
    auto middle = sma_kernel(data, period);
    if (!middle) return err(std::move(middle).error());
    BollingerSeries r{nan_series(n), std::move(middle).value(), nan_series(n)};
    if (n < period) return r;

    // A NaN middle gives NaN deviations and so NaN bands, as if the window were skipped.
    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    const double* x = data.data();
    const double* mid = r.middle.data();
    auto put = [&](size_t i, double acc) {
        const double w = std::sqrt(acc / pd) * std_dev;
        r.upper[i] = mid[i] + w;
        r.lower[i] = mid[i] - w;
    };
    size_t i = p - 1;
    for (; n - i >= kLanes; i += kLanes) {
        Lanes mean, acc = {};
        std::memcpy(&mean, mid + i, sizeof mean);
        const double* w = x + (i + 1 - p);
        for (size_t j = 0; j < p; ++j) {
            Lanes d;
            std::memcpy(&d, w + j, sizeof d);
            d -= mean;
            acc += d * d;
        }
        for (size_t k = 0; k < kLanes; ++k) put(i + k, acc[k]);
    }
    for (; i < n; ++i) put(i, squared_deviations(x, i, p, mid[i]));
    return r;
}

namespace {

template <bool Max>
Result<std::vector<double>, DataError> rolling_extreme(std::span<const double> data, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("period must be at least 1"));
    const size_t n = data.size();
    std::vector<double> out = nan_series(n);
    if (period > n) return out;
    WindowExtreme<Max> window(period, n);
    const size_t p = static_cast<size_t>(period);
    for (size_t i = 0; i < p - 1; ++i) window.push(i, data[i]);
    constexpr double kNone = Max ? -HUGE_VAL : HUGE_VAL;
    for (size_t i = p - 1; i < n; ++i) {
        window.push(i, data[i]);
        const double v = window.value();
        out[i] = v == kNone ? kIndicatorNaN : v;
    }
    return out;
}

}  // namespace

Result<std::vector<double>, DataError> rolling_min(std::span<const double> data, uint64_t period) {
    return rolling_extreme<false>(data, period);
}

Result<std::vector<double>, DataError> rolling_max(std::span<const double> data, uint64_t period) {
    return rolling_extreme<true>(data, period);
}

}  // namespace tw
