#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "indicators/data_error.hpp"
#include "indicators/trend.hpp"
#include "indicators/volatility.hpp"
#include "indicator_testing.hpp"

namespace {

using tw_testing::expect_series;
using tw_testing::NaN;
using tw_testing::Series;

TEST(IndicatorKernels, DataErrorMessages) {
    EXPECT_EQ(tw::DataError::length_mismatch(5, 4).message(), "Data length mismatch: expected 5, got 4");
    EXPECT_EQ(tw::DataError::length_mismatch(18446744073709551615ull, 0).message(),
              "Data length mismatch: expected 18446744073709551615, got 0");
    auto e = tw::DataError::invalid_parameter("SMA period must be > 0");
    EXPECT_EQ(e.kind, tw::DataErrorKind::InvalidParameter);
    EXPECT_EQ(e.message(), "Invalid parameter: SMA period must be > 0");
}

struct AverageCase {
    const char* name;
    Series values;
    uint64_t period;
    Series sma;
    Series ema;
};

TEST(IndicatorKernels, MovingAveragesWarmUpAndValues) {
    const Series one_to_five{1, 2, 3, 4, 5};
    const std::vector<AverageCase> cases{
        // EMA: seeded with the mean 2, alpha 0.5.
        {"period 3", one_to_five, 3, {NaN, NaN, 2, 3, 4}, {NaN, NaN, 2, 3, 4}},
        // A window as long as the data defines exactly the last value.
        {"period = n", one_to_five, 5, {NaN, NaN, NaN, NaN, 3}, {NaN, NaN, NaN, NaN, 3}},
        {"period > n", one_to_five, 6, {NaN, NaN, NaN, NaN, NaN}, {NaN, NaN, NaN, NaN, NaN}},
        {"period 1 is the input", one_to_five, 1, one_to_five, one_to_five},
        // EMA seed (2+4)/2 = 3, alpha 2/3: 3/3 + 6*2/3 = 5, then 5/3 + 8*2/3 = 7.
        {"period 2", {2, 4, 6, 8}, 2, {NaN, 3, 5, 7}, {NaN, 3, 5, 7}},
        {"EMA lags a jump", {10, 10, 10, 40, 40}, 2, {NaN, 10, 10, 25, 40}, {NaN, 10, 10, 30, 110.0 / 3.0}},
        {"empty", {}, 3, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sma = tw::sma_kernel(c.values, c.period);
        ASSERT_TRUE(sma.ok());
        expect_series(*sma, c.sma);
        auto ema = tw::ema_kernel(c.values, c.period);
        ASSERT_TRUE(ema.ok());
        expect_series(*ema, c.ema);
    }
}

TEST(IndicatorKernels, SmaCarriesItsRunningSum) {
    // 1e16 + 1 rounds to 1e16; a carried sum then reads 0 + 1 = 1 (mean 0.5) where a fresh
    // window sum would give 2 (mean 1). The carried sum is the defined result.
    auto r = tw::sma_kernel(Series{1e16, 1, 1, 1}, 2);
    ASSERT_TRUE(r.ok());
    expect_series(*r, {NaN, 5e15, 0.5, 0.5}, 0.0);

    // A NaN stays in the running sum after it leaves the window.
    auto p = tw::sma_kernel(Series{1, 2, NaN, 4, 5, 6}, 2);
    ASSERT_TRUE(p.ok());
    expect_series(*p, {NaN, 1.5, NaN, NaN, NaN, NaN});

    // EMA: a NaN poisons every later value too, but earlier ones stand.
    auto e = tw::ema_kernel(Series{1, 3, NaN, 4}, 1);
    ASSERT_TRUE(e.ok());
    expect_series(*e, {1, 3, NaN, NaN});
}

TEST(IndicatorKernels, MovingAveragesRefuseZeroPeriod) {
    for (const Series& values : {Series{}, Series{1, 2, 3}}) {
        auto sma = tw::sma_kernel(values, 0);
        ASSERT_FALSE(sma.ok());
        EXPECT_EQ(sma.error().message(), "Invalid parameter: SMA period must be > 0");
        auto ema = tw::ema_kernel(values, 0);
        ASSERT_FALSE(ema.ok());
        EXPECT_EQ(ema.error().message(), "Invalid parameter: EMA period must be > 0");
    }
}

TEST(IndicatorKernels, AtrTrueRangeAndWilderSmoothing) {
    // Gap up: the second true range is |11 - 9.5| = 1.5, not the bar's own range 1.
    auto two = tw::atr_kernel(Series{10, 11}, Series{9, 10}, Series{9.5, 10.5}, 1);
    ASSERT_TRUE(two.ok());
    expect_series(*two, {1, 1.5});

    // TR = 1, 1.5, 2, 2 (|9 - 11|), 3 (|13 - 10|).
    const Series high{10, 11, 12, 11, 13}, low{9, 10, 10, 9, 11}, close{9.5, 10.5, 11, 10, 12};
    auto r = tw::atr_kernel(high, low, close, 3);
    ASSERT_TRUE(r.ok());
    // Seed (1 + 1.5 + 2) / 3 = 1.5; then 1.5 * 2/3 + 2/3 = 5/3; then 5/3 * 2/3 + 3/3 = 19/9.
    expect_series(*r, {NaN, NaN, 1.5, 5.0 / 3.0, 19.0 / 9.0});

    // ATR needs more bars than its period, unlike the moving averages.
    for (uint64_t period : {5u, 6u}) {
        auto full = tw::atr_kernel(high, low, close, period);
        ASSERT_TRUE(full.ok());
        expect_series(*full, {NaN, NaN, NaN, NaN, NaN});
    }
    auto empty = tw::atr_kernel(Series{}, Series{}, Series{}, 3);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(IndicatorKernels, AtrSkipsNanCandidates) {
    // Bar 1's high is missing: only |low - prev close| = |10 - 9.5| is a number.
    auto a = tw::atr_kernel(Series{10, NaN}, Series{9, 10}, Series{9.5, 10.5}, 1);
    ASSERT_TRUE(a.ok());
    expect_series(*a, {1, 0.5});
    // Previous close missing: the bar's own range 11 - 10 stands.
    auto b = tw::atr_kernel(Series{10, 11}, Series{9, 10}, Series{NaN, 10.5}, 1);
    ASSERT_TRUE(b.ok());
    expect_series(*b, {1, 1});
    // All three candidates missing: NaN, carried through the smoothing.
    auto c = tw::atr_kernel(Series{10, NaN, 12}, Series{9, NaN, 11}, Series{9.5, 10, 11.5}, 1);
    ASSERT_TRUE(c.ok());
    expect_series(*c, {1, NaN, NaN});
}

TEST(IndicatorKernels, AtrErrors) {
    const Series five{1, 2, 3, 4, 5}, four{1, 2, 3, 4}, six{1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        Series high, low, close;
        uint64_t period;
        std::string message;
    };
    const std::vector<Case> cases{
        {"short low", five, four, five, 14, "Data length mismatch: expected 5, got 4"},
        {"long low", five, six, five, 14, "Data length mismatch: expected 5, got 6"},
        // The high's length is reported first when both differ.
        {"both differ", six, four, five, 14, "Data length mismatch: expected 5, got 6"},
        // Expected is the close's length.
        {"short close", five, five, four, 14, "Data length mismatch: expected 4, got 5"},
        {"lengths before period", five, four, five, 0, "Data length mismatch: expected 5, got 4"},
        {"zero period", five, five, five, 0, "Invalid parameter: ATR period must be > 0"},
        {"zero period, empty", {}, {}, {}, 0, "Invalid parameter: ATR period must be > 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tw::atr_kernel(c.high, c.low, c.close, c.period);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto r = tw::atr_kernel(five, four, five, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tw::DataErrorKind::LengthMismatch);
    EXPECT_EQ(r.error().expected, 5u);
    EXPECT_EQ(r.error().got, 4u);
}

}  // namespace
