/*
 * Tests the asset-id check and the split of portfolio volatility into per-asset parts on a
 * three-asset covariance model. It covers the exact refusal messages and the order in which
 * refusals are tried, a hand-worked case with one asset held, and, for random weights, that the
 * parts add up to the volatility.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/risk_contrib.hpp"

namespace {

tw::RiskModel model3() {
    tw::RiskModel m;
    // This is a row-major, symmetric 3x3 covariance, read as cov[i * 3 + k]. Its diagonal of 0.04,
    // 0.09 and 0.0225 gives per-period volatilities of 0.2, 0.3 and 0.15.
    m.cov = {0.04, 0.006, -0.002, 0.006, 0.09, 0.01, -0.002, 0.01, 0.0225};
    m.asset_ids = {"AAA", "BBB", "CCC"};
    m.n_assets = 3;
    m.periods_per_year = 252.0;
    m.shrinkage_intensity = 0.25;
    m.n_obs = 250;
    return m;
}

// Both helpers reduce a status to ok or to its message, so each table row compares a single
// string.
std::string check_message(const tw::RiskModel& m, const std::vector<std::string>& names) {
    auto s = tw::check_asset_ids(m, names);
    return s.ok() ? std::string("ok") : s.error().message();
}

std::string contrib_message(const tw::RiskModel& m, const std::vector<double>& w) {
    auto r = tw::compute_risk_contributions(m, w);
    return r.ok() ? std::string("ok") : r.error().message();
}

// The count is compared before the names. Names are then compared exactly, and the first position
// that differs is reported.
TEST(CheckAssetIds, CountThenFirstDifferingPosition) {
    const tw::RiskModel m = model3();
    const struct {
        std::vector<std::string> names;
        const char* message;
    } cases[] = {
        {{"AAA", "BBB", "CCC"}, "ok"},
        {{"AAA", "BBB"}, "asset ids mismatch: model has 3 assets, caller supplied 2"},
        {{"X", "Y", "Z", "W"}, "asset ids mismatch: model has 3 assets, caller supplied 4"},
        {{"AAA", "CCC", "BBB"}, "asset ids mismatch: position 1: model 'BBB' vs caller 'CCC'"},
        {{"aaa", "BBB", "CCC"}, "asset ids mismatch: position 0: model 'AAA' vs caller 'aaa'"},  // case-sensitive
        {{"AAA", "BBB", "CCC "}, "asset ids mismatch: position 2: model 'CCC' vs caller 'CCC '"},  // no trimming
    };
    for (const auto& c : cases) EXPECT_EQ(check_message(m, c.names), c.message);
}

// Refusals come in the order count, finiteness, then variance. Finiteness reports the first bad
// column scanning left to right, so the inf at column 0 is reported ahead of the later NaN.
TEST(RiskContributions, RefusalsInStepOrder) {
    const tw::RiskModel m = model3();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> w;
        const char* message;
    } cases[] = {
        {{0.2, 0.3, 0.5, 0.0}, "shape mismatch: 4 weights for 3 assets"},
        {{0.2, nan}, "shape mismatch: 2 weights for 3 assets"},  // the count comes before finiteness
        {{0.2, 0.3, nan}, "non-finite value at row 0, col 2"},
        {{std::numeric_limits<double>::infinity(), nan, 0.1}, "non-finite value at row 0, col 0"},
        {{0.0, 0.0, 0.0}, "degenerate input: portfolio variance 0.000 is not positive; risk decomposition undefined"},
        // Weights so large that the variance overflows to inf - inf: refused, not split into NaNs.
        {{1e308, -1e306, 0.0}, "degenerate input: portfolio variance NaN is not positive; risk decomposition undefined"},
    };
    for (const auto& c : cases) EXPECT_EQ(contrib_message(m, c.w), c.message);
}

// With weights (1, 0, 0) the variance is 0.04 and the volatility 0.2. Each marginal is covariance
// column 0 divided by 0.2, giving 0.2, 0.03 and -0.01. Only asset 0 carries a contribution, which
// is 100 % of the total.
TEST(RiskContributions, ClosedFormForOneAssetHeld) {
    const tw::RiskModel m = model3();
    auto r = tw::compute_risk_contributions(m, {1.0, 0.0, 0.0});
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r->marginal[0], 0.2);
    EXPECT_DOUBLE_EQ(r->marginal[1], 0.006 / 0.2);
    EXPECT_DOUBLE_EQ(r->marginal[2], -0.002 / 0.2);
    EXPECT_EQ(r->contribution, (std::vector<double>{r->marginal[0], 0.0, -0.0}));
    EXPECT_DOUBLE_EQ(r->pct_contribution[0], 1.0);
    EXPECT_EQ(r->pct_contribution[1], 0.0);
    EXPECT_DOUBLE_EQ(r->total_vol_annualized, std::sqrt(0.04 * 252.0));
}

TEST(RiskContributions, PartsAddUpToTheVolatility) {
    const tw::RiskModel m = model3();
    // A fixed seed keeps the twenty weight draws the same on every run.
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int rep = 0; rep < 20; ++rep) {
        const std::vector<double> w = {u(gen), u(gen), u(gen)};  // any sum, negatives included
        double var = 0.0;
        for (size_t i = 0; i < 3; ++i)
            for (size_t k = 0; k < 3; ++k) var += w[i] * m.cov[i * 3 + k] * w[k];
        auto r = tw::compute_risk_contributions(m, w);
        ASSERT_TRUE(r.ok());
        const double vol = std::sqrt(var);
        // The parts sum to w'Σw / vol, which equals vol itself for any weights, negative ones
        // included.
        EXPECT_NEAR(r->contribution[0] + r->contribution[1] + r->contribution[2], vol, 1e-14);
        EXPECT_NEAR(r->pct_contribution[0] + r->pct_contribution[1] + r->pct_contribution[2], 1.0, 1e-12);
        for (size_t i = 0; i < 3; ++i) {
            // Exact equality holds because each contribution is the weight times its marginal.
            EXPECT_EQ(r->contribution[i], w[i] * r->marginal[i]);
            EXPECT_NEAR(r->marginal[i] * vol, m.cov[i * 3] * w[0] + m.cov[i * 3 + 1] * w[1] + m.cov[i * 3 + 2] * w[2],
                        1e-15);
        }
        EXPECT_NEAR(r->total_vol_annualized, vol * std::sqrt(252.0), 1e-13);
    }
}

}  // namespace
