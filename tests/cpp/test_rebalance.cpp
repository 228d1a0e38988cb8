/*
 * Tests for simulate_rebalance_policy: hand-priced single dates, the calendar and band policies,
 * the minimum trade size, DP charges, each cost segment against indian_fill_costs, and the refusal
 * messages in the order the checks run. The helpers args, run and message_of build arguments
 * around a default capital of 100,000 and unwrap the result. reference_simulation restates the
 * whole simulation as a plain loop over dates and assets. The RebalanceLanes fixture runs the
 * bit-for-bit comparison and the panel-scan refusals twice, once with the four-lane build allowed
 * and once without it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/rebalance.hpp"
#include "core/lanes.hpp"
#include "row_major.hpp"

namespace {

using tw::RebalanceArgs;
using tw::RowMajorMatrix;
using tw_test::matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Absolute tolerance for money amounts traced by hand, which are exact only to a few decimal
// places.
constexpr double kTol = 1e-9;

// Fields not set here keep the struct's defaults. The expected values below imply a DP charge of
// 15.34 per asset sold, no minimum trade, and 252 periods a year.
RebalanceArgs args(const std::vector<std::vector<double>>& prices, const std::vector<std::vector<double>>& targets,
                   std::string policy = "calendar", double param = 1.0, std::string segment = "equity_delivery") {
    RebalanceArgs a;
    a.prices = matrix(prices);
    a.target_weights = matrix(targets);
    a.initial_capital = 100000.0;
    a.policy = std::move(policy);
    a.policy_param = param;
    a.segment = std::move(segment);
    return a;
}

// On an error it records a non-fatal failure and returns an empty result, so the test reports the
// refusal message instead of stopping inside the helper.
tw::RebalanceSimResult run(const RebalanceArgs& a) {
    auto r = tw::simulate_rebalance_policy(a);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : tw::RebalanceSimResult{};
}

// A success maps to "ok", so refusal tables can also list cases that must pass.
std::string message_of(const RebalanceArgs& a) {
    auto r = tw::simulate_rebalance_policy(a);
    return r.ok() ? std::string("ok") : r.error().message();
}

TEST(RebalanceSimulation, OneAssetDeliveryBuy) {
    const auto r = run(args({{100.0}}, {{1.0}}));
    // 1000 shares: STT 100, exchange 3.07, SEBI 0.1, stamp 15, GST 0.18 x 3.17 = 0.5706.
    EXPECT_NEAR(r.cost_regulatory[0], 118.7406, kTol);
    EXPECT_EQ(r.cost_brokerage[0], 0.0);
    EXPECT_EQ(r.cost_dp[0], 0.0);
    EXPECT_NEAR(r.equity_curve[0], 99881.2594, kTol);
    EXPECT_EQ(r.turnover[0], 0.5);
    EXPECT_EQ(r.n_rebalances, 1u);
    EXPECT_EQ(r.n_trades, 1u);
    // Drag is the total cost over the mean equity over the horizon in years: 118.7406 / 99881.2594
    // / (1 / 252) ≈ 0.29958.
    EXPECT_NEAR(r.total_cost_drag_annualized, 0.2995820375088302, 1e-12);
}

// Prices (100, 50) then (110, 50), targets 0.5 / 0.5, equity_intraday.
const std::vector<std::vector<double>> kTwoPrices = {{100.0, 50.0}, {110.0, 50.0}};
const std::vector<std::vector<double>> kHalfHalf = {{0.5, 0.5}, {0.5, 0.5}};

// Equity after date 0 is 100000 − 2 × 21.0703 = 99957.8594; both legs buy, so no DP charge
// applies.
TEST(RebalanceSimulation, TwoAssetsTwoDatesCalendar) {
    const auto r = run(args(kTwoPrices, kHalfHalf, "calendar", 1.0, "equity_intraday"));
    // Date 0: two buys of 50,000, each brokerage 15 (under the cap), exchange 1.535, SEBI 0.05,
    // stamp 1.5, GST 0.18 x 16.585 = 2.9853: 21.0703 a leg.
    EXPECT_NEAR(r.cost_brokerage[0], 30.0, kTol);
    // Regulatory is each leg's total less its brokerage: 21.0703 − 15 = 6.0703, twice.
    EXPECT_NEAR(r.cost_regulatory[0], 2 * 6.0703, kTol);
    EXPECT_EQ(r.cost_dp[0], 0.0);
    EXPECT_NEAR(r.equity_curve[0], 99957.8594, kTol);
    EXPECT_EQ(r.turnover[0], 0.5);
    // Date 1: equity 104957.8594, half each is 52478.9297: sell 2521.0703 of the first, buy
    // 2478.9297 of the second.
    // sell: brokerage 0.75632109, STT 0.630267575, exchange 0.07739685821, SEBI 0.0025210703,
    //       GST 0.150523023332; total 1.61702961684
    // buy:  brokerage 0.74367891, exchange 0.07610314179, SEBI 0.0024789297, stamp 0.074367891,
    //       GST 0.148006976668; total 1.04463584916
    EXPECT_NEAR(r.cost_brokerage[1], 1.5, kTol);
    EXPECT_NEAR(r.cost_regulatory[1], 0.86070852684 + 0.30095693916, kTol);
    EXPECT_EQ(r.cost_dp[1], 15.34);  // one asset sold
    // Turnover is half the traded notional over the pre-trade equity. The notional is 2521.0703 +
    // 2478.9297 = 5000.
    EXPECT_NEAR(r.turnover[1], 5000.0 / 104957.8594 * 0.5, 1e-15);
    EXPECT_NEAR(r.equity_curve[1], 104957.8594 - 1.61702961684 - 1.04463584916 - 15.34, kTol);
    EXPECT_EQ(r.n_rebalances, 2u);
    EXPECT_EQ(r.n_trades, 4u);
    // The total cost sums both dates. The mean equity averages the two curve points. The horizon
    // is 2 dates over 252 a year.
    const double total = 30.0 + 2 * 6.0703 + 1.5 + 1.161665466 + 15.34;
    const double mean = (99957.8594 + 104939.857734534) / 2;
    EXPECT_NEAR(r.total_cost_drag_annualized, total / mean / (2.0 / 252.0), 1e-12);
}

// Drift deviations are 55000/104957.8594 − 0.5 ≈ 0.0240 and 0.5 − 50000/104957.8594 ≈ 0.0236, so
// half their sum is 0.0238.
TEST(RebalanceSimulation, BandTradesOnlyBeyondHalfTheDrift) {
    // On date 1 the weights drifted to 55000 / 104957.8594 and 50000 / 104957.8594: half the summed
    // drift is 0.0238.
    const auto wide = run(args(kTwoPrices, kHalfHalf, "band", 0.05, "equity_intraday"));
    EXPECT_EQ(wide.n_rebalances, 1u);
    EXPECT_EQ(wide.n_trades, 2u);
    EXPECT_EQ(wide.turnover[1], 0.0);
    EXPECT_EQ(wide.cost_brokerage[1], 0.0);
    EXPECT_NEAR(wide.equity_curve[1], 104957.8594, kTol);

    // "BAND" in capitals selects the band policy. A band of 0.02 is under the 0.0238 drift, so
    // date 1 trades exactly as the calendar run does.
    const auto narrow = run(args(kTwoPrices, kHalfHalf, "BAND", 0.02, "equity_intraday"));
    const auto calendar = run(args(kTwoPrices, kHalfHalf, "calendar", 1.0, "equity_intraday"));
    EXPECT_EQ(narrow.n_rebalances, 2u);
    EXPECT_EQ(narrow.equity_curve, calendar.equity_curve);
}

TEST(RebalanceSimulation, CalendarEveryFiveDates) {
    std::vector<std::vector<double>> prices, targets;
    for (int t = 0; t < 12; ++t) {
        prices.push_back({100.0 + t, 100.0 - t});  // drifting, so every allowed date trades
        targets.push_back({0.5, 0.5});
    }
    // "Calendar" with a param of 5 trades on dates 0, 5 and 10 only, so there are 3 rebalances out
    // of 12 dates.
    const auto r = run(args(prices, targets, "Calendar", 5.0));
    EXPECT_EQ(r.n_rebalances, 3u);
    for (size_t t = 0; t < 12; ++t) EXPECT_EQ(r.turnover[t] > 0.0, t % 5 == 0) << t;
    // A count beyond the integer range saturates: only date 0 trades.
    EXPECT_EQ(run(args(prices, targets, "calendar", 1e30)).n_rebalances, 1u);
}

TEST(RebalanceSimulation, LegsBelowTheMinimumAreSkipped) {
    auto a = args(kTwoPrices, kHalfHalf, "calendar", 1.0, "equity_intraday");
    // Both date-0 legs are 50,000, under 60,000, so nothing trades and the equity stays at the
    // starting capital with zero drag.
    a.min_trade_value = 60000.0;
    const auto r = run(a);
    EXPECT_EQ(r.n_rebalances, 0u);
    EXPECT_EQ(r.n_trades, 0u);
    EXPECT_EQ(r.equity_curve, (std::vector<double>{100000.0, 100000.0}));
    for (const auto* series : {&r.turnover, &r.cost_regulatory, &r.cost_brokerage, &r.cost_dp})
        EXPECT_EQ(*series, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(r.total_cost_drag_annualized, 0.0);

    // Only the date-1 legs (2521 and 2479) fall below 3000.
    a.min_trade_value = 3000.0;
    const auto r2 = run(a);
    EXPECT_EQ(r2.n_rebalances, 1u);
    EXPECT_EQ(r2.n_trades, 2u);
}

TEST(RebalanceSimulation, PartOfTheEquityStaysInCash) {
    // The holdings stay worth 60,000 on date 1 while the equity has fallen by the costs, so the
    // target 60 % of it requires a sale and one DP charge.
    const auto r = run(args({{100.0}, {100.0}}, {{0.6}, {0.6}}));
    // 60,000 bought: STT 60, exchange 1.842, SEBI 0.06, stamp 9, GST 0.18 x 1.902 = 0.34236.
    const double cost = 60.0 + 1.842 + 0.06 + 9.0 + 0.34236;
    EXPECT_NEAR(r.equity_curve[0], 100000.0 - cost, kTol);
    // Date 1 sells back to 60 % of the lower equity.
    EXPECT_NEAR(r.turnover[1], (60000.0 - 0.6 * (100000.0 - cost)) / (100000.0 - cost) * 0.5, 1e-15);
    EXPECT_EQ(r.cost_dp[1], 15.34);
}

TEST(RebalanceSimulation, OneDpChargePerAssetSoldPerDate) {
    // Date 0 buys about 30,000 of each asset. On date 1 the targets cut two of them to 0.1 and
    // raise the third to 0.5, which makes three buys and then three legs with two sells.
    auto a = args({{100.0, 100.0, 100.0}, {100.0, 100.0, 100.0}}, {{0.3, 0.3, 0.3}, {0.1, 0.1, 0.5}});
    a.dp_charge_per_isin = 10.0;
    const auto r = run(a);
    EXPECT_EQ(r.cost_dp[0], 0.0);    // buys only
    EXPECT_EQ(r.cost_dp[1], 20.0);   // two assets sold, one bought
    EXPECT_EQ(r.n_trades, 6u);
}

TEST(RebalanceSimulation, EverySegmentPricesItsLegsWithTheCostModel) {
    // Buy 1,000 x 100 on date 0, sell all of it at 120 on date 1.
    for (uint8_t code = 0; code < 8; ++code) {
        const auto seg = *tw::indian_segment_from_code(code);
        SCOPED_TRACE(tw::word_of(tw::kIndianSegmentWords, seg));
        const auto r = run(args({{100.0}, {120.0}}, {{1.0}, {0.0}}, "calendar", 1.0, tw::word_of(tw::kIndianSegmentWords, seg)));
        // The buy of 1000 × 100 uses the whole capital, and date 1 sells it all at 120. The 20,000
        // gain enters the expected equity together with both fills' costs and one DP charge.
        const auto buy = tw::indian_fill_costs(seg, true, 100000.0);
        const double buy_total = tw::indian_fill_total(buy);
        const double sell_notional = 1000.0 * 120.0;
        const auto sell = tw::indian_fill_costs(seg, false, sell_notional);
        EXPECT_EQ(r.cost_brokerage[0], buy.brokerage);
        EXPECT_EQ(r.cost_regulatory[0], buy_total - buy.brokerage);
        EXPECT_NEAR(r.cost_brokerage[1], sell.brokerage, kTol);
        EXPECT_NEAR(r.cost_regulatory[1], tw::indian_fill_total(sell) - sell.brokerage, kTol);
        EXPECT_EQ(r.cost_dp[1], 15.34);
        EXPECT_NEAR(r.equity_curve[1], 100000.0 - buy_total + 20000.0 - tw::indian_fill_total(sell) - 15.34, 1e-8);
    }
}

TEST(RebalanceSimulation, CashMayGoNegative) {
    // After a full buy the costs push cash below zero. On date 1, 100 % of that lower equity is
    // less than the holdings, so a sell leg trades and the run counts 2 rebalances.
    auto a = args({{100.0}, {100.0}}, {{1.0}, {1.0}}, "calendar", 1.0, "options_nfo");
    const auto r = run(a);
    // The flat 20 brokerage is paid from cash after a full buy.
    EXPECT_LT(r.equity_curve[0], 100000.0 - 20.0);
    EXPECT_EQ(r.n_rebalances, 2u);
}

// The simulation as the plain date-by-date, asset-by-asset loop, for valid arguments. The
// simulation's own loop must agree with it bit for bit.
tw::RebalanceSimResult reference_simulation(const RebalanceArgs& a) {
    const size_t rows = a.prices.rows, cols = a.prices.cols;
    // Dereferenced unchecked: the helper is called only with arguments the simulation accepts.
    const auto policy = *tw::parse_rebalance_policy(a.policy, a.policy_param);
    const auto seg = *tw::parse_cost_segment(a.segment);
    tw::RebalanceSimResult out;
    out.equity_curve = out.turnover = out.cost_regulatory = out.cost_brokerage = out.cost_dp =
        std::vector<double>(rows, 0.0);
    std::vector<double> shares(cols, 0.0);
    double cash = a.initial_capital, total_cost = 0.0;
    for (size_t t = 0; t < rows; ++t) {
        const double* p = &a.prices.values[t * cols];
        const double* w = &a.target_weights.values[t * cols];
        // Holdings are valued at today's prices before any trade. That value gives the equity that
        // weights, legs and turnover are measured against.
        double hv = 0.0;
        for (size_t j = 0; j < cols; ++j) hv += shares[j] * p[j];
        const double equity = cash + hv;
        bool trade;
        // Band: the run trades when half the summed absolute gap between current and target
        // weights exceeds the band. Date 0 always trades, since nothing is held yet.
        if (const auto* band = std::get_if<tw::RebalancePolicy::Band>(&policy.kind)) {
            double drift = 0.0;
            for (size_t j = 0; j < cols; ++j) drift += std::fabs(shares[j] * p[j] / equity - w[j]);
            trade = t == 0 || 0.5 * drift > band->band;
        } else {
            // Calendar: dates are counted from 0, so every_n = 5 trades on dates 0, 5, 10 and so
            // on.
            trade = t % std::get<tw::RebalancePolicy::Calendar>(policy.kind).every_n == 0;
        }
        if (trade) {
            double brokerage = 0.0, regulatory = 0.0, notional = 0.0;
            int sells = 0;
            bool traded = false;
            for (size_t j = 0; j < cols; ++j) {
                // Signed leg notional: positive buys, negative sells. Assets are processed in
                // column order, matching the order of the simulation's accumulations.
                const double v = w[j] * equity - shares[j] * p[j];
                // Zero legs and legs under the minimum are skipped outright. They count neither as
                // trades nor toward a rebalance.
                if (v == 0.0 || std::fabs(v) < a.min_trade_value) continue;
                const auto c = tw::indian_fill_costs(seg, v > 0.0, std::fabs(v));
                const double total = tw::indian_fill_total(c);
                // The share count moves by the notional over the price. Cash pays the notional
                // plus the fill's total cost, so a sell (v < 0) adds its proceeds less costs.
                shares[j] = shares[j] + v / p[j];
                cash = cash - v - total;
                brokerage += c.brokerage;
                regulatory += total - c.brokerage;
                notional += std::fabs(v);
                ++out.n_trades;
                if (v < 0.0) ++sells;
                traded = true;
            }
            // A date counts as a rebalance, and pays DP and records costs, only if at least one
            // leg traded. DP is one charge per asset sold that date.
            if (traded) {
                out.cost_dp[t] = sells * a.dp_charge_per_isin;
                out.cost_regulatory[t] = regulatory;
                out.cost_brokerage[t] = brokerage;
                cash = cash - out.cost_dp[t];
                out.turnover[t] = (notional / equity) * 0.5;
                total_cost += regulatory + brokerage + out.cost_dp[t];
                ++out.n_rebalances;
            }
        }
        // Equity is marked again after the trades at the same prices, so the curve already
        // reflects that date's costs.
        hv = 0.0;
        for (size_t j = 0; j < cols; ++j) hv += shares[j] * p[j];
        out.equity_curve[t] = cash + hv;
    }
    // Starting from -0.0 makes the first addition return the first equity exactly, since -0.0 + x
    // is x for every x, including +0.0.
    double sum = -0.0;
    for (double e : out.equity_curve) sum += e;
    // Cost over the mean equity over the horizon in years, rows / periods_per_year. For example, 2
    // dates at 252 a year give 2/252.
    out.total_cost_drag_annualized = total_cost / (sum / rows) / (rows / a.periods_per_year);
    return out;
}

// The four-lane (AVX2) build where this processor has one, and the baseline build.
class RebalanceLanes : public testing::TestWithParam<bool> {
protected:
    // Passing false forces the baseline build. TearDown allows the wide lanes again so later tests
    // are unaffected by this parameter.
    void SetUp() override { tw::allow_avx2_lanes(GetParam()); }
    void TearDown() override { tw::allow_avx2_lanes(true); }
};
INSTANTIATE_TEST_SUITE_P(Builds, RebalanceLanes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Wide" : "Baseline"; });

TEST_P(RebalanceLanes, MatchesThePlainLoopBitForBit) {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> ret(0.0003, 0.02);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const struct {
        const char* policy;
        double param;
        const char* segment;
        double min_trade;
        size_t cols;
    } cases[] = {
        {"calendar", 1.0, "equity_intraday", 0.0, 7},  {"calendar", 3.0, "equity_delivery", 0.0, 6},
        {"band", 0.02, "options_nfo", 0.0, 5},         {"calendar", 1.0, "futures_mcx", 150.0, 9},
        {"band", 0.01, "futures_cds", 50.0, 1},        {"calendar", 2.0, "options_cds", 0.0, 4},
        {"calendar", 1.0, "futures_nfo", 0.0, 11},     {"band", 0.005, "equity_intraday", 20.0, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.segment);
        // Forty dates of a log-normal random walk per case, with seeded draws so any mismatch
        // reproduces.
        const size_t rows = 40;
        std::vector<std::vector<double>> prices, targets;
        std::vector<double> px(c.cols, 100.0);
        for (size_t t = 0; t < rows; ++t) {
            for (double& x : px) x *= std::exp(ret(gen));
            prices.push_back(px);
            // Random long-only rows summing to at most 1, some weights exactly 0 (v = 0 legs).
            std::vector<double> w(c.cols);
            double sum = 0.0;
            // About one weight in five is exactly 0, which produces zero-notional legs to skip.
            // The rest are uniform draws.
            for (double& x : w) sum += (x = u(gen) < 0.2 ? 0.0 : u(gen));
            // Rows are rescaled to sum to 0.9, so 10 % stays in cash. A row of all zeros stays
            // zero rather than dividing by zero.
            for (double& x : w) x = sum > 0.0 ? x / sum * 0.9 : 0.0;
            // Each date with t % 7 == 3 repeats the previous row of targets, so band runs also
            // meet dates where only the prices drift.
            targets.push_back(t % 7 == 3 ? targets.back() : w);
        }
        RebalanceArgs a = args(prices, targets, c.policy, c.param, c.segment);
        a.min_trade_value = c.min_trade;
        const auto got = run(a);
        const auto want = reference_simulation(a);
        EXPECT_EQ(got.equity_curve, want.equity_curve);
        EXPECT_EQ(got.turnover, want.turnover);
        EXPECT_EQ(got.cost_regulatory, want.cost_regulatory);
        EXPECT_EQ(got.cost_brokerage, want.cost_brokerage);
        EXPECT_EQ(got.cost_dp, want.cost_dp);
        EXPECT_EQ(got.n_rebalances, want.n_rebalances);
        EXPECT_EQ(got.n_trades, want.n_trades);
        EXPECT_EQ(got.total_cost_drag_annualized, want.total_cost_drag_annualized);
        // Guards against a trivial agreement in which only date 0 ever traded.
        EXPECT_GT(got.n_rebalances, 1u);
    }
}

TEST(RebalanceSimulation, RefusalsInCheckOrder) {
    const std::vector<std::vector<double>> p = {{100.0, 50.0}, {110.0, 50.0}};
    const std::vector<std::vector<double>> w = {{0.5, 0.5}, {0.5, 0.5}};
    // Each case starts from a valid two-asset run and changes only the fields it names.
    auto with = [&](auto change) {
        RebalanceArgs a = args(p, w);
        change(a);
        return a;
    };
    const struct {
        const char* name;
        RebalanceArgs a;
        std::string message;
    } cases[] = {
        {"shape first", with([](RebalanceArgs& a) {
             a.target_weights = matrix({{0.5, 0.5, 0.0}});
             // The shape mismatch is reported even though the policy is also unknown, so the shape
             // check comes first.
             a.policy = "weekly";
         }),
         "target_weights shape 1x3 differs from prices 2x2"},
        {"calendar 2.5", with([](RebalanceArgs& a) { a.policy_param = 2.5; }),
         "calendar policy_param must be a whole number >= 1, got 2.5"},
        {"calendar 0", with([](RebalanceArgs& a) { a.policy_param = 0.0; }),
         "calendar policy_param must be a whole number >= 1, got 0"},
        {"calendar NaN", with([](RebalanceArgs& a) { a.policy_param = kNaN; }),
         "calendar policy_param must be a whole number >= 1, got NaN"},
        {"calendar inf", with([](RebalanceArgs& a) { a.policy_param = kInf; }),
         "calendar policy_param must be a whole number >= 1, got inf"},
        {"policy before segment", with([](RebalanceArgs& a) {
             // Unknown policy and segment words are reported in lower case, and the policy is
             // checked before the segment.
             a.policy = "Weekly";
             a.segment = "NSE";
         }),
         "unknown policy 'weekly'; expected 'calendar' or 'band'"},
        {"segment", with([](RebalanceArgs& a) { a.segment = "NSE"; }),
         "unknown segment 'nse'; expected one of equity_delivery, equity_intraday, futures_nfo, options_nfo, "
         "futures_mcx, options_mcx, futures_cds, options_cds"},
        {"NaN price before NaN target", with([](RebalanceArgs& a) {
             // Row-major with 2 columns: index 2 is row 1, col 0. The price scan runs before the
             // target scan, so this wins over the NaN target at row 0.
             a.prices.values[2] = kNaN;
             a.target_weights.values[0] = kNaN;
         }),
         "non-finite value at row 1, col 0"},
        {"inf target", with([](RebalanceArgs& a) { a.target_weights.values[3] = -kInf; }),
         "non-finite value at row 1, col 1"},
        {"empty panel after finiteness", with([](RebalanceArgs& a) {
             a.prices = RowMajorMatrix{{}, 0, 2};
             a.target_weights = RowMajorMatrix{{}, 0, 2};
             // The negative capital is not reported, so the empty-panel check comes before the
             // capital check.
             a.initial_capital = -1.0;
         }),
         "degenerate input: empty panel"},
        {"no assets", with([](RebalanceArgs& a) {
             a.prices = RowMajorMatrix{{}, 3, 0};
             a.target_weights = RowMajorMatrix{{}, 3, 0};
         }),
         "degenerate input: empty panel"},
        {"non-positive price", with([](RebalanceArgs& a) { a.prices.values[3] = -0.5; }),
         "degenerate input: non-positive price -0.5 at row 1, col 1"},
        {"zero price", with([](RebalanceArgs& a) { a.prices.values[1] = 0.0; }),
         "degenerate input: non-positive price 0 at row 0, col 1"},
        {"short weight", with([](RebalanceArgs& a) { a.target_weights.values[2] = -0.01; }),
         "degenerate input: target weights on date 1 must be long-only and sum <= 1 (sum 0.490000)"},
        {"sum above one", with([](RebalanceArgs& a) { a.target_weights.values[1] = 0.51; }),
         "degenerate input: target weights on date 0 must be long-only and sum <= 1 (sum 1.010000)"},
        {"capital", with([](RebalanceArgs& a) { a.initial_capital = 0.0; }),
         "degenerate input: initial_capital must be > 0, got 0"},
        {"capital inf", with([](RebalanceArgs& a) { a.initial_capital = kInf; }),
         "degenerate input: initial_capital must be > 0, got inf"},
        {"dp", with([](RebalanceArgs& a) { a.dp_charge_per_isin = -1.0; }),
         "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"},
        {"min trade", with([](RebalanceArgs& a) { a.min_trade_value = -0.01; }),
         "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"},
        {"NaN dp", with([](RebalanceArgs& a) { a.dp_charge_per_isin = kNaN; }),
         "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"},
        {"NaN min trade", with([](RebalanceArgs& a) { a.min_trade_value = kNaN; }),
         "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"},
        {"periods", with([](RebalanceArgs& a) { a.periods_per_year = 0.0; }),
         "degenerate input: periods_per_year must be > 0, got 0"},
        {"periods NaN", with([](RebalanceArgs& a) { a.periods_per_year = kNaN; }),
         "degenerate input: periods_per_year must be > 0, got NaN"},
        {"band zero", with([](RebalanceArgs& a) {
             a.policy = "band";
             a.policy_param = 0.0;
         }),
         "degenerate input: Band band must be a positive finite fraction"},
        {"band NaN", with([](RebalanceArgs& a) {
             a.policy = "band";
             a.policy_param = kNaN;
         }),
         "degenerate input: Band band must be a positive finite fraction"},
        {"costs larger than the capital", with([](RebalanceArgs& a) {
             a.initial_capital = 1.0;
             // Capital 1 with the flat options brokerage drives the equity negative. The failure
             // comes from the final drag, whose mean equity is not positive.
             a.segment = "options_nfo";
         }),
         "degenerate input: average equity or horizon not positive; cost drag undefined"},
    };
    // Message equality per case pins both the wording and which check fires first.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.a), c.message) << c.name;
}

// In each build: the scans are lane kernels.
TEST_P(RebalanceLanes, PanelScansReportTheFirstOffenderOfTheFirstCheck) {
    // 9 dates x 5 assets (rows in groups of four plus a tail, columns in pairs plus one; 45 prices,
    // all in the price scan's value-by-value tail), or 20 dates (100 prices: a full block of 64,
    // tested a lane group at a time, then the tail), every price 10 and every weight 0.1, then a
    // few values changed.
    struct Edit {
        // Selects which matrix the edit targets: prices when true, target weights otherwise.
        bool price;  // else a weight
        size_t row, col;
        double value;
    };
    const struct {
        const char* name;
        std::vector<Edit> edits;
        const char* message;
        // Nine dates by default. Cases that set 20 put their edits inside the full block of 64
        // prices.
        size_t rows = 9;
    } cases[] = {
        {"a later non-finite price outranks an earlier non-positive one",
         {{true, 1, 3, -2.0}, {true, 7, 4, kInf}, {true, 8, 0, kNaN}},
         "non-finite value at row 7, col 4"},
        {"a non-finite weight on the tail row outranks a short weight and a bad sum before it",
         {{false, 0, 0, -0.5}, {false, 2, 1, 0.9}, {false, 8, 2, kNaN}, {false, 8, 4, kInf}},
         "non-finite value at row 8, col 2"},
        {"a non-positive price outranks the target rows",
         {{false, 0, 0, -0.5}, {true, 6, 2, 0.0}, {true, 7, 0, -1.0}},
         "degenerate input: non-positive price 0 at row 6, col 2"},
        {"the first bad row in date order, inside a group of four",
         {{false, 6, 4, 0.7}, {false, 5, 0, -1e-11}},
         "degenerate input: target weights on date 5 must be long-only and sum <= 1 (sum 0.400000)"},
        {"a bad tail row", {{false, 8, 4, 0.7}},
         "degenerate input: target weights on date 8 must be long-only and sum <= 1 (sum 1.100000)"},
        {"a weight of -1e-12 and a sum of 1.000000001 pass",
         {{false, 3, 0, -1e-12}, {false, 4, 0, 0.5}, {false, 4, 1, 0.500000001}, {false, 4, 2, 0.0},
          {false, 4, 3, 0.0}, {false, 4, 4, 0.0}},
         "ok"},
        // Inside the full block: a zero, a negative zero and a negative price are each refused for
        // the price (a zero price let through fails only after the run, on its mean equity).
        {"a zero price inside a full block", {{true, 2, 0, 0.0}},
         "degenerate input: non-positive price 0 at row 2, col 0", 20},
        {"a negative zero price inside a full block", {{true, 7, 3, -0.0}},
         "degenerate input: non-positive price -0 at row 7, col 3", 20},
        {"a negative price inside a full block, before a zero in the tail", {{true, 11, 4, -3.0}, {true, 15, 1, 0.0}},
         "degenerate input: non-positive price -3 at row 11, col 4", 20},
        {"a NaN price inside a full block outranks an earlier non-positive one", {{true, 0, 1, -1.0}, {true, 4, 2, kNaN}},
         "non-finite value at row 4, col 2", 20},
        {"an infinite price inside a full block", {{true, 9, 4, kInf}}, "non-finite value at row 9, col 4", 20},
        {"a full block of clean prices, then a zero in the tail", {{true, 19, 4, 0.0}},
         "degenerate input: non-positive price 0 at row 19, col 4", 20},
    };
    for (const auto& c : cases) {
        // Every price is 10 and every weight 0.1, so each untouched row sums to 0.5. For example,
        // setting one weight to 0.7 gives a row sum of 1.1.
        RebalanceArgs a = args(std::vector<std::vector<double>>(c.rows, std::vector<double>(5, 10.0)),
                               std::vector<std::vector<double>>(c.rows, std::vector<double>(5, 0.1)));
        // Edits index row-major with 5 columns, so row r, col c is element r × 5 + c.
        for (const Edit& e : c.edits) (e.price ? a.prices : a.target_weights).values[e.row * 5 + e.col] = e.value;
        EXPECT_EQ(message_of(a), c.message) << c.name;
    }
}

TEST(RebalanceSimulation, ErrorKinds) {
    auto a = args({{100.0}}, {{1.0}});
    // An unknown policy word is a UserError. A NaN price is a PortfolioError of kind NonFinite.
    a.policy = "x";
    auto r = tw::simulate_rebalance_policy(a);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<tw::UserError>(r.error().kind));
    a = args({{kNaN}}, {{1.0}});
    r = tw::simulate_rebalance_policy(a);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(std::holds_alternative<tw::PortfolioError>(r.error().kind));
    EXPECT_TRUE(std::holds_alternative<tw::PortfolioError::NonFinite>(std::get<tw::PortfolioError>(r.error().kind).kind));
}

}  // namespace
