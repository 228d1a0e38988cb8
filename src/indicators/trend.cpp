#include "indicators/trend.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "indicators/volatility.hpp"

namespace tw {

template <class Out>
Result<Out, DataError> ema_series(std::span<const double> values, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("EMA period must be > 0"));
    const size_t n = values.size();
    Out out = warmup_series<Out>(n, first_full_window(n, period));
    if (period > n) return out;
    const size_t p = static_cast<size_t>(period);
    const Smoothing ema = Smoothing::ema(period);
    double v = sum_first(values, p) / static_cast<double>(period);
    out[p - 1] = v;
    for (size_t i = p; i < n; ++i) {
        read_ahead(values.data(), i), write_ahead(out.data(), i);
        out[i] = v = ema.next(v, values[i]);
    }
    return out;
}

template <class Out>
Result<Out, DataError> sma_series(std::span<const double> values, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("SMA period must be > 0"));
    const size_t n = values.size();
    Out out = warmup_series<Out>(n, first_full_window(n, period));
    if (period > n) return out;
    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    double s = sum_first(values, p);
    out[p - 1] = s / pd;
    for (size_t j = 0; j + p < n; ++j) {
        read_ahead(values.data(), p + j), write_ahead(out.data(), p + j);
        s = s - values[j] + values[p + j];
        out[p + j] = s / pd;
    }
    return out;
}

template Result<Series, DataError> ema_series<Series>(std::span<const double>, uint64_t);
template Result<std::vector<double>, DataError> ema_series<std::vector<double>>(std::span<const double>, uint64_t);
template Result<Series, DataError> sma_series<Series>(std::span<const double>, uint64_t);
template Result<std::vector<double>, DataError> sma_series<std::vector<double>>(std::span<const double>, uint64_t);

Result<MacdSeries, DataError> macd(std::span<const double> data, const MacdPeriods& periods) {
    const uint64_t fast_period = periods.fast_period, slow_period = periods.slow_period,
                   signal_period = periods.signal_period;
    if (fast_period == 0 || slow_period == 0 || signal_period == 0)
        return err(DataError::invalid_parameter("MACD periods must be > 0"));
    if (fast_period >= slow_period)
        return err(DataError::invalid_parameter("MACD fast period must be < slow period"));
    const size_t n = data.size();
    // The signal's seed is the mean of the line over [s - 1, s + g - 2]; with fewer line values
    // the signal stays NaN. A NaN line value carries into every later signal value.
    const bool has_line = slow_period <= n;
    const bool seeded = has_line && signal_period - 1 <= n - slow_period;
    const size_t seed_at = seeded ? static_cast<size_t>(slow_period - 1 + (signal_period - 1)) : n;
    MacdSeries r{warmup_series(n, first_full_window(n, slow_period)), warmup_series(n, seed_at),
                 warmup_series(n, seed_at)};
    if (!has_line) return r;

    // One pass with both averages as running values; each is the EMA kernel's series exactly
    // (same seed sums, same smoothing), and the slow seed's left-to-right sum continues the fast one's.
    const size_t f = static_cast<size_t>(fast_period), s = static_cast<size_t>(slow_period);
    const Smoothing fast_ema = Smoothing::ema(fast_period), slow_ema = Smoothing::ema(slow_period),
                    signal_ema = Smoothing::ema(signal_period);
    double sum = sum_first(data, f);
    double fast = sum / static_cast<double>(fast_period);
    for (size_t i = f; i < s; ++i) {
        sum += data[i];
        fast = fast_ema.next(fast, data[i]);
    }
    double slow = sum / static_cast<double>(slow_period);
    double* line = r.line.data();
    double* signal = r.signal.data();
    double* hist = r.histogram.data();
    line[s - 1] = fast - slow;

    double line_sum = 0.0 + line[s - 1];
    size_t i = s;
    for (; i < n && i <= seed_at; ++i) {
        read_ahead(data.data(), i), write_ahead(line, i);
        fast = fast_ema.next(fast, data[i]);
        slow = slow_ema.next(slow, data[i]);
        line[i] = fast - slow;
        line_sum += line[i];
    }
    if (!seeded) return r;
    double sig = line_sum / static_cast<double>(signal_period);
    signal[seed_at] = sig;
    hist[seed_at] = line[seed_at] - sig;
    for (; i < n; ++i) {
        read_ahead(data.data(), i), write_ahead(line, i), write_ahead(signal, i), write_ahead(hist, i);
        fast = fast_ema.next(fast, data[i]);
        slow = slow_ema.next(slow, data[i]);
        const double l = fast - slow;
        sig = signal_ema.next(sig, l);
        line[i] = l;
        signal[i] = sig;
        hist[i] = l - sig;
    }
    return r;
}

Result<SupertrendSeries, DataError> supertrend(std::span<const double> high, std::span<const double> low,
                                               std::span<const double> close, const SupertrendParams& params) {
    const uint64_t period = params.period;
    const double multiplier = params.multiplier;
    TW_TRY(check_lengths(close.size(), {high.size(), low.size()}));
    if (period == 0) return err(DataError::invalid_parameter("Supertrend period must be > 0"));
    const size_t n = close.size();
    SupertrendSeries r{warmup_series(n, n <= period ? n : static_cast<size_t>(period) - 1), std::vector<int8_t>(n, 0)};
    if (n <= period) return r;
    // The ATR as the kernel computes it, taken bar by bar (no series of its own). Bands around
    // the midpoint; a NaN ATR gives NaN bands. A band only tightens while the previous close
    // stayed on its side of it, and a comparison with NaN is false, so a NaN never flips the
    // direction.
    double upper = 0.0, lower = 0.0, prev_close = 0.0;  // the previous close: see kept_from_previous_bar
    int8_t dir = 0;
    const size_t first = static_cast<size_t>(period) - 1;
    atr_values(high, low, close, period, [&](size_t i, double atr) {
        const double mid = (high[i] + low[i]) * 0.5;
        const double bu = mid + atr * multiplier, bl = mid - atr * multiplier;
        if (i == first) {
            upper = bu;
            lower = bl;
            dir = upper >= close[i] ? -1 : 1;
        } else {
            upper = (!std::isnan(bu) && upper >= prev_close) ? std::min(bu, upper) : bu;
            lower = (!std::isnan(bl) && lower <= prev_close) ? std::max(bl, lower) : bl;
            if (dir > 0) {
                if (close[i] < lower) dir = -1;
            } else if (close[i] > upper) {
                dir = 1;
            }
        }
        write_ahead(r.supertrend.data(), i);
        r.supertrend[i] = dir < 0 ? upper : lower;
        r.direction[i] = dir;
        prev_close = close[i];
    });
    return r;
}

}  // namespace tw
