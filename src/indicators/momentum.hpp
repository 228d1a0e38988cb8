// Momentum indicators over a whole series: the relative strength index and the stochastic
// oscillator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/result.hpp"
#include "indicators/data_error.hpp"
#include "indicators/trend.hpp"

namespace tw {

// A price change split into its gain and its loss: a NaN change gives gain 0 and a NaN loss.
// Masks instead of a branch: the sign of a price change is a coin flip. The masks stay SSE2
// intrinsics: the lane vocabulary's scalar keep_if passes through a general register, and with it
// the compiled RSI loop keeps the other of two NaN operands in places (x86 keeps the first), so
// NaN results change their sign bit (the RSI tests in test_array_indicators.cpp compare the bits).
struct GainLoss {
    double gain, loss;
    static GainLoss of(double change) {
#if defined(__SSE2__)
        const __m128d c = _mm_set_sd(change);
        const __m128d up = _mm_cmpgt_sd(c, _mm_setzero_pd());
        const __m128d negated = _mm_xor_pd(c, _mm_set_sd(-0.0));
        return GainLoss{_mm_cvtsd_f64(_mm_and_pd(up, c)), _mm_cvtsd_f64(_mm_andnot_pd(up, negated))};
#else
        return change > 0 ? GainLoss{change, 0.0} : GainLoss{0.0, -change};
#endif
    }
};

// RSI from the average gain and loss: 100 when there is no loss, whatever the gains.
inline double rsi_from_averages(double avg_gain, double avg_loss) {
    return avg_loss == 0 ? 100.0 : 100.0 - 100.0 / (avg_gain / avg_loss + 1.0);
}

// Wilder-smoothed RSI, seeded with the mean gain and loss of the first `period` changes; the
// first value is at index `period`.
Result<Series, DataError> rsi(std::span<const double> data, uint64_t period);

struct StochasticSeries {
    Series k, d;
};

struct StochasticPeriods {
    uint64_t k_period = 14;
    uint64_t d_period = 3;
};

// %K: the close's place in the window's high-low range in percent (50 where the window has no
// range), from index k_period - 1; %D: the mean of the last d_period %K values.
Result<StochasticSeries, DataError> stochastic(std::span<const double> high, std::span<const double> low,
                                               std::span<const double> close, const StochasticPeriods& periods);

}  // namespace tw
