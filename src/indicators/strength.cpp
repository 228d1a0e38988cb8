#include "indicators/strength.hpp"

#include <cmath>
#include <cstddef>

#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"

namespace tw {

namespace {

// One bar's directional movements and true range against the previous bar.
struct Movement {
    double plus_dm, minus_dm, tr;

    static Movement at(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                       size_t i) {
        const double up = high[i] - high[i - 1];
        const double down = low[i - 1] - low[i];
        return Movement{(up > 0 && up > down) ? up : 0.0, (down > up && down > 0) ? down : 0.0,
                        true_range(high[i], low[i], close[i - 1])};
    }
};

// Wilder sums of the three movements: S = (S - S / p) + X.
struct WilderSums {
    double plus = 0.0, minus = 0.0, tr = 0.0;

    void add(const Movement& m) {
        plus += m.plus_dm;
        minus += m.minus_dm;
        tr += m.tr;
    }
    void roll(const Movement& m, double pd) {
        plus = (plus - plus / pd) + m.plus_dm;
        minus = (minus - minus / pd) + m.minus_dm;
        tr = (tr - tr / pd) + m.tr;
    }
    // 0 without a positive true-range sum or without directional movement.
    double dx() const {
        if (!(tr > 0)) return 0.0;
        const double pdi = (plus * 100.0) / tr;
        const double mdi = (minus * 100.0) / tr;
        const double total = pdi + mdi;
        return total > 0 ? (std::fabs(pdi - mdi) * 100.0) / total : 0.0;
    }
};

}  // namespace

Result<std::vector<double>, DataError> adx(std::span<const double> high, std::span<const double> low,
                                           std::span<const double> close, uint64_t period) {
    if (auto st = check_lengths(close.size(), {high.size(), low.size()}); !st) return err(std::move(st).error());
    if (period == 0) return err(DataError::invalid_parameter("ADX period must be > 0"));
    const size_t n = close.size();
    std::vector<double> out = nan_series(n);
    if (period > n || n - period < period) return out;  // n < 2p, without forming 2p

    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    const double pm1 = static_cast<double>(period - 1);
    WilderSums sums;
    for (size_t i = 1; i <= p; ++i) sums.add(Movement::at(high, low, close, i));
    double dx_sum = 0.0;
    dx_sum += sums.dx();
    for (size_t i = p + 1; i < 2 * p; ++i) {
        sums.roll(Movement::at(high, low, close, i), pd);
        dx_sum += sums.dx();
    }
    double v = dx_sum / pd;
    out[2 * p - 1] = v;
    for (size_t i = 2 * p; i < n; ++i) {
        sums.roll(Movement::at(high, low, close, i), pd);
        out[i] = v = (v * pm1 + sums.dx()) / pd;
    }
    return out;
}

Result<std::vector<double>, DataError> vwap(std::span<const double> high, std::span<const double> low,
                                            std::span<const double> close, std::span<const double> volume) {
    if (auto st = check_lengths(close.size(), {high.size(), low.size(), volume.size()}); !st)
        return err(std::move(st).error());
    const size_t n = close.size();
    std::vector<double> out = nan_series(n);
    double pv = 0.0, vol = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double tp = ((high[i] + low[i]) + close[i]) / 3.0;
        pv = tp * volume[i] + pv;
        vol = vol + volume[i];
        if (vol > 0) out[i] = pv / vol;
    }
    return out;
}

}  // namespace tw
