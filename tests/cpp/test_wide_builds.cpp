// Every function with a build for AVX2 (core/lanes.hpp), run in one process with the wide builds
// switched off and then on, the two answers compared: the lane builds promise the baseline's bits;
// the optimiser's AVX2+FMA dense kernels round differently and promise agreement within the solve
// tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analytics/dense.hpp"
#include "analytics/optimize.hpp"
#include "analytics/rebalance.hpp"
#include "core/lanes.hpp"
#include "indicator_testing.hpp"
#include "indicators/strength.hpp"
#include "indicators/volatility.hpp"
#include "row_major.hpp"

namespace {

using tw_testing::Inf;
using tw_testing::NaN;
using tw_testing::plain;
using tw_testing::RandomBars;
using Vec = std::vector<double>;

// One named output of one call; a refusal is an output with its message in the name.
struct Output {
    // The name is the key of the comparison: both runs must produce the same names in the same
    // order, so a call refused in one build and accepted in the other fails on the name rather
    // than on the values.
    std::string name;
    Vec values;
};
using Outputs = std::vector<Output>;

// ---------------------------------------------------------------------------------------------
// The calls. Each covers every lane tail: lengths that leave 0 to 7 values after the widest groups.

Outputs bollinger_calls() {
    Outputs out;
    // Periods 1 to 20 put the window both below and above a single lane group.
    for (uint64_t p : {1u, 2u, 3u, 5u, 8u, 20u}) {
        // Eighteen consecutive lengths from p cover every remainder modulo 8 at least twice, so
        // each tail size is reached for each period.
        for (size_t n = p; n <= p + 17; ++n) {
            // The seed depends only on n, so the baseline run and the wide run draw the same
            // series.
            Vec data = RandomBars(n, 3 + n).close;
            if (n > 6) data[n / 2] = NaN;  // NaN bands from there for a window
            // The infinity sits three from the end, so the last windows of the longer series carry
            // it into the tail lanes.
            if (n > 12) data[n - 3] = Inf;
            auto r = tw::bollinger_bands(data, {p, 1.7});
            const std::string at = "p " + std::to_string(p) + ", n " + std::to_string(n);
            // A refusal is recorded with its message and no values, so both builds must refuse the
            // same calls with the same words.
            if (!r.ok()) {
                out.push_back({at + ": " + r.error().message(), {}});
                continue;
            }
            out.push_back({at + " upper", plain(r->upper)});
            out.push_back({at + " middle", plain(r->middle)});
            out.push_back({at + " lower", plain(r->lower)});
        }
    }
    // Rebuilt from the same seed on each call of this function, so both runs see identical bars.
    const RandomBars long_walk(5000, 17);
    for (uint64_t p : {7u, 20u, 64u}) {
        auto r = tw::bollinger_bands(long_walk.close, {p, 2.0});
        const std::string at = "long walk, p " + std::to_string(p);
        // On a refusal the message rides in the upper entry's name and both entries carry no
        // values.
        out.push_back({r.ok() ? at + " upper" : at + ": " + r.error().message(), r.ok() ? plain(r->upper) : Vec{}});
        out.push_back({at + " lower", r.ok() ? plain(r->lower) : Vec{}});
    }
    return out;
}

Outputs adx_calls() {
    Outputs out;
    // Each bar shape reshapes the random bars before the call, giving the interleaved loop
    // different inputs to vectorise.
    for (const tw_testing::BarShape& s : tw_testing::kBarShapes) {
        for (size_t p : {1, 2, 3, 5, 14}) {
            // No step of the interleaved loop, one, several with every tail, and a long run.
            for (size_t n : {2 * p, 2 * p + 3, 2 * p + 4, 2 * p + 5, 2 * p + 6, 2 * p + 7, 2 * p + 13, size_t{600}}) {
                // The seed 40 + n is deterministic, and so is the shape applied next.
                RandomBars bars(n, 40 + n);
                s.shape(bars);
                auto r = tw::adx(bars.high, bars.low, bars.close, p);
                const std::string at = std::string(s.name) + ", p " + std::to_string(p) + ", n " + std::to_string(n);
                out.push_back({r.ok() ? at : at + ": " + r.error().message(), r.ok() ? plain(*r) : Vec{}});
            }
        }
    }
    return out;
}

// Random prices and long-only targets (some weights exactly 0, some dates repeating the last).
tw::RebalanceArgs rebalance_args(size_t cols, const char* policy, double param, const char* segment, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> ret(0.0003, 0.02);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec> prices, targets;
    Vec px(cols, 100.0);
    for (size_t t = 0; t < 30; ++t) {
        for (double& x : px) x *= std::exp(ret(gen));
        prices.push_back(px);
        Vec w(cols);
        double sum = 0.0;
        // About one weight in five is drawn as exactly 0; the others are uniform in [0, 1).
        for (double& x : w) sum += (x = u(gen) < 0.2 ? 0.0 : u(gen));
        // Weights are scaled to sum to 0.9, so cols = 1 with a draw of 0.5 gives 0.9; if every
        // draw was 0 the row stays all zeros.
        for (double& x : w) x = sum > 0.0 ? x / sum * 0.9 : 0.0;
        // Rows 3, 10, 17 and 24 repeat the previous row; row 3 always has one before it.
        targets.push_back(t % 7 == 3 ? targets.back() : w);
    }
    tw::RebalanceArgs a;
    a.prices = tw_test::matrix(prices);
    a.target_weights = tw_test::matrix(targets);
    a.initial_capital = 100000.0;
    a.policy = policy;
    a.policy_param = param;
    a.segment = segment;
    return a;
}

Outputs rebalance_calls() {
    struct Policy {
        const char* policy;
        double param;
        const char* segment;
        double min_trade;
    };
    // Calendar and band policies across five segments, two with a minimum trade value.
    const Policy policies[] = {
        {"calendar", 1.0, "equity_intraday", 0.0},
        {"calendar", 3.0, "equity_delivery", 0.0},
        {"band", 0.02, "options_nfo", 0.0},
        {"calendar", 1.0, "futures_mcx", 150.0},
        {"band", 0.005, "futures_cds", 20.0},
    };
    // The panel checks read four values at a time too: a refused value inside a group and in a tail.
    struct Flaw {
        const char* name;
        void (*apply)(tw::RebalanceArgs&);
    };
    const Flaw flaws[] = {
        {"clean", [](tw::RebalanceArgs&) {}},
        {"NaN price", [](tw::RebalanceArgs& a) { a.prices.values[a.prices.values.size() / 2 + 1] = NaN; }},
        {"zero price, last", [](tw::RebalanceArgs& a) { a.prices.values.back() = 0.0; }},
        {"short weight", [](tw::RebalanceArgs& a) { a.target_weights.values[a.target_weights.values.size() / 3] = -0.1; }},
        {"infinite weight", [](tw::RebalanceArgs& a) { a.target_weights.values.back() = Inf; }},
    };
    Outputs out;
    // One to thirteen assets covers every tail of a four-value group more than once.
    for (size_t cols = 1; cols <= 13; ++cols) {
        for (const Policy& p : policies) {
            for (const Flaw& f : flaws) {
                // The seed depends only on cols, so the policy, minimum trade and flaw are the
                // only differences among the runs for one width.
                tw::RebalanceArgs a = rebalance_args(cols, p.policy, p.param, p.segment, 100 + cols);
                a.min_trade_value = p.min_trade;
                // The flaw is applied last, after every field it might overwrite is set.
                f.apply(a);
                auto r = tw::simulate_rebalance_policy(a);
                const std::string at = std::string(p.policy) + " " + p.segment + ", " + std::to_string(cols) +
                                       " assets, " + f.name;
                if (!r.ok()) {
                    out.push_back({at + ": " + r.error().message(), {}});
                    continue;
                }
                out.push_back({at + " equity", r->equity_curve});
                out.push_back({at + " turnover", r->turnover});
                out.push_back({at + " regulatory", r->cost_regulatory});
                out.push_back({at + " brokerage", r->cost_brokerage});
                out.push_back({at + " dp", r->cost_dp});
                // The counts are converted to double so they are compared bit for bit along with
                // the cost drag.
                out.push_back({at + " totals",
                               {r->total_cost_drag_annualized, double(r->n_rebalances), double(r->n_trades)}});
            }
        }
    }
    return out;
}

// A dense positive definite covariance from three factors plus specific variance.
tw::RiskModel factor_model(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    Vec f(n * 3);
    for (double& v : f) v = 0.1 * normal(gen);
    tw::RiskModel m;
    m.n_assets = n;
    m.cov.resize(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            // Specific variance cycles through 0.02, 0.03 and 0.04 by i % 3; with the factor term
            // F·Fᵀ added it keeps the matrix positive definite.
            double c = i == j ? 0.02 + 0.01 * static_cast<double>(i % 3) : 0.0;
            for (size_t l = 0; l < 3; ++l) c += f[i * 3 + l] * f[j * 3 + l];
            m.cov[i * n + j] = c;
        }
    m.asset_ids.assign(n, "a");
    m.periods_per_year = 252.0;
    m.n_obs = 100;
    return m;
}

// Used both as the solver's tolerance and as the allowed difference between the two builds.
constexpr double kOptimizerTolerance = 1e-8;

// Books whose sizes span the factorisation's blocks (96 columns), long-only and long/short.
Outputs optimizer_calls() {
    Outputs out;
    // 7 and 40 fit in one 96-column block, 150 spans two and 260 spans three.
    for (size_t n : {7, 40, 150, 260}) {
        for (bool long_short : {false, true}) {
            const tw::RiskModel model = factor_model(n, n);
            // Seeded with n plus the long/short flag, so the two books of one size get different
            // alphas.
            std::mt19937_64 gen(n + long_short);
            std::normal_distribution<double> normal;
            Vec alpha(n), current(n, 0.9 / static_cast<double>(n));
            for (double& a : alpha) a = 0.01 * normal(gen);
            tw::OptimizerConfig c;
            c.risk_aversion = 3.0;
            c.turnover_penalty = 0.001;
            // With seven assets a 0.05 cap would leave only 0.35 investable, so the small book
            // gets 0.3.
            c.position_cap = n < 20 ? 0.3 : 0.05;
            for (size_t i = 0; i < n; ++i) c.sector_ids.push_back(i % 7);
            c.sector_caps.assign(7, 0.3);
            c.cash_max = 0.05;
            c.tolerance = kOptimizerTolerance;
            if (long_short) {
                c.short_cap = 0.02;
                c.gross_max = 1.4;
                c.net_min = 0.9;
                c.net_max = 1.0;
            }
            auto r = tw::solve_optimization(model, alpha, current, c);
            const std::string at = std::to_string(n) + (long_short ? " assets long/short" : " assets long-only");
            if (!r.ok()) {
                out.push_back({at + ": " + r.error().message(), {}});
                continue;
            }
            // The status is part of the name, so a different solver status fails the name check
            // even when the weights agree within tolerance.
            out.push_back({at + " status " + r->solver_status, {}});
            out.push_back({at + " weights", r->weights});
            out.push_back({at + " trades", r->trades});
            out.push_back({at + " objective", {r->objective}});
        }
    }
    return out;
}

// A non-null kernel table means the AVX2+FMA dense build is available here.
bool dense_avx2_runs() { return tw::avx2_dense_kernels() != nullptr; }

struct WideFunction {
    const char* name;
    const char* build;          // what the wide build needs, for the skip message
    bool (*wide_runs_here)();   // asked with the wide builds allowed
    // Zero selects the bitwise comparison; any other value is the absolute difference allowed per
    // value.
    double tolerance;           // 0: bit for bit
    Outputs (*calls)();
};

// Lets gtest print a parameter by its function name.
void PrintTo(const WideFunction& f, std::ostream* os) { *os << f.name; }

const WideFunction kWideFunctions[] = {
    {"bollinger_bands", "AVX2", tw::avx2_lanes, 0.0, bollinger_calls},
    {"adx", "AVX2", tw::avx2_lanes, 0.0, adx_calls},
    {"simulate_rebalance_policy", "AVX2", tw::avx2_lanes, 0.0, rebalance_calls},
    {"solve_optimization", "AVX2+FMA", dense_avx2_runs, kOptimizerTolerance, optimizer_calls},
};

class WideBuilds : public testing::TestWithParam<WideFunction> {
protected:
    // Runs even after an ASSERT aborts the test, so later tests always start with the wide builds
    // allowed.
    void TearDown() override { tw::allow_avx2_lanes(true); }
};

// Bits compared, so NaN payloads and the signs of zeros count too.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

TEST_P(WideBuilds, AgreeWithTheBaselineBuild) {
    const WideFunction& f = GetParam();
    // Asked before the switch is turned off, since off every wide check reports false.
    if (!f.wide_runs_here())
        GTEST_SKIP() << "this machine runs no " << f.build << " build (processor or compiler): only the baseline runs";
    // The baseline is computed first with the wide paths disabled, then the same calls are
    // repeated with them enabled.
    tw::allow_avx2_lanes(false);
    const Outputs baseline = f.calls();
    tw::allow_avx2_lanes(true);
    const Outputs wide = f.calls();
    // A different count makes the pairwise walk meaningless, so this stops the test.
    ASSERT_EQ(baseline.size(), wide.size());
    for (size_t k = 0; k < baseline.size(); ++k) {
        const Output &b = baseline[k], &w = wide[k];
        ASSERT_EQ(b.name, w.name);
        ASSERT_EQ(b.values.size(), w.values.size()) << b.name;
        for (size_t i = 0; i < b.values.size(); ++i) {
            if (f.tolerance == 0.0) {
                EXPECT_TRUE(same_bits(b.values[i], w.values[i]))
                    << b.name << " at " << i << ": baseline " << b.values[i] << ", wide " << w.values[i];
            } else {
                EXPECT_NEAR(w.values[i], b.values[i], f.tolerance) << b.name << " at " << i;
            }
        }
    }
}

// Each instance is named after its function, so a failure names the function that drifted.
INSTANTIATE_TEST_SUITE_P(EveryWideFunction, WideBuilds, testing::ValuesIn(kWideFunctions),
                         [](const testing::TestParamInfo<WideFunction>& info) { return std::string(info.param.name); });

class WideBuildSwitch : public testing::Test {
protected:
    void TearDown() override { tw::allow_avx2_lanes(true); }
};

// Off, every wide path asks the same switch and gets the baseline; on, the processor decides.
TEST_F(WideBuildSwitch, TurnsEveryWideBuildOffAndOnAgain) {
    // The values with the switch on are recorded first, to check that turning it back on restores
    // them exactly.
    const bool avx2 = tw::avx2_lanes();
    const tw::DenseKernels* dense_wide = tw::avx2_dense_kernels();
    tw::allow_avx2_lanes(false);
    EXPECT_FALSE(tw::avx2_lanes());
    EXPECT_FALSE(tw::avx2_fma_lanes());
    EXPECT_EQ(tw::avx2_dense_kernels(), nullptr);
    // Off, the dense kernel table in use must be the baseline's own object.
    EXPECT_EQ(&tw::dense_kernels(), &tw::baseline_dense_kernels());
    tw::allow_avx2_lanes(true);
    EXPECT_EQ(tw::avx2_lanes(), avx2);
    EXPECT_EQ(tw::avx2_dense_kernels(), dense_wide);
    // On again, the table in use is the wide one when the processor has it, otherwise the
    // baseline.
    EXPECT_EQ(&tw::dense_kernels(), dense_wide ? dense_wide : &tw::baseline_dense_kernels());
    // FMA builds need AVX2 as well.
    if (tw::avx2_fma_lanes()) {
        // Only checked when FMA lanes are on, since an FMA build implies AVX2.
        EXPECT_TRUE(avx2);
    }
}

}  // namespace
