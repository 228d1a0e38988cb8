/*
 * Checks the factor-panel analytics against small hand-built panels whose rows are dates and whose
 * columns are assets. It covers validation, the finite-index and average-rank helpers, the per-row
 * winsorize, z-score and rank transforms, momentum, weighted composites and the rank information
 * coefficient. Each test builds its inputs with panel and compares results with expect_same or
 * exact equality. Failures are compared as full message strings. Where several inputs are wrong at
 * once, the cases fix which check is reported first, so reordering the checks in the library
 * changes these messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/factor_panel.hpp"

namespace {

using namespace tw;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a matrix without checking that values holds rows * cols entries, so shape mismatches can
// be fed to the code under test.
RowMajorMatrix panel(uint64_t rows, uint64_t cols, std::vector<double> values) {
    return RowMajorMatrix{std::move(values), rows, cols};
}

// Equal values, NaN equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    // Sizes are asserted first so the loop never indexes past got; EXPECT_DOUBLE_EQ allows a
    // difference of up to four units in the last place.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] = " << got[i];
        else
            EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " [" << i << "]";
    }
}

template <class R>
std::string error_of(const R& r) {
    // Yields a placeholder for a success, so a test expecting an error fails with a readable value
    // instead of calling error() on a result that has none.
    return r.ok() ? std::string("(no error)") : r.error().message();
}

TEST(FactorPanelShared, ValidatePanel) {
    struct Case {
        RowMajorMatrix p;
        std::string message;  // empty: valid
    };
    // NaN is a valid missing value and zero rows is valid. The length is checked before the
    // values. The first infinity in row-major order is the one named, so -inf at flat index 2 is
    // reported ahead of inf at index 3.
    const Case cases[] = {
        {panel(2, 2, {1, kNaN, 3, 4}), ""},
        {panel(0, 5, {}), ""},
        {panel(2, 3, {1, 2, 3, 4, 5}), "shape mismatch: expected 2x3=6 values, got 5"},
        {panel(2, 3, {1, 2, 3, 4, 5, kInf}), "non-finite value at row 1, col 2"},
        {panel(2, 3, {1, 2, -kInf, kInf, 5, 6}), "non-finite value at row 0, col 2"},
    };
    for (const auto& c : cases) {
        const auto s = validate_panel(c.p);
        EXPECT_EQ(s.ok() ? "" : s.error().message(), c.message);
    }
    // Large panels are scanned in blocks, two values at a time: an infinity in a later block, in the
    // odd last value, or behind NaN is still the first one reported.
    struct Far {
        size_t index;
        double value;
        std::string message;
    };
    // Flat indices map to row index / 401 and column index % 401: 1202 is row 2, col 400; 700 is
    // row 1, col 299; 511 and 512 are row 1, cols 110 and 111. A NaN at the last index is no
    // error.
    const Far far[] = {
        {1202, kInf, "non-finite value at row 2, col 400"},
        {700, -kInf, "non-finite value at row 1, col 299"},
        {511, kInf, "non-finite value at row 1, col 110"},
        {512, -kInf, "non-finite value at row 1, col 111"},
        {1202, kNaN, ""},
    };
    for (const auto& f : far) {
        // Every third value is finite (i - 600, so negative, zero and positive values appear) and
        // the rest are NaN; none of the listed indices is a multiple of 3, so each held NaN before
        // being replaced.
        RowMajorMatrix p = panel(3, 401, std::vector<double>(1203, kNaN));
        for (size_t i = 0; i < p.values.size(); i += 3) p.values[i] = static_cast<double>(i) - 600.0;
        p.values[f.index] = f.value;
        if (f.index == 700) p.values[1100] = kInf;  // a later one is not reported
        const auto s = validate_panel(p);
        EXPECT_EQ(s.ok() ? "" : s.error().message(), f.message) << f.index;
    }
}

// Only fully finite entries count: NaN and both infinities are skipped, and a length of 0 gives no
// indices.
TEST(FactorPanelShared, FiniteIndicesAndAverageRanks) {
    const double row[] = {1.0, kNaN, kInf, -2.0, -kInf, 0.0};
    EXPECT_EQ(finite_indices(row, 6), (std::vector<size_t>{0, 3, 5}));
    EXPECT_TRUE(finite_indices(row, 0).empty());
    struct Case {
        std::vector<double> values, ranks;
    };
    // Ranks are zero-based and tied values share the mean of the positions they occupy: in {2, 9,
    // 2, 1, 9, 2} the 1 gets 0, the three 2s fill positions 1 to 3 and get 2, and the two 9s fill
    // 4 and 5 and get 4.5. 0.0 and -0.0 tie.
    const Case cases[] = {
        {{}, {}},
        {{7.0}, {0.0}},
        {{3, 1, 2}, {2, 0, 1}},
        {{1, 1, 2}, {0.5, 0.5, 2}},
        {{0.0, -0.0, 5}, {0.5, 0.5, 2}},
        {{4, 4, 4, 4}, {1.5, 1.5, 1.5, 1.5}},
        {{2, 9, 2, 1, 9, 2}, {2, 4.5, 2, 0, 4.5, 2}},
    };
    // Exact equality is usable because every expected rank is a whole or half number.
    for (const auto& c : cases) EXPECT_EQ(average_ranks(c.values), c.ranks);
}

TEST(FactorPanels, Winsorize) {
    std::vector<double> ten;
    for (int i = 10; i >= 1; --i) ten.push_back(i);
    struct Case {
        RowMajorMatrix in;
        double pct;
        std::vector<double> out;
    };
    // With ten values and pct 0.1, k = floor(0.1 * 10) = 1: the largest value is lowered to the
    // next largest (10 to 9) and the smallest raised to the next smallest (1 to 2). Only a row's
    // finite values are counted and clipped; NaN cells stay, and rows of one or two finite values
    // get k = 0 at 0.4.
    const Case cases[] = {
        {panel(1, 10, ten), 0.1, {9, 9, 8, 7, 6, 5, 4, 3, 2, 2}},
        {panel(1, 10, ten), 0.0, ten},
        {panel(1, 10, ten), 0.25, {8, 8, 8, 7, 6, 5, 4, 3, 3, 3}},  // k = floor(2.5) = 2
        {panel(1, 5, {5, 1, 4, 2, 3}), 0.1, {5, 1, 4, 2, 3}},      // k = 0
        {panel(2, 3, {kNaN, 4, kNaN, 1, kNaN, 100}), 0.4, {kNaN, 4, kNaN, 1, kNaN, 100}},
        {panel(1, 6, {1, kNaN, 2, 3, 4, 50}), 0.2, {2, kNaN, 2, 3, 4, 4}},  // five finite: k = 1
        {panel(0, 4, {}), 0.1, {}},
    };
    for (const auto& c : cases) {
        const auto r = winsorize_panel(c.in, c.pct);
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(r->rows, c.in.rows);
        EXPECT_EQ(r->cols, c.in.cols);
        expect_same(r->values, c.out, "pct " + std::to_string(c.pct));
    }
    struct Bad {
        RowMajorMatrix in;
        double pct;
        std::string message;
    };
    // pct must lie in [0, 0.5), and NaN is rejected. An invalid panel is reported before an
    // invalid pct, while an empty 0x0 panel passes validation and lets the pct error through.
    const Bad bad[] = {
        {panel(1, 2, {1, 2}), 0.5, "degenerate input: winsorize pct must be in [0, 0.5), got 0.5"},
        {panel(1, 2, {1, 2}), -0.1, "degenerate input: winsorize pct must be in [0, 0.5), got -0.1"},
        {panel(1, 2, {1, 2}), kNaN, "degenerate input: winsorize pct must be in [0, 0.5), got NaN"},
        {panel(0, 0, {}), 1.0, "degenerate input: winsorize pct must be in [0, 0.5), got 1"},
        {panel(1, 2, {1, kInf}), 0.7, "non-finite value at row 0, col 1"},  // the panel first
    };
    for (const auto& b : bad) EXPECT_EQ(error_of(winsorize_panel(b.in, b.pct)), b.message);
}

TEST(FactorPanels, ZScoreAndRank) {
    const double z = 1.0 / std::sqrt(2.0 / 3.0);  // population standard deviation sqrt(2/3)
    struct Case {
        RowMajorMatrix in;
        uint64_t min_names;
        std::vector<double> zscore, rank;
    };
    // For {1, 2, 3} the mean is 2 and the population variance is (1 + 0 + 1) / 3 = 2/3, giving -z,
    // 0, z. Ranks are average ranks divided by the count - 1, so 0, 1, 2 become 0, 0.5, 1, and the
    // tie in {1, 1, 2} gives 0.5 / 2 = 0.25. A row with fewer finite values than min_names is all
    // NaN in both outputs.
    const Case cases[] = {
        {panel(1, 3, {1, 2, 3}), 2, {-z, 0, z}, {0, 0.5, 1}},
        {panel(1, 3, {3, 1, 2}), 2, {z, -z, 0}, {1, 0, 0.5}},
        {panel(1, 3, {1, 1, 2}), 2, {-1.0 / std::sqrt(2.0), -1.0 / std::sqrt(2.0), std::sqrt(2.0)}, {0.25, 0.25, 1}},
        {panel(1, 3, {1, kNaN, 3}), 2, {-1, kNaN, 1}, {0, kNaN, 1}},
        {panel(1, 3, {1, kNaN, 3}), 3, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}},
        {panel(1, 3, {kNaN, 5, kNaN}), 2, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}},
        // All finite values equal: no spread to scale by, but their ranks still tie.
        {panel(1, 3, {4, 4, 4}), 2, {kNaN, kNaN, kNaN}, {0.5, 0.5, 0.5}},
        {panel(2, 2, {2, 1, kNaN, 7}), 2, {1, -1, kNaN, kNaN}, {1, 0, kNaN, kNaN}},
        {panel(3, 0, {}), 2, {}, {}},
    };
    for (const auto& c : cases) {
        const auto zr = zscore_panel(c.in, c.min_names);
        const auto rr = rank_panel(c.in, c.min_names);
        ASSERT_TRUE(zr.ok() && rr.ok());
        expect_same(zr->values, c.zscore, "zscore");
        expect_same(rr->values, c.rank, "rank");
        EXPECT_EQ(rr->rows, c.in.rows);
        EXPECT_EQ(zr->cols, c.in.cols);
    }
    // min_names below 2 is rejected even for an empty panel, with the given number in the message;
    // a bad panel is still reported ahead of it.
    for (uint64_t m : {0, 1}) {
        const std::string want = "degenerate input: min_names must be >= 2, got " + std::to_string(m);
        EXPECT_EQ(error_of(zscore_panel(panel(0, 0, {}), m)), want);
        EXPECT_EQ(error_of(rank_panel(panel(0, 0, {}), m)), want);
    }
    EXPECT_EQ(error_of(zscore_panel(panel(1, 1, {-kInf}), 0)), "non-finite value at row 0, col 0");
}

TEST(FactorPanels, Momentum) {
    // Column 0 holds 10, 11, 12, NaN and column 1 holds 20, 0, 25, -3. Row t compares the price
    // skip rows back with the price lookback rows back, so lookback 2, skip 1 at row 2 gives 11 /
    // 10 - 1. A zero or NaN price at either end gives NaN (0 / 20, 25 / 0), as does a negative end
    // price (-3 / 25), and rows earlier than the lookback stay NaN.
    const RowMajorMatrix prices = panel(4, 2, {10, 20, 11, 0, 12, 25, kNaN, -3});
    struct Case {
        uint64_t lookback, skip;
        std::vector<double> out;
    };
    const Case cases[] = {
        {1, 0, {kNaN, kNaN, 11.0 / 10.0 - 1.0, kNaN, 12.0 / 11.0 - 1.0, kNaN, kNaN, kNaN}},
        {2, 1, {kNaN, kNaN, kNaN, kNaN, 11.0 / 10.0 - 1.0, kNaN, 12.0 / 11.0 - 1.0, kNaN}},
        {2, 0, {kNaN, kNaN, kNaN, kNaN, 12.0 / 10.0 - 1.0, 25.0 / 20.0 - 1.0, kNaN, kNaN}},
        {4, 0, std::vector<double>(8, kNaN)},
        {9, 3, std::vector<double>(8, kNaN)},
    };
    for (const auto& c : cases) {
        const auto r = momentum_panel(prices, c.lookback, c.skip);
        ASSERT_TRUE(r.ok()) << error_of(r);
        for (size_t i = 0; i < c.out.size(); ++i) {
            if (std::isnan(c.out[i]))
                EXPECT_TRUE(std::isnan(r->values[i])) << c.lookback << "/" << c.skip << " [" << i << "]";
            else
                EXPECT_EQ(r->values[i], c.out[i]) << c.lookback << "/" << c.skip << " [" << i << "]";
        }
    }
    // skip must be below lookback, so lookback 0 always fails; the panel check comes before it, as
    // the last line shows.
    EXPECT_EQ(error_of(momentum_panel(prices, 0, 0)), "degenerate input: need 0 <= skip < lookback, got lookback=0 skip=0");
    EXPECT_EQ(error_of(momentum_panel(prices, 3, 3)), "degenerate input: need 0 <= skip < lookback, got lookback=3 skip=3");
    EXPECT_EQ(error_of(momentum_panel(panel(1, 1, {kInf}), 0, 0)), "non-finite value at row 0, col 0");
}

TEST(FactorPanels, CompositeScores) {
    const RowMajorMatrix a = panel(2, 2, {1, 2, kNaN, 4});
    const RowMajorMatrix b = panel(2, 2, {5, kNaN, 7, 8});
    // Weights are scaled to sum to 1, here 1/4 and 3/4; a cell is NaN when either factor's cell is
    // NaN.
    const auto r = composite_scores({view_of(a), view_of(b)}, {1, 3});
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->rows, 2u);
    expect_same(r->values, {1 * 0.25 + 5 * 0.75, kNaN, kNaN, 4 * 0.25 + 8 * 0.75}, "weights 1, 3");
    // A zero weight still passes its factor's NaN on; -0.0 counts as 0.
    const auto zero = composite_scores({view_of(a), view_of(b)}, {-0.0, 2});
    ASSERT_TRUE(zero.ok());
    expect_same(zero->values, {5, kNaN, kNaN, 8}, "weights -0, 2");
    // An odd cell count (the last cell summed on its own) and a single factor.
    const RowMajorMatrix c = panel(1, 3, {1, kNaN, 3}), d = panel(1, 3, {2, 2, -kNaN});
    const auto odd = composite_scores({view_of(c), view_of(d)}, {1, 1});
    ASSERT_TRUE(odd.ok());
    expect_same(odd->values, {1.5, kNaN, kNaN}, "odd cell count");
    EXPECT_FALSE(std::signbit(odd->values[2]));  // every missing cell is the same NaN
    const auto single = composite_scores({view_of(c)}, {4});
    ASSERT_TRUE(single.ok());
    expect_same(single->values, {1, kNaN, 3}, "single factor");
    // Zero rows still yields a result that carries the column count.
    const RowMajorMatrix none = panel(0, 3, {});
    const auto empty = composite_scores({view_of(none), view_of(none)}, {1, 1});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->cols, 3u);
    EXPECT_TRUE(empty->values.empty());

    struct Bad {
        std::vector<RowMajorMatrix> factors;
        std::vector<double> weights;
        std::string message;
    };
    const RowMajorMatrix wide = panel(2, 3, {1, 2, 3, 4, 5, 6});
    const RowMajorMatrix inf = panel(2, 2, {1, kInf, 3, 4});
    const RowMajorMatrix inf_late = panel(2, 2, {1, 2, 3, -kInf});
    const RowMajorMatrix odd_inf = panel(1, 3, {1, 2, kInf});
    // Checks run in this order: factors present, each shape against factor 0, weight count,
    // finiteness of every panel, then the weights. So {a, inf} with weights 1, -1 reports the
    // infinity. Two weights of 1.7e308 are each finite but add up to infinity, and that pair is
    // rejected too.
    const Bad bad[] = {
        {{}, {}, "no factor panels supplied"},
        {{a, wide}, {1}, "factor 1 shape 2x3 differs from factor 0 shape 2x2"},
        {{a, b}, {1}, "shape mismatch: 1 weights for 2 factors"},
        {{a, inf}, {1, -1}, "non-finite value at row 0, col 1"},
        // With usable weights the scan runs inside the summing pass: still factor 0's first.
        {{inf_late, inf}, {1, 1}, "non-finite value at row 1, col 1"},
        {{a, inf}, {1, 1}, "non-finite value at row 0, col 1"},
        {{odd_inf, odd_inf}, {1, 1}, "non-finite value at row 0, col 2"},
        {{a, b}, {1, -1}, "degenerate input: factor weights must be non-negative and sum to a positive number, got [1.0, -1.0]"},
        {{a, b}, {0, 0}, "degenerate input: factor weights must be non-negative and sum to a positive number, got [0.0, 0.0]"},
        {{a, b}, {1, kNaN}, "degenerate input: factor weights must be non-negative and sum to a positive number, got [1.0, NaN]"},
        {{a, b}, {kInf, 1e-5}, "degenerate input: factor weights must be non-negative and sum to a positive number, got [inf, 1e-5]"},
        {{a, b}, {1.7e308, 1.7e308}, "degenerate input: factor weights must be non-negative and sum to a positive number, got [1.7e308, 1.7e308]"},
    };
    for (const auto& c : bad) {
        // Views refer to the matrices held by c, which stay alive for the call.
        std::vector<PanelView> views;
        for (const auto& f : c.factors) views.push_back(view_of(f));
        EXPECT_EQ(error_of(composite_scores(views, c.weights)), c.message);
    }
}

TEST(RankICTest, ScoresSkipsAndSummaries) {
    // Three assets, horizon 1: date 0 ranks agree (1), date 1 reverses them (-1), date 2 has factor
    // ranks 0, 1, 2 against return ranks 0, 2, 1 (0.5), date 3 is the last row.
    const RowMajorMatrix factor = panel(4, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3, 9, 9, 9});
    const RowMajorMatrix prices = panel(4, 3, {100, 100, 100, 101, 102, 103, 103, 102, 101, 103, 104.03, 102.01});
    // Forward returns over one row: on date 0 the prices rise 1, 2 and 3 % in factor order, a
    // correlation of 1. On date 2 the returns are 0, about 1.99 % and 1 %, ranked 0, 2, 1, and
    // Spearman's 1 - 6 * 2 / (3 * 8) gives 0.5. The standard deviation divides by n - 1 = 2, and t
    // = mean / (sd / sqrt(3)).
    const auto r = rank_ic(factor, prices, 1, 2);
    ASSERT_TRUE(r.ok()) << error_of(r);
    expect_same(r->daily_ic, {1.0, -1.0, 0.5, kNaN}, "daily");
    const double mean = (1.0 - 1.0 + 0.5) / 3.0;
    const double sd = std::sqrt(((1 - mean) * (1 - mean) + (-1 - mean) * (-1 - mean) + (0.5 - mean) * (0.5 - mean)) / 2);
    EXPECT_DOUBLE_EQ(r->mean_ic, mean);
    EXPECT_DOUBLE_EQ(r->stdev_ic, sd);
    EXPECT_DOUBLE_EQ(r->t_stat, mean / (sd / std::sqrt(3.0)));
    EXPECT_DOUBLE_EQ(r->t_stat_deflated, r->t_stat);
    EXPECT_EQ(r->n_dates_scored, 3u);
    // With horizon 1, n_independent equals the 3 dates scored and the deflated t equals t.
    EXPECT_EQ(r->n_independent, 3.0);
    EXPECT_EQ(r->overlap_days, 1u);
    // mean_names averages the count of assets used on each scored date.
    EXPECT_EQ(r->mean_names, 3.0);

    // Horizon 2: dates 0 and 1; n_independent = 1, t deflated by sqrt(2).
    const auto h2 = rank_ic(factor, prices, 2, 2);
    ASSERT_TRUE(h2.ok());
    EXPECT_EQ(h2->n_dates_scored, 2u);
    EXPECT_EQ(h2->n_independent, 1.0);
    EXPECT_EQ(h2->overlap_days, 2u);
    EXPECT_DOUBLE_EQ(h2->t_stat_deflated, h2->t_stat / std::sqrt(2.0));
    EXPECT_TRUE(std::isnan(h2->daily_ic[2]) && std::isnan(h2->daily_ic[3]));
}

TEST(RankICTest, AssetsDroppedPerDateAndDatesSkipped) {
    // Date 0: asset 2's end price is NaN, asset 3's start price is 0 -> two pairs left.
    // Date 1: the factor ties everywhere -> skipped. Date 2: one asset's factor NaN, one negative
    // price -> a single pair, below min_names.
    const RowMajorMatrix factor = panel(4, 4, {1, 2, 3, 4, 5, 5, 5, 5, kNaN, 1, 2, 3, 0, 0, 0, 0});
    const RowMajorMatrix prices =
        panel(4, 4, {10, 10, 10, 0, 11, 12, kNaN, 10, 10, 10, 10, 10, 11, -1, 12, kNaN});
    const auto r = rank_ic(factor, prices, 1, 2);
    ASSERT_TRUE(r.ok()) << error_of(r);
    // Only date 0 is scored, with assets 0 and 1 rising in both factor and return, so mean_ic is
    // 1. Every spread-based summary is NaN, because a single value has no sample deviation.
    // mean_names counts that date's 2 assets.
    expect_same(r->daily_ic, {1.0, kNaN, kNaN, kNaN}, "daily");
    EXPECT_EQ(r->n_dates_scored, 1u);
    EXPECT_EQ(r->mean_ic, 1.0);
    EXPECT_TRUE(std::isnan(r->stdev_ic));
    EXPECT_TRUE(std::isnan(r->t_stat));
    EXPECT_TRUE(std::isnan(r->t_stat_deflated));
    EXPECT_EQ(r->n_independent, 1.0);
    EXPECT_EQ(r->mean_names, 2.0);
    // min_names 3 leaves nothing.
    const auto none = rank_ic(factor, prices, 1, 3);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->n_dates_scored, 0u);
}

TEST(RankICTest, NothingScored) {
    const RowMajorMatrix f = panel(3, 2, {1, 2, 1, 2, 1, 2});
    const RowMajorMatrix p = panel(3, 2, {1, 1, 2, 3, 3, 5});
    // A horizon that reaches past the last row leaves no date with a forward price. overlap_days
    // still echoes the horizon, and every summary, mean_names included, is NaN.
    for (uint64_t horizon : {3, 4, 1000}) {
        const auto r = rank_ic(f, p, horizon, 2);
        ASSERT_TRUE(r.ok());
        expect_same(r->daily_ic, {kNaN, kNaN, kNaN}, "daily");
        EXPECT_EQ(r->n_dates_scored, 0u);
        EXPECT_EQ(r->n_independent, 0.0);
        EXPECT_EQ(r->overlap_days, horizon);
        for (double v : {r->mean_ic, r->stdev_ic, r->t_stat, r->t_stat_deflated, r->mean_names})
            EXPECT_TRUE(std::isnan(v));
    }
    // Identical daily values: standard deviation 0, so no t-statistic.
    const auto same = rank_ic(f, p, 1, 2);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->n_dates_scored, 2u);
    EXPECT_EQ(same->stdev_ic, 0.0);
    EXPECT_TRUE(std::isnan(same->t_stat));
}

TEST(RankICTest, MessagesInCheckOrder) {
    const RowMajorMatrix ok = panel(2, 2, {1, 2, 3, 4});
    const RowMajorMatrix wide = panel(2, 3, {1, 2, 3, 4, 5, 6});
    const RowMajorMatrix inf_a = panel(2, 2, {1, 2, kInf, 4});
    const RowMajorMatrix inf_b = panel(2, 2, {1, -kInf, 3, 4});
    struct Case {
        // References, so the matrices above must outlive the case array.
        const RowMajorMatrix &f, &p;
        uint64_t horizon, min_names;
        std::string message;
    };
    // Shape comes first, then finiteness of factor before prices, then horizon, then min_names.
    // Each case is wrong in every check from its reported one onward, so its message fixes that
    // order.
    const Case cases[] = {
        {ok, wide, 0, 0, "factor is 2x2 but prices is 2x3"},
        {inf_a, inf_b, 0, 0, "non-finite value at row 1, col 0"},
        {ok, inf_b, 0, 0, "non-finite value at row 0, col 1"},
        {ok, ok, 0, 0, "degenerate input: horizon must be >= 1"},
        {ok, ok, 1, 1, "degenerate input: min_names must be >= 2, got 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(rank_ic(c.f, c.p, c.horizon, c.min_names)), c.message);
}

}  // namespace
