// The equity tracker: running peak from the initial capital, drawdown below it, the return on
// the previous sample, and the drawdown halt latch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "portfolio/equity.hpp"

using namespace tw;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
    double equity;
    double drawdown_pct;
    double ret;
    bool halted;
};

struct Case {
    const char* name;
    double capital;
    std::optional<double> limit;
    std::vector<Sample> samples;
};

}  // namespace

TEST(EquityTracker, HandComputedSamples) {
    const Case cases[] = {
        {"limit 10 % of 100",
         100.0,
         10.0,
         {{100.0, 0.0, 0.0, false},
          {95.0, 5.0, -0.05, false},
          {90.0, 10.0, -5.0 / 95.0, true},  // exactly the limit latches
          {120.0, 0.0, 30.0 / 90.0, true},  // and the latch stays
          {108.0, 10.0, -0.1, true},
          {0.0, 100.0, -1.0, true},
          {50.0, 70.0 / 120.0 * 100.0, 0.0, true}}},  // after exactly 0 the return is 0
        {"the peak starts at the initial capital",
         100.0,
         25.0,
         {{80.0, 20.0, 0.0, false}, {70.0, 30.0, -0.125, true}}},
        {"no limit never halts", 100.0, std::nullopt, {{1.0, 99.0, 0.0, false}, {0.5, 99.5, -0.5, false}}},
        {"a peak at or below 0 never halts",
         0.0,
         5.0,
         {{0.0, kNaN, 0.0, false}, {-10.0, std::numeric_limits<double>::infinity(), 0.0, false}}},
        {"a NaN drawdown never halts", 100.0, 1.0, {{100.0, 0.0, 0.0, false}, {kNaN, kNaN, kNaN, false}}},
    };
    for (const Case& c : cases) {
        EquityTracker t(c.capital, c.limit);
        EXPECT_FALSE(t.last()) << c.name;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            const EquityMark m = t.mark(s.equity);
            if (std::isnan(s.drawdown_pct)) {
                EXPECT_TRUE(std::isnan(m.drawdown_pct)) << c.name << " " << i;
            } else {
                EXPECT_DOUBLE_EQ(m.drawdown_pct, s.drawdown_pct) << c.name << " " << i;
            }
            if (std::isnan(s.ret)) {
                EXPECT_TRUE(std::isnan(m.ret)) << c.name << " " << i;
            } else {
                EXPECT_DOUBLE_EQ(m.ret, s.ret) << c.name << " " << i;
            }
            EXPECT_EQ(m.halted, s.halted) << c.name << " " << i;
            EXPECT_EQ(t.halted(), s.halted) << c.name << " " << i;
        }
    }
}

TEST(EquityTracker, PeakAndLastSample) {
    EquityTracker t(100.0, 50.0);
    EXPECT_EQ(t.peak(), 100.0);
    EXPECT_EQ(t.max_drawdown_pct(), 50.0);
    t.mark(130.0);
    t.mark(110.0);
    EXPECT_EQ(t.peak(), 130.0);
    EXPECT_EQ(t.last(), 110.0);
}
