#include "indicators/trend.hpp"

#include <cstddef>
#include <limits>

namespace tw {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Left-to-right sum of values[0 .. count).
double window_sum(std::span<const double> values, size_t count) {
    double s = 0.0;
    for (size_t i = 0; i < count; ++i) s += values[i];
    return s;
}
}  // namespace

Result<std::vector<double>, DataError> ema_kernel(std::span<const double> values, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("EMA period must be > 0"));
    const size_t n = values.size();
    std::vector<double> out(n, kNaN);
    if (n == 0 || period > n) return out;
    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    out[p - 1] = window_sum(values, p) / pd;
    const double alpha = 2.0 / (pd + 1.0);
    const double keep = 1.0 - alpha;
    for (size_t i = p; i < n; ++i) out[i] = out[i - 1] * keep + values[i] * alpha;
    return out;
}

Result<std::vector<double>, DataError> sma_kernel(std::span<const double> values, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("SMA period must be > 0"));
    const size_t n = values.size();
    std::vector<double> out(n, kNaN);
    if (n == 0 || period > n) return out;
    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    double s = window_sum(values, p);
    out[p - 1] = s / pd;
    for (size_t j = 0; j + p < n; ++j) {
        s = s - values[j] + values[p + j];
        out[p + j] = s / pd;
    }
    return out;
}

}  // namespace tw
