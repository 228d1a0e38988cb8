// Momentum indicators over a whole series: the relative strength index and the stochastic
// oscillator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "indicators/data_error.hpp"

namespace tw {

// A price change split into its gain and its loss: a NaN change gives gain 0 and a NaN loss.
struct GainLoss {
    double gain, loss;
    static GainLoss of(double change) { return change > 0 ? GainLoss{change, 0.0} : GainLoss{0.0, -change}; }
};

// RSI from the average gain and loss: 100 when there is no loss, whatever the gains.
inline double rsi_from_averages(double avg_gain, double avg_loss) {
    return avg_loss == 0 ? 100.0 : 100.0 - 100.0 / (avg_gain / avg_loss + 1.0);
}

// Wilder-smoothed RSI, seeded with the mean gain and loss of the first `period` changes; the
// first value is at index `period`.
Result<std::vector<double>, DataError> rsi(std::span<const double> data, uint64_t period);

struct StochasticSeries {
    std::vector<double> k, d;
};

// %K: the close's place in the window's high-low range in percent (50 where the window has no
// range), from index k_period - 1; %D: the mean of the last d_period %K values.
Result<StochasticSeries, DataError> stochastic(std::span<const double> high, std::span<const double> low,
                                               std::span<const double> close, uint64_t k_period,
                                               uint64_t d_period);

}  // namespace tw
