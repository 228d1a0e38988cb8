#include "indicators/strength.hpp"

#include <cmath>
#include <cstddef>

#include "core/lanes.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"

namespace tw {

namespace {

// One bar's directional movements and true range against the previous bar.
struct Movement {
    double plus_dm, minus_dm, tr;
};

// The movements bar after bar. The previous bar's values are kept from the step before, not read
// again (see kept_from_previous_bar in trend.hpp).
class MovementReader {
public:
    // Ready for bar `first` (>= 1).
    MovementReader(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   size_t first)
        : high_(high), low_(low), close_(close), prev_high_(high[first - 1]), prev_low_(low[first - 1]),
          prev_close_(close[first - 1]) {}

    // The movements of bar i, the bar after the previous call's.
    Movement next(size_t i) {
        const double h = high_[i], l = low_[i];
        const double up = h - prev_high_;
        const double down = prev_low_ - l;
        // Two selects each instead of && (which compiles to branches on a coin flip).
        const double plus = up > down ? up : 0.0;
        const double minus = down > up ? down : 0.0;
        const Movement m{up > 0 ? plus : 0.0, down > 0 ? minus : 0.0, true_range(h, l, prev_close_)};
        prev_high_ = h, prev_low_ = l, prev_close_ = close_[i];
        return m;
    }

private:
    std::span<const double> high_, low_, close_;
    double prev_high_, prev_low_, prev_close_;
};

// Wilder sums of the three movements: S = (S - S / p) + X. The two directional sums travel as one
// pair of lanes, so their divisions go to the divider together.
struct WilderSums {
    Lanes2 dm = lanes::constant<Lanes2>(0.0);  // (+DM, -DM)
    double tr = 0.0;

    void add(const Movement& m) {
        dm += Lanes2{m.plus_dm, m.minus_dm};
        tr += m.tr;
    }
    void roll(const Movement& m, Lanes2 pd2, double pd) {
        dm = (dm - dm / pd2) + Lanes2{m.plus_dm, m.minus_dm};
        tr = (tr - tr / pd) + m.tr;
    }
    // 0 without a positive true-range sum or without directional movement.
    double dx() const {
        if (!(tr > 0)) return 0.0;
        const Lanes2 di = (dm * 100.0) / tr;  // (+DI, -DI)
        const double total = di[0] + di[1];
        return total > 0 ? (std::fabs(di[0] - di[1]) * 100.0) / total : 0.0;
    }
    // dx() as a fraction whose quotient is dx(): (0, 1) where dx() is 0, so that the division can
    // run before its conditions are looked at.
    Lanes2 dx_fraction() const {
        const Lanes2 di = (dm * 100.0) / tr;
        const double total = di[0] + di[1];
        if (tr > 0 && total > 0) return Lanes2{std::fabs(di[0] - di[1]) * 100.0, total};
        return Lanes2{0.0, 1.0};
    }
};

}  // namespace
}  // namespace tw

#if defined(__SSE2__)
#define TW_LANE_KERNEL "indicators/adx_lanes-inl.hpp"
#include "core/lane_builds.hpp"
#endif

namespace tw {

Result<Series, DataError> adx(std::span<const double> high, std::span<const double> low,
                              std::span<const double> close, uint64_t period) {
    TW_TRY(check_lengths(close.size(), {high.size(), low.size()}));
    if (period == 0) return err(DataError::invalid_parameter("ADX period must be > 0"));
    const size_t n = close.size();
    const bool has_value = period <= n && n - period >= period;  // n >= 2p, without forming 2p
    Series out = warmup_series(n, has_value ? static_cast<size_t>(2 * period - 1) : n);
    if (!has_value) return out;

    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    const double pm1 = static_cast<double>(period - 1);
    const Lanes2 pd2 = lanes::constant<Lanes2>(pd);
    WilderSums sums;
    MovementReader bars(high, low, close, 1);
    for (size_t i = 1; i <= p; ++i) sums.add(bars.next(i));
    double dx_sum = 0.0;
    dx_sum += sums.dx();
    for (size_t i = p + 1; i < 2 * p; ++i) {
        sums.roll(bars.next(i), pd2, pd);
        dx_sum += sums.dx();
    }
    double v = dx_sum / pd;
    out[2 * p - 1] = v;
    size_t i = 2 * p;
#if defined(__SSE2__)
    // Built for AVX2 too (three-operand forms, fewer register copies): the same values.
    if (n - i >= 4) {
        double* o = out.data();
        i = TW_WIDEST(adx_interleaved(high, low, close, i, period, sums, v, o));
    }
#endif
    MovementReader rest(high, low, close, i);
    for (; i < n; ++i) {
        sums.roll(rest.next(i), pd2, pd);
        out[i] = v = (v * pm1 + sums.dx()) / pd;
    }
    return out;
}

Result<Series, DataError> vwap(std::span<const double> high, std::span<const double> low,
                               std::span<const double> close, std::span<const double> volume) {
    TW_TRY(check_lengths(close.size(), {high.size(), low.size(), volume.size()}));
    const size_t n = close.size();
    Series out = warmup_series(n, 0);
    double pv = 0.0, vol = 0.0;
    // Two rows at a time: the running sums stay in row order, while the typical prices and the
    // quotients (the expensive divisions) are formed side by side.
    size_t i = 0;
    for (; n - i >= 2; i += 2) {
        read_ahead(high.data(), i), read_ahead(low.data(), i), read_ahead(close.data(), i);
        read_ahead(volume.data(), i), write_ahead(out.data(), i);
        const Lanes2 v = lanes::load<Lanes2>(volume.data() + i);
        const Lanes2 h = lanes::load<Lanes2>(high.data() + i), l = lanes::load<Lanes2>(low.data() + i);
        const Lanes2 weighted = ((h + l) + lanes::load<Lanes2>(close.data() + i)) / 3.0 * v;
        const double pv0 = weighted[0] + pv, vol0 = vol + v[0];
        pv = weighted[1] + pv0;
        vol = vol0 + v[1];
        const Lanes2 vols = {vol0, vol};
        lanes::store(out.data() + i, lanes::where_positive_else(vols, Lanes2{pv0, pv} / vols, kIndicatorNaN));
    }
    for (; i < n; ++i) {
        const double tp = ((high[i] + low[i]) + close[i]) / 3.0;
        pv = tp * volume[i] + pv;
        vol = vol + volume[i];
        out[i] = vol > 0 ? pv / vol : kIndicatorNaN;
    }
    return out;
}

}  // namespace tw
