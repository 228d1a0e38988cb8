#include "indicators/volatility.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tw {

Result<std::vector<double>, DataError> atr_kernel(std::span<const double> high,
                                                  std::span<const double> low,
                                                  std::span<const double> close, uint64_t period) {
    const size_t n = close.size();
    if (high.size() != n || low.size() != n) {
        const size_t got = high.size() != n ? high.size() : low.size();
        return err(DataError::length_mismatch(n, got));
    }
    if (period == 0) return err(DataError::invalid_parameter("ATR period must be > 0"));
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    if (period >= n) return out;

    std::vector<double> tr(n);
    tr[0] = high[0] - low[0];
    for (size_t i = 1; i < n; ++i) {
        // fmax drops a NaN candidate while another one is a number.
        const double hl = high[i] - low[i];
        const double hc = std::fabs(high[i] - close[i - 1]);
        const double lc = std::fabs(low[i] - close[i - 1]);
        tr[i] = std::fmax(std::fmax(hl, hc), lc);
    }

    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    double s = 0.0;
    for (size_t i = 0; i < p; ++i) s += tr[i];
    out[p - 1] = s / pd;
    const double w = 1.0 / pd;
    const double keep = 1.0 - w;
    for (size_t i = p; i < n; ++i) out[i] = out[i - 1] * keep + tr[i] * w;
    return out;
}

}  // namespace tw
