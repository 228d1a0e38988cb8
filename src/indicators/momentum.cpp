#include "indicators/momentum.hpp"

#include <cstddef>

#include "core/lanes.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"

namespace tw {

Result<Series, DataError> rsi(std::span<const double> data, uint64_t period) {
    if (period == 0) return err(DataError::invalid_parameter("RSI period must be > 0"));
    const size_t n = data.size();
    const bool has_value = period < n;  // also false for n <= 1
    Series out = warmup_series(n, has_value ? static_cast<size_t>(period) : n);
    if (!has_value) return out;
    const size_t p = static_cast<size_t>(period);
    const double pd = static_cast<double>(period);
    double gains = 0.0, losses = 0.0;
    for (size_t i = 1; i <= p; ++i) {
        const GainLoss c = GainLoss::of(data[i] - data[i - 1]);
        gains += c.gain;
        losses += c.loss;
    }
    double avg_gain = gains / pd, avg_loss = losses / pd;
    out[p] = rsi_from_averages(avg_gain, avg_loss);
    // Two bars at a time: the averages run bar by bar (one chain of multiply-adds each), then the
    // two bars' RSI values, whose divisions do not feed the chains, are formed side by side. The
    // previous price is kept from the bar before (see kept_from_previous_bar in trend.hpp).
    const Smoothing wilder = Smoothing::wilder(period);
    double prev = data[p];
    auto step = [&](size_t i) {
        const double x = data[i];
        const GainLoss c = GainLoss::of(x - prev);
        prev = x;
        avg_gain = wilder.next(avg_gain, c.gain);
        avg_loss = wilder.next(avg_loss, c.loss);
    };
    size_t i = p + 1;
    for (; n - i >= 2; i += 2) {
        read_ahead(data.data(), i), write_ahead(out.data(), i);
        step(i);
        const double gain0 = avg_gain, loss0 = avg_loss;
        step(i + 1);
        const Lanes2 loss = {loss0, avg_loss};
        const Lanes2 value = 100.0 - 100.0 / (Lanes2{gain0, avg_gain} / loss + 1.0);
        lanes::store(out.data() + i, lanes::where_zero_else(loss, 100.0, value));
    }
    if (i < n) {
        step(i);
        out[i] = rsi_from_averages(avg_gain, avg_loss);
    }
    return out;
}

Result<StochasticSeries, DataError> stochastic(std::span<const double> high, std::span<const double> low,
                                               std::span<const double> close, const StochasticPeriods& periods) {
    const uint64_t k_period = periods.k_period, d_period = periods.d_period;
    TW_TRY(check_lengths(close.size(), {high.size(), low.size()}));
    if (k_period == 0 || d_period == 0) return err(DataError::invalid_parameter("Stochastic periods must be > 0"));
    const size_t n = close.size();
    const size_t k = static_cast<size_t>(k_period);
    const bool has_k = k_period <= n;
    const bool has_d = has_k && d_period - 1 <= n - k;
    const size_t d = static_cast<size_t>(d_period);
    const size_t first_d = has_d ? k - 1 + (d - 1) : n;
    StochasticSeries r{warmup_series(n, first_full_window(n, k_period)), warmup_series(n, first_d)};
    if (!has_k) return r;

    // The highest highs go to %K's array first; the lowest lows then turn them into %K, and %D
    // follows as soon as its d values of %K exist (from index k + d - 2; a NaN %K in the window
    // makes the sum, and so %D, NaN).
    double* pk = r.k.data();
    double* pd = r.d.data();
    window_extremes<true>(high, k_period, [&](size_t i, double hh) {
        write_ahead(pk, i);
        pk[i] = hh;
    });
    const double dd = static_cast<double>(d_period);
    window_extremes<false>(low, k_period, [&](size_t i, double ll) {
        read_ahead(pk, i), read_ahead(close.data(), i), write_ahead(pd, i);
        const double range = pk[i] - ll;
        pk[i] = range > 0 ? ((close[i] - ll) / range) * 100.0 : 50.0;
        if (i >= first_d) pd[i] = sum_first({pk + (i + 1 - d), d}, d) / dd;
    });
    return r;
}

}  // namespace tw
