// Helpers shared by the indicator tests: series comparison and seeded random bars.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace tw_testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();
using Series = std::vector<double>;

// A copy as a plain vector (of a result series, say).
template <class V>
Series plain(const V& v) {
    return Series(v.begin(), v.end());
}

// Element-wise comparison where NaN only matches NaN; tol 0 asks for identical values.
inline void expect_series(std::span<const double> got, const Series& want, double tol = 1e-12) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "index " << i << " is " << got[i];
        } else if (tol == 0.0) {
            EXPECT_EQ(got[i], want[i]) << "index " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], tol * std::fmax(1.0, std::fabs(want[i]))) << "index " << i;
        }
    }
}

// A seeded random walk of bars with real ranges: low <= close <= high.
struct RandomBars {
    Series high, low, close;

    explicit RandomBars(size_t n, uint64_t seed = 7) {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> step(0.0, 1.0);
        std::uniform_real_distribution<double> spread(0.0, 1.5);
        double c = 100.0;
        for (size_t i = 0; i < n; ++i) {
            c += step(gen);
            close.push_back(c);
            high.push_back(c + spread(gen));
            low.push_back(c - spread(gen));
        }
    }
};

// Bars with the awkward cases an indicator must survive, made from a random walk.
struct BarShape {
    const char* name;
    void (*shape)(RandomBars&);
};
inline const BarShape kBarShapes[] = {
    {"random walk", [](RandomBars&) {}},
    {"NaN gaps",
     [](RandomBars& b) {
         for (size_t i = 3; i < b.close.size(); i += 7) b.high[i] = NaN;
         for (size_t i = 5; i < b.close.size(); i += 11) b.low[i] = NaN;
         for (size_t i = 8; i < b.close.size(); i += 13) b.close[i] = NaN;
     }},
    {"flat stretch",
     [](RandomBars& b) {
         for (size_t i = 4; i < std::min<size_t>(b.close.size(), 40); ++i) b.high[i] = b.low[i] = b.close[i] = 7.0;
     }},
    {"high below low", [](RandomBars& b) { std::swap(b.high, b.low); }},
    // Prices on a tick grid, as markets quote them, where a bar's high can rise exactly as far as
    // its low falls: a tie in directional movement, which counts for neither side. The grid is
    // 1/4 (exact in binary, so equal moves are equal bits), and every third bar is such a bar.
    {"ticks, equal up and down moves",
     [](RandomBars& b) {
         auto tick = [](double x) { return std::round(x * 4.0) / 4.0; };
         for (Series* s : {&b.high, &b.low, &b.close})
             for (double& x : *s) x = tick(x);
         for (size_t i = 2; i < b.close.size(); i += 3) {
             b.high[i] = b.high[i - 1] + 0.5;
             b.low[i] = b.low[i - 1] - 0.5;
             b.close[i] = std::clamp(b.close[i], b.low[i], b.high[i]);
         }
     }},
};

}  // namespace tw_testing
