#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analytics/optimize.hpp"

namespace {

using tw::OptimizerConfig;
using tw::QpStatus;
using tw::RiskModel;
using Vec = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

RiskModel model_from(size_t n, Vec cov, double periods_per_year = 252.0) {
    RiskModel m;
    m.n_assets = n;
    m.cov = std::move(cov);
    m.asset_ids.assign(n, "a");
    m.periods_per_year = periods_per_year;
    m.n_obs = 100;
    return m;
}

RiskModel diagonal_model(size_t n, double var) {
    Vec cov(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) cov[i * n + i] = var;
    return model_from(n, std::move(cov));
}

// A dense positive definite covariance from a few factors plus specific variance.
RiskModel random_model(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    const size_t k = 3;
    Vec f(n * k);
    for (double& v : f) v = 0.1 * normal(gen);
    Vec cov(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            double c = i == j ? 0.02 + 0.01 * static_cast<double>(i % 3) : 0.0;
            for (size_t l = 0; l < k; ++l) c += f[i * k + l] * f[j * k + l];
            cov[i * n + j] = c;
        }
    return model_from(n, std::move(cov));
}

std::string message(const tw::Result<tw::OptimizationResult, tw::PortfolioError>& r) {
    return r.ok() ? std::string("ok") : r.error().message();
}

// The two-asset book of the closed forms: risk aversion 1, one sector, no caps that bind.
OptimizerConfig two_asset_config(double penalty) {
    OptimizerConfig cfg;
    cfg.risk_aversion = 1.0;
    cfg.turnover_penalty = penalty;
    cfg.position_cap = 1.0;
    cfg.sector_ids = {0, 0};
    cfg.sector_caps = {1.0};
    return cfg;
}

// ---------------------------------------------------------------------------------------------
// Closed forms

// cov 0.04 I, alpha (0.05, 0.03), current (0.5, 0.5), risk aversion 1, one sector: the first-order
// conditions give w0 - w1 = (0.02 - 2 * penalty) / 0.08 on the budget w0 + w1 = 1.
TEST(Optimizer, TwoAssetClosedForms) {
    struct Case {
        double penalty;
        Vec weights;
        double objective;
        double turnover;
    };
    const Case cases[] = {
        {0.0, {0.625, 0.375}, -0.02125, 0.125},
        {0.005, {0.5625, 0.4375}, -0.0203125, 0.0625},
    };
    const RiskModel model = diagonal_model(2, 0.04);
    for (const auto& c : cases) {
        auto r = tw::solve_optimization(model, {0.05, 0.03}, {0.5, 0.5}, two_asset_config(c.penalty));
        ASSERT_TRUE(r.ok()) << message(r);
        EXPECT_NEAR(r->weights[0], c.weights[0], 1e-9) << c.penalty;
        EXPECT_NEAR(r->weights[1], c.weights[1], 1e-9) << c.penalty;
        EXPECT_NEAR(r->trades[0], c.weights[0] - 0.5, 1e-9);
        EXPECT_NEAR(r->objective, c.objective, 1e-10) << c.penalty;
        EXPECT_NEAR(r->turnover, c.turnover, 1e-9);
        EXPECT_NEAR(r->cash, 0.0, 1e-9);
        EXPECT_NEAR(r->gross_exposure, 1.0, 1e-9);
        EXPECT_NEAR(r->net_exposure, 1.0, 1e-9);
        const double var = 0.04 * (c.weights[0] * c.weights[0] + c.weights[1] * c.weights[1]);
        EXPECT_NEAR(r->vol_annualized, std::sqrt(252.0) * std::sqrt(var), 1e-8);
        EXPECT_EQ(r->solver_status, "Solved");
        EXPECT_GT(r->iterations, 0u);
        EXPECT_EQ(r->snapped, (tw::BoolVec{0, 0}));
    }
}

// A penalty of 0.02 makes any trade cost more than it earns: the book is held exactly.
TEST(Optimizer, PenaltyAboveTheEdgeHoldsTheBookExactly) {
    auto r = tw::solve_optimization(diagonal_model(2, 0.04), {0.05, 0.03}, {0.5, 0.5}, two_asset_config(0.02));
    ASSERT_TRUE(r.ok()) << message(r);
    EXPECT_EQ(r->weights, (Vec{0.5, 0.5}));
    EXPECT_EQ(r->trades, (Vec{0.0, 0.0}));
    EXPECT_EQ(r->turnover, 0.0);
    EXPECT_EQ(r->cash, 0.0);
    EXPECT_EQ(r->snapped, (tw::BoolVec{0, 0}));
    // The objective is the solver's at its own point: 0.04 * 0.5 - 0.04 = -0.02.
    EXPECT_NEAR(r->objective, -0.02, 1e-9);
}

// Re-optimising from the optimum returns the book unchanged, bit for bit, in both modes.
TEST(Optimizer, BookAlreadyAtItsOptimumIsHeld) {
    const size_t n = 8;
    const RiskModel model = random_model(n, 11);
    Vec alpha(n);
    for (size_t i = 0; i < n; ++i) alpha[i] = 0.01 * std::sin(1.0 + static_cast<double>(i));
    for (bool long_short : {false, true}) {
        OptimizerConfig cfg;
        cfg.risk_aversion = 2.0;
        cfg.turnover_penalty = 0.002;
        cfg.position_cap = 0.3;
        cfg.sector_ids = {0, 1, 0, 1, 2, 2, 0, 1};
        cfg.sector_caps = {0.6, 0.6, 0.6};
        if (long_short) {
            cfg.short_cap = 0.2;
            cfg.gross_max = 1.5;
            cfg.net_min = -0.2;
            cfg.net_max = 0.4;
        }
        auto first = tw::solve_optimization(model, alpha, Vec(n, 0.0), cfg);
        ASSERT_TRUE(first.ok()) << message(first);
        ASSERT_GT(first->turnover, 0.1);
        auto again = tw::solve_optimization(model, alpha, first->weights, cfg);
        ASSERT_TRUE(again.ok()) << message(again);
        EXPECT_EQ(again->weights, first->weights) << long_short;
        EXPECT_EQ(again->turnover, 0.0);
        for (double t : again->trades) EXPECT_EQ(t, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Input checks

struct CheckCase {
    const char* text;
    std::function<void(Vec& alpha, Vec& w, OptimizerConfig& c)> edit;
};

OptimizerConfig base_config() {
    OptimizerConfig c;
    c.risk_aversion = 1.0;
    c.turnover_penalty = 0.0;
    c.position_cap = 1.0;
    c.sector_ids = {0, 0, 1};
    c.sector_caps = {1.0, 1.0};
    return c;
}

void long_short(OptimizerConfig& c) {
    c.short_cap = 0.2;
    c.gross_max = 1.0;
    c.net_min = 0.0;
    c.net_max = 1.0;
}

TEST(Optimizer, InputChecksInOrderWithTheirTexts) {
    const CheckCase cases[] = {
        {"shape mismatch: model has 3 assets; alpha has 2, w_current has 3", [](Vec& a, Vec&, OptimizerConfig&) { a.pop_back(); }},
        {"shape mismatch: model has 3 assets; alpha has 3, w_current has 4",
         [](Vec& a, Vec& w, OptimizerConfig&) {
             a[0] = kNaN;
             w.push_back(0.0);
         }},
        {"non-finite value at row 0, col 1", [](Vec& a, Vec&, OptimizerConfig&) { a[1] = kNaN; }},
        {"non-finite value at row 1, col 2", [](Vec&, Vec& w, OptimizerConfig&) { w[2] = kInf; }},
        {"non-finite value at row 0, col 2",
         [](Vec& a, Vec& w, OptimizerConfig&) {
             a[2] = -kInf;
             w[0] = kNaN;
         }},
        {"degenerate input: w_current sums to 1.100000, which exceeds 1",
         [](Vec&, Vec& w, OptimizerConfig&) { w = {0.6, 0.5, 0.0}; }},
        {"degenerate input: w_current[0] = -0.01 is negative; this optimizer is long-only unless short_cap > 0",
         [](Vec&, Vec& w, OptimizerConfig&) { w[0] = -0.01; }},
        // Finite and sign checks run asset by asset.
        {"degenerate input: w_current[0] = -0.5 is negative; this optimizer is long-only unless short_cap > 0",
         [](Vec&, Vec& w, OptimizerConfig&) { w = {-0.5, kNaN, 0.0}; }},
        {"non-finite value at row 1, col 0", [](Vec&, Vec& w, OptimizerConfig&) { w = {kNaN, -0.5, 0.0}; }},
        {"ok", [](Vec&, Vec& w, OptimizerConfig&) { w[0] = -1e-13; }},
        {"ok", [](Vec&, Vec& w, OptimizerConfig&) { w = {0.5, 0.5, 0.0000005}; }},
        {"degenerate input: short_cap must be in [0, 1], got -0.5", [](Vec&, Vec&, OptimizerConfig& c) { c.short_cap = -0.5; }},
        {"degenerate input: short_cap must be in [0, 1], got NaN", [](Vec&, Vec&, OptimizerConfig& c) { c.short_cap = kNaN; }},
        {"ok", [](Vec&, Vec&, OptimizerConfig& c) { c.short_cap = -0.0; }},
        {"degenerate input: short_cap must be in [0, 1], got 1.5",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.short_cap = 1.5;
         }},
        {"degenerate input: short_cap must be in [0, 1], got inf",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.short_cap = kInf;
         }},
        // Long/short mode has no sign or sum rule for the current weights.
        {"ok",
         [](Vec&, Vec& w, OptimizerConfig& c) {
             long_short(c);
             w = {-0.1, 0.6, 0.5};
         }},
        {"degenerate input: gross_max must be > 0 in long/short mode, got 0",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.gross_max = 0.0;
         }},
        {"ok", [](Vec&, Vec&, OptimizerConfig& c) { c.gross_max = 0.0; }},
        {"degenerate input: net bounds must be finite with net_min <= net_max, got [NaN, 1]",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.net_min = kNaN;
         }},
        {"degenerate input: net bounds must be finite with net_min <= net_max, got [0.5, 0.2]",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.net_min = 0.5;
             c.net_max = 0.2;
         }},
        {"infeasible constraints: net bounds [1.5, 2] lie outside the gross budget 1",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.net_min = 1.5;
             c.net_max = 2.0;
         }},
        {"infeasible constraints: net bounds [-3, -2] lie outside the gross budget 1",
         [](Vec&, Vec&, OptimizerConfig& c) {
             long_short(c);
             c.net_min = -3.0;
             c.net_max = -2.0;
         }},
        {"degenerate input: risk_aversion must be > 0, got 0", [](Vec&, Vec&, OptimizerConfig& c) { c.risk_aversion = 0.0; }},
        // The first failing check wins, whatever else is wrong.
        {"degenerate input: risk_aversion must be > 0, got 0",
         [](Vec&, Vec&, OptimizerConfig& c) {
             c.risk_aversion = 0.0;
             c.turnover_penalty = -1.0;
             c.position_cap = 5.0;
         }},
        {"degenerate input: risk_aversion must be > 0, got inf", [](Vec&, Vec&, OptimizerConfig& c) { c.risk_aversion = kInf; }},
        {"degenerate input: turnover_penalty must be >= 0, got -1",
         [](Vec&, Vec&, OptimizerConfig& c) { c.turnover_penalty = -1.0; }},
        {"ok", [](Vec&, Vec&, OptimizerConfig& c) { c.turnover_penalty = -0.0; }},
        {"degenerate input: position_cap must be in (0, 1], got 5", [](Vec&, Vec&, OptimizerConfig& c) { c.position_cap = 5.0; }},
        {"degenerate input: position_cap must be in (0, 1], got NaN", [](Vec&, Vec&, OptimizerConfig& c) { c.position_cap = kNaN; }},
        {"degenerate input: position_cap must be in (0, 1], got 0", [](Vec&, Vec&, OptimizerConfig& c) { c.position_cap = 0.0; }},
        {"degenerate input: cash_max must be in [0, 1), got 1", [](Vec&, Vec&, OptimizerConfig& c) { c.cash_max = 1.0; }},
        {"degenerate input: cash_max must be in [0, 1), got -0.1", [](Vec&, Vec&, OptimizerConfig& c) { c.cash_max = -0.1; }},
        {"degenerate input: no_trade_band and min_trade_value must be >= 0",
         [](Vec&, Vec&, OptimizerConfig& c) { c.no_trade_band = -0.1; }},
        {"degenerate input: no_trade_band and min_trade_value must be >= 0",
         [](Vec&, Vec&, OptimizerConfig& c) { c.min_trade_value = -1.0; }},
        {"ok", [](Vec&, Vec&, OptimizerConfig& c) { c.no_trade_band = kNaN; }},
        {"degenerate input: min_trade_value set but portfolio_value is 0",
         [](Vec&, Vec&, OptimizerConfig& c) { c.min_trade_value = 1000.0; }},
        {"degenerate input: min_trade_value set but portfolio_value is inf",
         [](Vec&, Vec&, OptimizerConfig& c) {
             c.min_trade_value = 1000.0;
             c.portfolio_value = kInf;
         }},
        {"shape mismatch: 2 sector_ids for 3 assets", [](Vec&, Vec&, OptimizerConfig& c) { c.sector_ids.pop_back(); }},
        {"shape mismatch: sector_ids[1] = 5 out of range for 2 sector_caps",
         [](Vec&, Vec&, OptimizerConfig& c) { c.sector_ids[1] = 5; }},
        {"shape mismatch: sector_ids[2] = 1 out of range for 1 sector_caps",
         [](Vec&, Vec&, OptimizerConfig& c) { c.sector_caps.pop_back(); }},
        // A sector that no asset uses still needs a cap above zero.
        {"degenerate input: sector_caps[2] must be > 0, got 0",
         [](Vec&, Vec&, OptimizerConfig& c) { c.sector_caps.push_back(0.0); }},
        {"degenerate input: sector_caps[0] must be > 0, got NaN", [](Vec&, Vec&, OptimizerConfig& c) { c.sector_caps[0] = kNaN; }},
        {"infeasible constraints: position_cap 0.3 x 3 assets = 0.9000 cannot reach required investment 1.0000",
         [](Vec&, Vec&, OptimizerConfig& c) { c.position_cap = 0.3; }},
        {"ok",
         [](Vec&, Vec&, OptimizerConfig& c) {
             c.position_cap = 0.3;
             c.cash_max = 0.1;
         }},
        {"infeasible constraints: sector caps admit at most 0.7000 invested, below required 1.0000",
         [](Vec&, Vec&, OptimizerConfig& c) { c.sector_caps = {0.5, 0.2}; }},
        // Capacity counts min(cap, position_cap x assets) per sector: 0.6 + 0.3 here.
        {"infeasible constraints: sector caps admit at most 0.9000 invested, below required 1.0000",
         [](Vec&, Vec&, OptimizerConfig& c) {
             c.position_cap = 0.35;
             c.sector_caps = {0.6, 0.3};
         }},
    };
    const RiskModel model = diagonal_model(3, 0.04);
    for (const auto& c : cases) {
        Vec alpha{0.01, 0.02, 0.03};
        Vec w{0.2, 0.3, 0.4};
        OptimizerConfig cfg = base_config();
        c.edit(alpha, w, cfg);
        EXPECT_EQ(message(tw::solve_optimization(model, alpha, w, cfg)), c.text);
    }
}

TEST(Optimizer, SectorCapsBelowTheBudget) {
    OptimizerConfig cfg = base_config();
    cfg.sector_ids = {0, 0};
    cfg.sector_caps = {0.5};
    auto r = tw::solve_optimization(diagonal_model(2, 0.04), {0.01, 0.02}, {0.5, 0.5}, cfg);
    EXPECT_EQ(message(r), "infeasible constraints: sector caps admit at most 0.5000 invested, below required 1.0000");
}

TEST(Optimizer, CapacityAndVarianceHelpers) {
    OptimizerConfig cfg;
    cfg.position_cap = 0.1;
    cfg.sector_caps = {0.5, 0.2, 1.0};
    EXPECT_DOUBLE_EQ(tw::sector_capacity(3, cfg, {3, 4, 0}), 0.5);  // 0.3 + 0.2 + 0
    // d = (0.025, 0.05); 0.025 * 0.5 + 0.05 * 0.5
    EXPECT_DOUBLE_EQ(tw::portfolio_variance({0.04, 0.01, 0.01, 0.09}, {0.5, 0.5}), 0.0375);
}

// The variance is the documented row-by-row loop bit for bit, whatever rows it takes together.
TEST(Optimizer, VarianceIsTheRowByRowLoopExactly) {
    for (size_t n : {1, 3, 4, 5, 8, 11}) {
        const RiskModel model = random_model(n, 40 + n);
        Vec w(n);
        for (size_t i = 0; i < n; ++i) w[i] = 0.3 - 0.07 * static_cast<double>(i);
        double total = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double d = 0.0;
            for (size_t j = 0; j < n; ++j) d += model.cov[i * n + j] * w[j];
            total += d * w[i];
        }
        EXPECT_EQ(tw::portfolio_variance(model.cov, w), total) << n;
    }
}

// ---------------------------------------------------------------------------------------------
// Solver outcomes

TEST(Optimizer, SolverOutcomes) {
    const RiskModel model = diagonal_model(3, 0.04);
    const Vec alpha{0.01, 0.02, 0.03};
    const Vec w{0.2, 0.3, 0.4};
    struct Case {
        const char* text;
        std::function<void(OptimizerConfig&)> edit;
    };
    const Case cases[] = {
        // Three shorts of at most 0.1 cannot take the net exposure down to -0.5.
        {"infeasible constraints: solver certified primal infeasibility (PrimalInfeasible)",
         [](OptimizerConfig& c) {
             c.short_cap = 0.1;
             c.net_min = -0.6;
             c.net_max = -0.5;
         }},
        {"solver failed: status MaxIterations after 1 iterations", [](OptimizerConfig& c) { c.max_iter = 1; }},
        {"solver failed: status MaxIterations after 0 iterations", [](OptimizerConfig& c) { c.max_iter = 0; }},
        // The setting is named, and its value printed as the rest of the texts print it.
        {"solver failed: setup: tolerance must be finite and >= 0, got NaN",
         [](OptimizerConfig& c) { c.tolerance = kNaN; }},
        {"solver failed: setup: tolerance must be finite and >= 0, got -1e-8",
         [](OptimizerConfig& c) { c.tolerance = -1e-8; }},
        {"solver failed: setup: tolerance must be finite and >= 0, got inf",
         [](OptimizerConfig& c) { c.tolerance = std::numeric_limits<double>::infinity(); }},
        {"solver failed: setup: P or A holds a non-finite value", [](OptimizerConfig& c) { c.risk_aversion = 1e308; }},
    };
    for (const auto& c : cases) {
        OptimizerConfig cfg = base_config();
        c.edit(cfg);
        EXPECT_EQ(message(tw::solve_optimization(model, alpha, w, cfg)), c.text);
    }
}

// At a loose tolerance the solver can stop at an early iterate far outside the bounds (its
// feasibility test scales with the iterate's own size); that book is refused, not returned. Both
// books are long-only with a variance of 1e-4 per asset, one sector capped at 1 and position_cap 1;
// at the default tolerance all the weight goes to the asset with the best alpha.
TEST(Optimizer, SolvedBooksOutsideTheirBoundsAreRefused) {
    struct Case {
        const char* name;
        Vec alpha, wc;
        double risk_aversion, tolerance;
        uint32_t max_iter;
        const char* text;
        size_t best;
    };
    const Case cases[] = {
        {"two assets", {0.05, 0.078}, {0.5, 0.5}, 2.0, 0.5, 200,
         "solver failed: weight -34.500000 on asset 0 is below 0 in long-only mode by more than the tolerance 0.5 "
         "allows; the solver stopped at a rough point -- tighten the tolerance (the default is 1e-8)",
         1},
        {"five assets", {1.0, 2.0, 0.0, -1.0, 0.0}, Vec(5, 0.2), 1.0, 1.0, 1,
         "solver failed: weight -2499.500000 on asset 0 is below 0 in long-only mode by more than the tolerance 1.0 "
         "allows; the solver stopped at a rough point -- tighten the tolerance (the default is 1e-8)",
         1},
    };
    for (const auto& c : cases) {
        const size_t n = c.alpha.size();
        const RiskModel model = diagonal_model(n, 1e-4);
        OptimizerConfig cfg;
        cfg.risk_aversion = c.risk_aversion;
        cfg.position_cap = 1.0;
        cfg.sector_ids.assign(n, 0);
        cfg.sector_caps = {1.0};
        cfg.tolerance = c.tolerance;
        cfg.max_iter = c.max_iter;
        EXPECT_EQ(message(tw::solve_optimization(model, c.alpha, c.wc, cfg)), c.text) << c.name;
        // The batch reports it for its item like any other failure.
        auto batch = tw::batch_optimize_portfolios(model, {tw::OptimizeItem{"u7", c.alpha, c.wc, std::nullopt}}, cfg);
        ASSERT_FALSE(batch.ok()) << c.name;
        EXPECT_EQ(batch.error().message(), std::string("item 'u7': ") + c.text) << c.name;
        cfg.tolerance = 1e-8;
        cfg.max_iter = 200;
        auto tight = tw::solve_optimization(model, c.alpha, c.wc, cfg);
        ASSERT_TRUE(tight.ok()) << message(tight);
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(tight->weights[i], i == c.best ? 1.0 : 0.0, 1e-9) << c.name << i;
    }
}

// ---------------------------------------------------------------------------------------------
// The program handed to the solver

// The Part's rows, written out directly: x = (w, t[, u]); every row reads "left <= right".
struct Dense {
    std::vector<Vec> rows;
    Vec b;
};

Dense expected_rows(size_t n, const OptimizerConfig& c, const Vec& wc) {
    const bool ls = c.short_cap > 0.0;
    const size_t nx = ls ? 3 * n : 2 * n;
    Dense d;
    auto row = [&](std::initializer_list<std::pair<size_t, double>> entries, double rhs) {
        Vec r(nx, 0.0);
        for (auto [j, v] : entries) r[j] = v;
        d.rows.push_back(r);
        d.b.push_back(rhs);
    };
    auto sum_row = [&](size_t offset, double sign, double rhs, std::function<bool(size_t)> member) {
        Vec r(nx, 0.0);
        for (size_t i = 0; i < n; ++i)
            if (member(i)) r[offset + i] = sign;
        d.rows.push_back(r);
        d.b.push_back(rhs);
    };
    const double hi = ls ? c.net_max : 1.0, lo = ls ? c.net_min : 1.0 - c.cash_max;
    sum_row(0, 1.0, hi, [](size_t) { return true; });
    sum_row(0, -1.0, -lo, [](size_t) { return true; });
    for (size_t i = 0; i < n; ++i) row({{i, -1.0}}, c.short_cap);
    for (size_t i = 0; i < n; ++i) row({{i, 1.0}}, c.position_cap);
    for (size_t s = 0; s < c.sector_caps.size(); ++s)
        sum_row(ls ? 2 * n : 0, 1.0, c.sector_caps[s], [&](size_t i) { return c.sector_ids[i] == s; });
    for (size_t i = 0; i < n; ++i) row({{i, 1.0}, {n + i, -1.0}}, wc[i]);
    for (size_t i = 0; i < n; ++i) row({{i, -1.0}, {n + i, -1.0}}, -wc[i]);
    if (ls) {
        for (size_t i = 0; i < n; ++i) row({{i, 1.0}, {2 * n + i, -1.0}}, 0.0);
        for (size_t i = 0; i < n; ++i) row({{i, -1.0}, {2 * n + i, -1.0}}, 0.0);
        sum_row(2 * n, 1.0, c.gross_max, [](size_t) { return true; });
    }
    return d;
}

// The operator's matrices, read back column by column through its products.
Dense operator_rows(tw::QpOperator& op, const Vec& b) {
    const size_t nx = op.num_vars(), m = op.num_rows();
    Dense d{std::vector<Vec>(m, Vec(nx)), b};
    Vec e(nx, 0.0), col(m);
    for (size_t j = 0; j < nx; ++j) {
        e[j] = 1.0;
        op.mul_a(e.data(), col.data());
        for (size_t i = 0; i < m; ++i) d.rows[i][j] = col[i];
        e[j] = 0.0;
    }
    return d;
}

OptimizerConfig layout_config(bool ls) {
    OptimizerConfig c;
    c.risk_aversion = 1.5;
    c.turnover_penalty = 0.003;
    c.position_cap = 0.6;
    c.cash_max = 0.05;
    c.sector_ids = {1, 0, 1};
    c.sector_caps = {0.7, 0.8, 0.9};  // sector 2 has no assets: an empty row
    if (ls) {
        c.short_cap = 0.25;
        c.gross_max = 1.3;
        c.net_min = -0.1;
        c.net_max = 0.4;
    }
    return c;
}

TEST(BookProgram, RowsObjectiveAndRightHandSideInBothModes) {
    const RiskModel model = random_model(3, 5);
    const Vec alpha{0.01, -0.02, 0.03}, wc{0.2, 0.1, 0.3};
    for (bool ls : {false, true}) {
        const OptimizerConfig c = layout_config(ls);
        tw::BookProgram prog = tw::book_program(model, alpha, wc, c);
        const size_t n = 3;
        ASSERT_EQ(prog.op->num_vars(), ls ? 9u : 6u);
        ASSERT_EQ(prog.op->num_rows(), ls ? 6 * n + 3 + 3 : 4 * n + 2 + 3);
        const Dense want = expected_rows(n, c, wc);
        const Dense got = operator_rows(*prog.op, prog.b);
        EXPECT_EQ(got.rows, want.rows) << ls;
        EXPECT_EQ(got.b, want.b) << ls;
        // A' is the transpose of A.
        Vec zrow(prog.op->num_rows(), 0.0), back(prog.op->num_vars());
        for (size_t i = 0; i < prog.op->num_rows(); ++i) {
            zrow[i] = 1.0;
            prog.op->mul_at(zrow.data(), back.data());
            EXPECT_EQ(back, want.rows[i]) << "row " << i;
            zrow[i] = 0.0;
        }
        // q = (-alpha, penalty, 0); P = 2 gamma Sigma on the weights only.
        Vec q(prog.op->num_vars(), 0.0);
        for (size_t i = 0; i < n; ++i) {
            q[i] = -alpha[i];
            q[n + i] = c.turnover_penalty;
        }
        EXPECT_EQ(prog.q, q);
        Vec e(prog.op->num_vars(), 0.0), pcol(prog.op->num_vars());
        for (size_t j = 0; j < prog.op->num_vars(); ++j) {
            e[j] = 1.0;
            prog.op->mul_p(e.data(), pcol.data());
            for (size_t i = 0; i < prog.op->num_vars(); ++i) {
                const double want_p = (i < n && j < n) ? 2.0 * c.risk_aversion * model.cov[std::min(i, j) * n + std::max(i, j)] : 0.0;
                EXPECT_EQ(pcol[i], want_p) << i << "," << j;
            }
            e[j] = 0.0;
        }
    }
}

// A solve needs a factorisation to solve with: before the first successful one the factor is
// uninitialised memory, so a solve then is a broken invariant, not a garbage answer.
TEST(BookProgram, SolveBeforeAnyFactorisationIsAnInvariantFailure) {
    const RiskModel model = random_model(3, 5);
    for (bool ls : {false, true}) {
        tw::BookProgram prog = tw::book_program(model, {0.01, 0.0, 0.02}, {0.2, 0.1, 0.3}, layout_config(ls));
        tw::QpOperator& op = *prog.op;
        const size_t nx = op.num_vars(), m = op.num_rows();
        const Vec rx(nx, 1.0), rz(m, 1.0);
        Vec dx(nx), dz(m);
        EXPECT_THROW(op.solve(rx.data(), rz.data(), dx.data(), dz.data()), tw::InvariantFailure) << ls;
        // A failed factorisation (a NaN on the diagonal) leaves it without one.
        Vec px(nx, 1.0), h(m, 1.0);
        px[0] = std::numeric_limits<double>::quiet_NaN();
        EXPECT_FALSE(op.factor(px.data(), h.data())) << ls;
        EXPECT_THROW(op.solve(rx.data(), rz.data(), dx.data(), dz.data()), tw::InvariantFailure) << ls;
        px[0] = 1.0;
        ASSERT_TRUE(op.factor(px.data(), h.data())) << ls;
        EXPECT_NO_THROW(op.solve(rx.data(), rz.data(), dx.data(), dz.data())) << ls;
    }
}

// Only the last factorisation counts. After a good one, a failed one leaves L or the bordered
// factor partly the new system's, so a solve then is refused too: a NaN on the diagonal breaks the
// n x n factor, a NaN weight on the budget row (a coupling row) only the bordered one.
TEST(BookProgram, SolveAfterAFailedFactorisationIsAnInvariantFailure) {
    const RiskModel model = random_model(3, 5);
    for (bool ls : {false, true})
        for (bool border : {false, true}) {
            tw::BookProgram prog = tw::book_program(model, {0.01, 0.0, 0.02}, {0.2, 0.1, 0.3}, layout_config(ls));
            tw::QpOperator& op = *prog.op;
            const size_t nx = op.num_vars(), m = op.num_rows();
            const Vec rx(nx, 1.0), rz(m, 1.0);
            Vec dx(nx), dz(m), px(nx, 1.0), h(m, 1.0);
            ASSERT_TRUE(op.factor(px.data(), h.data())) << ls;
            EXPECT_NO_THROW(op.solve(rx.data(), rz.data(), dx.data(), dz.data())) << ls;
            (border ? h[0] : px[0]) = std::numeric_limits<double>::quiet_NaN();
            EXPECT_FALSE(op.factor(px.data(), h.data())) << ls << border;
            EXPECT_THROW(op.solve(rx.data(), rz.data(), dx.data(), dz.data()), tw::InvariantFailure) << ls << border;
            px[0] = h[0] = 1.0;
            ASSERT_TRUE(op.factor(px.data(), h.data())) << ls << border;
            EXPECT_NO_THROW(op.solve(rx.data(), rz.data(), dx.data(), dz.data())) << ls << border;
        }
}

// An operator that passes everything to another but fails one chosen factorisation (counted from
// 1), and then refuses to solve until a later one succeeds, as a real operator does.
class FailsOneFactorisation final : public tw::QpOperator {
public:
    FailsOneFactorisation(tw::QpOperator& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
    int calls() const { return calls_; }
    size_t num_vars() const override { return inner_.num_vars(); }
    size_t num_rows() const override { return inner_.num_rows(); }
    bool finite() const override { return inner_.finite(); }
    void mul_p(const double* x, double* out) const override { inner_.mul_p(x, out); }
    void mul_a(const double* x, double* out) const override { inner_.mul_a(x, out); }
    void mul_at(const double* z, double* out) const override { inner_.mul_at(z, out); }
    void p_col_max(const double* d, double* out) const override { inner_.p_col_max(d, out); }
    void a_col_max(const double* e, double* out) const override { inner_.a_col_max(e, out); }
    void a_row_max(const double* d, double* out) const override { inner_.a_row_max(d, out); }
    bool factor(const double* px, const double* h) override {
        made_ = ++calls_ != fail_at_ && inner_.factor(px, h);
        return made_;
    }
    bool factored() const override { return made_; }
    void solve(const double* rx, const double* rz, double* dx, double* dz) override {
        TW_REQUIRE(made_, "QP solve without a successful factorisation");
        inner_.solve(rx, rz, dx, dz);
    }

private:
    tw::QpOperator& inner_;
    int fail_at_;
    int calls_ = 0;
    bool made_ = false;
};

// The two-asset book's last factorisation (with a turnover price) is the polish's own. When it
// fails, the polish gives up instead of solving with it (a broken invariant); the method iterates
// on and polishes later.
TEST(BookProgram, APolishWhoseFactorisationFailsIsNotSolvedWith) {
    tw::BookProgram prog = tw::book_program(diagonal_model(2, 0.04), {0.05, 0.03}, {0.5, 0.5}, two_asset_config(0.005));
    FailsOneFactorisation count(*prog.op, 0);
    auto plain = tw::solve_qp(count, prog.q, prog.b, tw::QpSettings{});
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(plain->polished);
    FailsOneFactorisation failing(*prog.op, count.calls());
    tw::Result<tw::QpSolution, std::string> r = tw::err(std::string("not run"));
    ASSERT_NO_THROW(r = tw::solve_qp(failing, prog.q, prog.b, tw::QpSettings{}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, QpStatus::Solved);
    EXPECT_GT(failing.calls(), count.calls());  // it went on iterating
    EXPECT_NEAR(r->x[0], 0.5625, 1e-9);
    EXPECT_NEAR(r->x[1], 0.4375, 1e-9);
}

// Without a turnover price t would be free above, so the program leaves t and its rows out.
TEST(BookProgram, ZeroPenaltyDropsTheTurnoverBlock) {
    const RiskModel model = random_model(3, 5);
    OptimizerConfig c = layout_config(false);
    c.turnover_penalty = 0.0;
    tw::BookProgram prog = tw::book_program(model, {0.01, 0.0, 0.02}, {0.2, 0.1, 0.3}, c);
    EXPECT_FALSE(prog.with_turnover);
    EXPECT_EQ(prog.op->num_vars(), 3u);
    EXPECT_EQ(prog.op->num_rows(), 2 * 3 + 2 + 3u);
}

// The reduced factorisation solves the same KKT system as the dense quasi-definite one.
TEST(BookProgram, StructuredSolveMatchesTheDenseSolve) {
    const RiskModel model = random_model(5, 9);
    const Vec alpha{0.01, -0.02, 0.03, 0.0, 0.01}, wc{0.2, 0.1, 0.3, 0.0, 0.1};
    std::mt19937_64 gen(4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (bool ls : {false, true})
        for (double penalty : {0.0, 0.003}) {
            OptimizerConfig c = layout_config(ls);
            c.sector_ids = {1, 0, 1, 0, 0};
            c.turnover_penalty = penalty;
            tw::BookProgram prog = tw::book_program(model, alpha, wc, c);
            tw::QpOperator& op = *prog.op;
            const size_t nx = op.num_vars(), m = op.num_rows();
            tw::QpProblem dense;
            dense.n = nx;
            dense.m = m;
            dense.P.assign(nx * nx, 0.0);
            Vec e(nx, 0.0), col(nx);
            for (size_t j = 0; j < nx; ++j) {
                e[j] = 1.0;
                op.mul_p(e.data(), col.data());
                for (size_t i = 0; i < nx; ++i) dense.P[i * nx + j] = col[i];
                e[j] = 0.0;
            }
            for (const Vec& r : operator_rows(op, prog.b).rows) dense.A.insert(dense.A.end(), r.begin(), r.end());
            tw::DenseQpOperator ref(dense);
            // h spans small (active rows) to large (inactive rows), as late in a solve.
            Vec px(nx), h(m), rx(nx), rz(m);
            for (double& v : px) v = 1e-8 * unit(gen);
            for (double& v : h) v = std::pow(10.0, -4.0 + 8.0 * unit(gen));
            for (double& v : rx) v = unit(gen) - 0.5;
            for (double& v : rz) v = unit(gen) - 0.5;
            ASSERT_TRUE(op.factor(px.data(), h.data()));
            ASSERT_TRUE(ref.factor(px.data(), h.data()));
            Vec dx(nx), dz(m), rdx(nx), rdz(m);
            op.solve(rx.data(), rz.data(), dx.data(), dz.data());
            ref.solve(rx.data(), rz.data(), rdx.data(), rdz.data());
            for (size_t j = 0; j < nx; ++j) EXPECT_NEAR(dx[j], rdx[j], 1e-7 * (1.0 + std::fabs(rdx[j]))) << ls << penalty;
            for (size_t i = 0; i < m; ++i) EXPECT_NEAR(dz[i], rdz[i], 1e-7 * (1.0 + std::fabs(rdz[i]))) << ls << penalty;
        }
}

// The structured program and the same matrices handed over densely reach the same weights.
TEST(BookProgram, StructuredAndDenseSolvesAgreeOnRandomBooks) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const size_t n = 6;
        const RiskModel model = random_model(n, seed);
        std::mt19937_64 gen(seed * 7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        Vec alpha(n), wc(n);
        for (double& a : alpha) a = 0.04 * (unit(gen) - 0.4);
        for (double& w : wc) w = 0.15 * unit(gen);
        OptimizerConfig c;
        c.risk_aversion = 1.0 + 3.0 * unit(gen);
        c.turnover_penalty = seed % 3 == 0 ? 0.0 : 0.002;
        c.position_cap = 0.35;
        c.sector_ids = {0, 1, 2, 0, 1, 2};
        c.sector_caps = {0.5, 0.5, 0.5};
        c.cash_max = 0.05;
        if (seed % 2 == 0) {
            c.short_cap = 0.15;
            c.gross_max = 1.2;
            c.net_min = -0.1;
            c.net_max = 0.5;
            wc[1] = -0.1;
        }
        tw::BookProgram prog = tw::book_program(model, alpha, wc, c);
        tw::QpOperator& op = *prog.op;
        const size_t nx = op.num_vars();
        tw::QpProblem dense;
        dense.n = nx;
        dense.m = op.num_rows();
        dense.P.assign(nx * nx, 0.0);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) dense.P[i * nx + j] = 2.0 * c.risk_aversion * model.cov[i * n + j];
        for (const Vec& r : operator_rows(op, prog.b).rows) dense.A.insert(dense.A.end(), r.begin(), r.end());
        dense.q = prog.q;
        dense.b = prog.b;
        auto structured = tw::solve_qp(op, prog.q, prog.b, tw::QpSettings{});
        auto reference = tw::solve_qp(dense, tw::QpSettings{});
        ASSERT_TRUE(structured.ok() && reference.ok());
        ASSERT_EQ(structured->status, QpStatus::Solved) << seed;
        ASSERT_EQ(reference->status, QpStatus::Solved) << seed;
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(structured->x[i], reference->x[i], 1e-7) << seed << " w" << i;
        EXPECT_NEAR(structured->objective, reference->objective, 1e-9) << seed;
    }
}

// The dense kernels' builds round differently, so a book solved with each lands on weights and an
// objective that agree to within the solve's tolerance, not bit for bit. Sizes span the
// factorisation's blocks.
TEST(BookProgram, EveryKernelBuildReachesTheSameBookWithinTheTolerance) {
    std::vector<const tw::DenseKernels*> builds{&tw::baseline_dense_kernels()};
    if (const tw::DenseKernels* avx2 = tw::avx2_dense_kernels()) builds.push_back(avx2);
    for (size_t n : {40, 150, 260})
        for (bool ls : {false, true}) {
            const RiskModel model = random_model(n, n);
            std::mt19937_64 gen(n + (ls ? 1 : 0));
            std::normal_distribution<double> normal;
            Vec alpha(n), wc(n, 0.9 / static_cast<double>(n));
            for (double& a : alpha) a = 0.01 * normal(gen);
            OptimizerConfig c;
            c.risk_aversion = 3.0;
            c.turnover_penalty = 0.001;
            c.position_cap = 0.05;
            for (size_t i = 0; i < n; ++i) c.sector_ids.push_back(i % 7);
            c.sector_caps.assign(7, 0.3);
            c.cash_max = 0.05;
            if (ls) {
                c.short_cap = 0.02;
                c.gross_max = 1.4;
                c.net_min = 0.9;
                c.net_max = 1.0;
            }
            tw::QpSettings settings;
            settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = c.tolerance;
            std::vector<tw::QpSolution> answers;
            for (const tw::DenseKernels* k : builds) {
                tw::BookProgram prog = tw::book_program(model, alpha, wc, c, *k);
                auto solved = tw::solve_qp(*prog.op, prog.q, prog.b, settings);
                ASSERT_TRUE(solved.ok());
                ASSERT_EQ(solved->status, QpStatus::Solved) << k->name << " " << n << " " << ls;
                answers.push_back(std::move(solved).value());
            }
            for (const tw::QpSolution& a : answers) {
                for (size_t i = 0; i < n; ++i) EXPECT_NEAR(a.x[i], answers[0].x[i], c.tolerance) << n << " " << ls;
                EXPECT_NEAR(a.objective, answers[0].objective, c.tolerance) << n << " " << ls;
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Post-processing of a given solver answer

tw::SolverAnswer solved(Vec w, double objective = -0.5, uint32_t iterations = 9) {
    return tw::SolverAnswer{QpStatus::Solved, std::move(w), objective, iterations, {}};
}

// The post-processing of `answer` against the book's own program, whose right-hand sides scale the
// bound check (alpha only enters the objective).
tw::Result<tw::OptimizationResult, tw::PortfolioError> finish(const RiskModel& model, const Vec& wc,
                                                               const OptimizerConfig& cfg,
                                                               const tw::SolverAnswer& answer) {
    return tw::finish_optimization(model, wc, cfg, answer, tw::book_program(model, Vec(wc.size(), 0.0), wc, cfg).b);
}

TEST(PostSolve, StatusTable) {
    const RiskModel model = diagonal_model(2, 0.04);
    const OptimizerConfig cfg = base_config();
    const char* texts[] = {
        "solver failed: status Unsolved after 7 iterations",
        "ok",
        "infeasible constraints: solver certified primal infeasibility (PrimalInfeasible)",
        "solver failed: status DualInfeasible after 7 iterations",
        "solver failed: status AlmostSolved after 7 iterations",
        "infeasible constraints: solver certified primal infeasibility (AlmostPrimalInfeasible)",
        "solver failed: status AlmostDualInfeasible after 7 iterations",
        "solver failed: status MaxIterations after 7 iterations",
        "solver failed: status MaxTime after 7 iterations",
        "solver failed: status NumericalError after 7 iterations",
        "solver failed: status InsufficientProgress after 7 iterations",
        "solver failed: status CallbackTerminated after 7 iterations",
    };
    for (int s = 0; s < 12; ++s) {
        tw::SolverAnswer a{static_cast<QpStatus>(s), {0.5, 0.5}, -0.1, 7, {}};
        OptimizerConfig c = cfg;
        c.sector_ids = {0, 0};
        EXPECT_EQ(message(finish(model, {0.4, 0.6}, c, a)), texts[s]);
    }
}

struct PostCase {
    const char* name;
    bool long_short;
    Vec wc;
    Vec answer;
    std::function<void(OptimizerConfig&)> edit;
    const char* text;  // "ok" for success
};

// The snapped book past a bound that the solver's answer kept is refused as the snapping's; the two
// "sector over its cap" answers lie past a bound themselves, and are refused as the solver's
// whatever the band makes of them.
TEST(PostSolve, SnappingAndReChecks) {
    const PostCase cases[] = {
        {"band strands cash", false, {0.3, 0.3, 0.4}, {0.33, 0.37, 0.30},
         [](OptimizerConfig& c) { c.no_trade_band = 0.05; },
         "infeasible constraints: post-snap cash 0.030000 outside [0, 0.000000]; snapping stranded 0.030000 of weight -- "
         "widen cash_max, lower the band, or accept the trades"},
        {"band over-invests", false, {0.3, 0.3, 0.4}, {0.27, 0.23, 0.50},
         [](OptimizerConfig& c) { c.no_trade_band = 0.05; },
         "infeasible constraints: post-snap cash -0.030000 outside [0, 0.000000]; snapping stranded -0.030000 of weight -- "
         "widen cash_max, lower the band, or accept the trades"},
        {"cash within cash_max", false, {0.3, 0.3, 0.3}, {0.33, 0.37, 0.30},
         [](OptimizerConfig& c) {
             c.no_trade_band = 0.05;
             c.cash_max = 0.05;
         },
         "ok"},
        {"cash above cash_max", false, {0.3, 0.3, 0.3}, {0.33, 0.37, 0.30},
         [](OptimizerConfig& c) {
             c.no_trade_band = 0.05;
             c.cash_max = 0.02;
         },
         "infeasible constraints: post-snap cash 0.030000 outside [0, 0.020000]; snapping stranded 0.010000 of weight -- "
         "widen cash_max, lower the band, or accept the trades"},
        {"snapped weight above the cap", false, {0.6, 0.2, 0.2}, {0.5, 0.4, 0.1},
         [](OptimizerConfig& c) {
             c.no_trade_band = 0.15;
             c.position_cap = 0.5;
         },
         "infeasible constraints: post-snap weight 0.600000 on asset 0 exceeds position_cap 0.500000; the no-trade band "
         "snapped a trade that was reducing it -- lower the band, raise the cap, or accept the trades"},
        {"snapped short beyond short_cap", true, {-0.3, 0.5, 0.3}, {-0.2, 0.3, 0.5},
         [](OptimizerConfig& c) { c.no_trade_band = 0.15; },
         "infeasible constraints: post-snap weight -0.300000 on asset 0 breaches short_cap -0.200000; the no-trade band "
         "snapped a covering trade -- lower the band, raise the cap, or accept the trades"},
        {"sector stranded", false, {0.3, 0.3, 0.3}, {0.27, 0.28, 0.45},
         [](OptimizerConfig& c) {
             c.no_trade_band = 0.05;
             c.sector_caps = {0.55, 1.0};
             c.cash_max = 0.1;
         },
         "infeasible constraints: post-snap sector 0 exposure 0.600000 exceeds its cap 0.550000; snapping stranded weight "
         "in the sector -- lower the band, raise the cap, or accept the trades"},
        // The solver's own point past a bound is a failure of the solve, before anything snaps; at
        // the default tolerance the way out is not the default.
        {"sector over its cap unsnapped", false, {0.2, 0.2, 0.6}, {0.3, 0.3, 0.4},
         [](OptimizerConfig& c) { c.sector_caps = {0.5, 1.0}; },
         "solver failed: sector 0 exposure 0.600000 exceeds its cap 0.500000 by more than the tolerance 1e-8 allows; "
         "the solver stopped at a rough point -- tighten the tolerance further or check the scale of alpha against the "
         "risk model"},
        {"sector over its cap, snapped back under it", false, {0.2, 0.2, 0.6}, {0.3, 0.3, 0.4},
         [](OptimizerConfig& c) {
             c.sector_caps = {0.5, 1.0};
             c.no_trade_band = 0.15;
         },
         "solver failed: sector 0 exposure 0.600000 exceeds its cap 0.500000 by more than the tolerance 1e-8 allows; "
         "the solver stopped at a rough point -- tighten the tolerance further or check the scale of alpha against the "
         "risk model"},
        {"gross stranded", true, {0.5, -0.5, 0.0}, {0.46, -0.2, 0.34},
         [](OptimizerConfig& c) { c.no_trade_band = 0.05; },
         "infeasible constraints: post-snap gross exposure 1.040000 exceeds gross_max 1.000000; snapping stranded weight -- "
         "lower the band, raise the budget, or accept the trades"},
        {"net stranded", true, {0.3, -0.2, 0.0}, {0.27, -0.27, 0.1},
         [](OptimizerConfig& c) {
             c.no_trade_band = 0.05;
             c.net_max = 0.1;
             c.short_cap = 0.3;
         },
         "infeasible constraints: post-snap net exposure 0.130000 outside [0.000000, 0.100000]; snapping stranded weight -- "
         "widen the net bounds, lower the band, or accept the trades"},
    };
    const RiskModel model = diagonal_model(3, 0.04);
    for (const auto& c : cases) {
        OptimizerConfig cfg = base_config();
        if (c.long_short) {
            long_short(cfg);
            cfg.sector_caps = {2.0, 2.0};
        }
        c.edit(cfg);
        EXPECT_EQ(message(finish(model, c.wc, cfg, solved(c.answer))), c.text) << c.name;
    }
}

// Before anything snaps the solver's own point is checked against every bound, with a slack from
// the problem's data: 10 x tolerance x (1 + the largest |b|) per weight, that per asset for a
// sector and the gross exposure; the net exposure and the cash keep 10 x tolerance. With tolerance
// 1/16 and every bound at most 1 a weight may lie 1.25 past its cap or floor, a sector of two 2.5
// past its cap, a gross exposure over four assets 5 past its budget, the net exposure and the cash
// 0.625 past theirs.
TEST(PostSolve, BoundCheckOfTheSolversPoint) {
    const std::string rough =
        " by more than the tolerance 0.0625 allows; the solver stopped at a rough point -- tighten the tolerance "
        "(the default is 1e-8)";
    auto long_only = [](OptimizerConfig& c) {
        c.position_cap = 0.5;
        c.sector_ids = {0, 0, 1, 1};
        c.sector_caps = {1.0, 1.0};
    };
    auto ls = [](OptimizerConfig& c) {
        long_short(c);
        c.short_cap = 0.25;
        c.position_cap = 0.5;
        c.sector_ids = {0, 1, 2, 3};
        c.sector_caps = {1.0, 1.0, 1.0, 1.0};
    };
    // Sector 0 capped at 0.5, sector 1 at 1, each weight at 1.
    auto sector_half = [&](OptimizerConfig& c) {
        long_only(c);
        c.position_cap = 1.0;
        c.sector_caps = {0.5, 1.0};
    };
    auto banded = [](std::function<void(OptimizerConfig&)> edit, double band) {
        return std::function<void(OptimizerConfig&)>([edit, band](OptimizerConfig& c) {
            edit(c);
            c.no_trade_band = band;
        });
    };
    struct Case {
        const char* name;
        Vec wc;
        Vec answer;
        std::function<void(OptimizerConfig&)> edit;
        std::string text;
    };
    const Vec none(4, 0.0);
    const Case cases[] = {
        {"cap, at the slack", none, {1.75, -0.75, 0.0, 0.0}, long_only, "ok"},
        {"cap, past it", none, {1.875, -0.875, 0.0, 0.0}, long_only,
         "solver failed: weight 1.875000 on asset 0 exceeds position_cap 0.500000" + rough},
        {"long-only floor, at the slack", none, {-1.25, 0.5, 0.5, 1.25}, long_only, "ok"},
        {"long-only floor, past it", none, {0.5, -1.375, 0.5, 1.375}, long_only,
         "solver failed: weight -1.375000 on asset 1 is below 0 in long-only mode" + rough},
        {"sector of two, at the slack", none, {1.5, 1.5, -1.0, -1.0},
         sector_half,
         "ok"},
        {"sector of two, past it", none, {1.5625, 1.5625, -1.0625, -1.0625},
         sector_half,
         "solver failed: sector 0 exposure 3.125000 exceeds its cap 0.500000" + rough},
        {"short_cap, at the slack", none, {-1.5, 0.5, 0.5, 0.5}, ls, "ok"},
        {"short_cap, past it", none, {-1.5625, 0.5, 0.5, 0.5}, ls,
         "solver failed: weight -1.562500 on asset 0 breaches short_cap -0.250000" + rough},
        {"gross, at the slack", none, {1.5, 1.5, -1.5, -1.5}, ls, "ok"},
        {"gross, past it", none, {1.75, 1.75, -1.5, -1.5}, ls,
         "solver failed: gross exposure 6.500000 exceeds gross_max 1.000000" + rough},
        // A sector's long/short exposure is the sum of |w|: here its longs and shorts cancel.
        {"long/short sector, past it", none, {1.75, -1.5, 0.0, 0.0},
         [&](OptimizerConfig& c) {
             ls(c);
             c.sector_ids = {0, 0, 1, 1};
             c.sector_caps = {0.5, 1.0};
         },
         "solver failed: sector 0 exposure 3.250000 exceeds its cap 0.500000" + rough},
        {"net, at the slack", none, {1.0, 0.5, 0.125, 0.0}, ls, "ok"},
        {"net, past it", none, {1.0, 0.5, 0.25, 0.0}, ls,
         "solver failed: net exposure 1.750000 outside [0.000000, 1.000000]" + rough},
        {"cash, at the slack", none, {1.0, 0.625, 0.0, 0.0}, long_only, "ok"},
        {"cash, past it", none, {1.0, 0.75, 0.0, 0.0}, long_only,
         "solver failed: cash -0.750000 outside [0, 0.000000]" + rough},
        // The current weights are right-hand sides only when turnover is priced: 3 doubles the slack.
        {"current weights in the scale", {3.0, -2.0, 0.0, 0.0}, {2.5, -1.0, -0.5, 0.0},
         [&](OptimizerConfig& c) {
             ls(c);
             c.turnover_penalty = 0.001;
         },
         "ok"},
        {"current weights out of the scale", {3.0, -2.0, 0.0, 0.0}, {2.5, -1.0, -0.5, 0.0}, ls,
         "solver failed: weight 2.500000 on asset 0 exceeds position_cap 0.500000" + rough},
        // Nothing snapped: a point past its cash bound is the solver's, not the snapping's.
        {"cash before anything snaps", none, {0.75, 0.25, 0.5, 0.5}, long_only,
         "solver failed: cash -1.000000 outside [0, 0.000000]" + rough},
        // A rough point is refused though the band would snap its worst weight back: asset 3 snaps,
        // asset 2 trades 1.6.
        {"rough point inside the band", {0.5, 0.5, 0.0, 0.0}, {0.5, 0.5, 1.6, -1.5},
         [&](OptimizerConfig& c) {
             long_only(c);
             c.no_trade_band = 1.55;
         },
         "solver failed: weight -1.500000 on asset 3 is below 0 in long-only mode" + rough},
        // When every trade snaps, nothing is traded: the current book is held, whatever the point.
        {"rough point the band holds", {0.5, 0.5, 0.0, 0.0}, {0.5, 0.5, 0.0, -1.5},
         [&](OptimizerConfig& c) {
             long_only(c);
             c.no_trade_band = 2.0;
         },
         "ok"},
        // A point within its bounds whose snapped book is not keeps the post-snap text: assets 0
        // and 1 snap back, 2.4 invested.
        {"snapping strands weight", {0.5, 0.5, 0.0, 0.0}, {0.0, 0.0, 0.7, 0.7},
         [&](OptimizerConfig& c) {
             long_only(c);
             c.no_trade_band = 0.55;
         },
         "infeasible constraints: post-snap cash -1.400000 outside [0, 0.000000]; snapping stranded -1.400000 of "
         "weight -- widen cash_max, lower the band, or accept the trades"},
        // The hold case returns the current book unchecked, also when it breaks a cap.
        {"hold case unchecked", {0.9, 0.1, 0.0, 0.0}, {0.4, 0.6, 0.0, 0.0}, long_only, "ok"},
        // The snapped book is blamed only for what snapping moved. Sector 0 is over by 1.5 at the
        // solver's own point (within its slack of 2.5); asset 3, in sector 1, snaps back, which
        // leaves sector 0 where the solver put it.
        {"sector the solver left over, band 0", none, {1.0, 1.0, -0.5, -0.45},
         sector_half,
         "ok"},
        {"sector the solver left over, band 0.48", none, {1.0, 1.0, -0.5, -0.45},
         banded(sector_half, 0.48),
         "ok"},
        // ... but where snapping pushes it further out than the slack, the snapped book is refused:
        // asset 1's sale of 1.0 snaps, taking sector 0 from 1.25 (over by 0.75) to 2.25.
        {"sector snapping pushed further out", {0.0, 1.0, 0.0, 0.0}, {1.25, 0.0, 0.0, 0.0},
         banded(sector_half, 1.1),
         "infeasible constraints: post-snap sector 0 exposure 2.250000 exceeds its cap 0.500000; snapping stranded "
         "weight in the sector -- lower the band, raise the cap, or accept the trades"},
        // Only the snapped assets' own bounds are checked again: asset 0, past its cap at the
        // solver's point (within the slack), is the solver's; asset 3 snaps back.
        {"unsnapped weight past its cap", none, {1.2, -0.2, 0.0, 0.05},
         [&](OptimizerConfig& c) {
             long_only(c);
             c.no_trade_band = 0.1;
         },
         "ok"},
    };
    const RiskModel model = diagonal_model(4, 0.04);
    for (const auto& c : cases) {
        OptimizerConfig cfg = base_config();
        cfg.tolerance = 0.0625;
        c.edit(cfg);
        auto r = finish(model, c.wc, cfg, solved(c.answer));
        EXPECT_EQ(message(r), c.text) << c.name;
        if (r.ok()) {
            const std::string name = c.name;
            const bool held = name == "hold case unchecked" || name == "rough point the band holds";
            Vec want = c.answer;
            for (size_t i = 0; i < want.size(); ++i)
                if (held || r->snapped[i]) want[i] = c.wc[i];
            EXPECT_EQ(r->weights, want) << c.name;
        }
    }
}

// A traded long-only book's cash is what its weights leave, clamped into [0, cash_max]: a
// solver's point within the slack of the budget does not report dust of cash below 0 or above
// cash_max.
TEST(PostSolve, TradedCashIsClampedIntoItsBounds) {
    struct Case {
        const char* name;
        Vec answer;
        double cash_max;
        double cash;
    };
    const Case cases[] = {
        {"invested past the budget", {0.5, 0.3, 0.2 + 5e-9}, 0.0, 0.0},     // 1 - sum: -5e-9
        {"cash past cash_max", {0.5, 0.3, 0.1 - 5e-9}, 0.1, 0.1},         // 1 - sum: 0.100000005
        {"cash inside its bounds", {0.5, 0.3, 0.125}, 0.1, 1.0 - 0.925},  // as it is
    };
    const RiskModel model = diagonal_model(3, 0.04);
    for (const auto& c : cases) {
        OptimizerConfig cfg = base_config();
        cfg.cash_max = c.cash_max;
        auto r = finish(model, {0.3, 0.3, 0.4}, cfg, solved(c.answer));
        ASSERT_TRUE(r.ok()) << c.name << ": " << message(r);
        EXPECT_EQ(r->weights, c.answer) << c.name;
        EXPECT_EQ(r->cash, c.cash) << c.name;
    }
}

TEST(PostSolve, LongShortSectorExposureIsAbsolute) {
    // |0.3| + |-0.3| = 0.6 against a cap of 0.5 once asset 0 is snapped; the solver's point holds
    // it at |0.2| + |-0.3| = 0.5.
    OptimizerConfig cfg = base_config();
    long_short(cfg);
    cfg.short_cap = 0.3;
    cfg.no_trade_band = 0.15;
    cfg.sector_caps = {0.5, 1.0};
    auto r = finish(diagonal_model(3, 0.04), {0.3, -0.1, 0.0}, cfg, solved({0.2, -0.3, 0.2}));
    EXPECT_EQ(message(r),
              "infeasible constraints: post-snap sector 0 exposure 0.600000 exceeds its cap 0.500000; snapping stranded "
              "weight in the sector -- lower the band, raise the cap, or accept the trades");
}

TEST(PostSolve, HoldCaseCopiesTheCurrentBook) {
    const RiskModel model = diagonal_model(2, 0.04);
    OptimizerConfig cfg = base_config();
    cfg.sector_ids = {0, 0};
    cfg.no_trade_band = 0.05;
    // Every trade inside the band: both snapped, the book held exactly.
    auto r = finish(model, {0.5, 0.5}, cfg, solved({0.53, 0.47}, -0.75, 12));
    ASSERT_TRUE(r.ok()) << message(r);
    EXPECT_EQ(r->weights, (Vec{0.5, 0.5}));
    EXPECT_EQ(r->trades, (Vec{0.0, 0.0}));
    EXPECT_EQ(r->turnover, 0.0);
    EXPECT_EQ(r->cash, 0.0);
    EXPECT_EQ(r->snapped, (tw::BoolVec{1, 1}));
    EXPECT_EQ(r->objective, -0.75);  // the solver's value for its own point
    EXPECT_EQ(r->iterations, 12u);

    // Within the slack without the band: held, nothing marked snapped.
    cfg.no_trade_band = 0.0;
    auto q = finish(model, {0.3, 0.5}, cfg, solved({0.3 + 5e-8, 0.5 - 5e-8}));
    ASSERT_TRUE(q.ok()) << message(q);
    EXPECT_EQ(q->weights, (Vec{0.3, 0.5}));
    EXPECT_EQ(q->snapped, (tw::BoolVec{0, 0}));
    EXPECT_DOUBLE_EQ(q->cash, 0.2);

    // The slack follows the tolerance: 10 x 1e-6 here.
    cfg.tolerance = 1e-6;
    auto wide = finish(model, {0.3, 0.5}, cfg, solved({0.3 + 5e-6, 0.5}));
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->weights, (Vec{0.3, 0.5}));
    cfg.tolerance = kNaN;  // a NaN tolerance gives the 1e-9 floor
    cfg.cash_max = 0.5;
    auto narrow = finish(model, {0.3, 0.5}, cfg, solved({0.3 + 5e-9, 0.5}));
    ASSERT_TRUE(narrow.ok());
    EXPECT_EQ(narrow->weights, (Vec{0.3 + 5e-9, 0.5}));

    // Long-only clamps the held cash into [0, 1]; long/short keeps 1 - sum.
    cfg.tolerance = 1e-8;
    cfg.cash_max = 0.0;
    auto over = finish(model, {0.5, 0.5000005}, cfg, solved({0.5, 0.5000005}));
    ASSERT_TRUE(over.ok());
    EXPECT_EQ(over->cash, 0.0);
    OptimizerConfig ls = cfg;
    long_short(ls);
    auto held = finish(model, {0.9, 0.6}, ls, solved({0.9, 0.6}));
    ASSERT_TRUE(held.ok());
    EXPECT_DOUBLE_EQ(held->cash, 1.0 - 1.5);
}

TEST(PostSolve, MinimumTradeValueAndNaNBand) {
    const RiskModel model = diagonal_model(3, 0.04);
    OptimizerConfig cfg = base_config();
    cfg.min_trade_value = 1000.0;
    cfg.portfolio_value = 1e6;
    cfg.cash_max = 0.1;
    // 0.0005 x 1e6 = 500 < 1000 snaps; 0.002 x 1e6 = 2000 does not.
    auto r = finish(model, {0.3, 0.3, 0.3}, cfg, solved({0.3005, 0.302, 0.3}));
    ASSERT_TRUE(r.ok()) << message(r);
    EXPECT_EQ(r->snapped, (tw::BoolVec{1, 0, 0}));
    EXPECT_EQ(r->weights, (Vec{0.3, 0.302, 0.3}));
    EXPECT_NEAR(r->turnover, 0.001, 1e-15);
    EXPECT_NEAR(r->cash, 0.098, 1e-12);

    cfg.min_trade_value = 0.0;
    cfg.no_trade_band = kNaN;  // compares false: nothing snaps
    auto nan_band = finish(model, {0.3, 0.3, 0.3}, cfg, solved({0.3005, 0.302, 0.3}));
    ASSERT_TRUE(nan_band.ok());
    EXPECT_EQ(nan_band->snapped, (tw::BoolVec{0, 0, 0}));
    EXPECT_EQ(nan_band->weights, (Vec{0.3005, 0.302, 0.3}));
}

TEST(PostSolve, CleanUpOfNegativeDust) {
    const RiskModel model = diagonal_model(3, 0.04);
    for (bool ls : {false, true}) {
        OptimizerConfig cfg = base_config();
        if (ls) long_short(cfg);
        cfg.cash_max = 0.5;
        auto r = finish(model, {0.3, 0.3, 0.3}, cfg, solved({-5e-10, -2e-9, 0.7}));
        ASSERT_TRUE(r.ok()) << message(r);
        EXPECT_EQ(r->weights[0], 0.0);
        EXPECT_EQ(r->weights[1], -2e-9);  // beyond the clean-up: kept and counted
        EXPECT_EQ(r->gross_exposure, 0.0 + 2e-9 + 0.7);
        EXPECT_EQ(r->net_exposure, 0.0 + -2e-9 + 0.7);
        EXPECT_EQ(r->turnover, 0.5 * (0.3 + (0.3 + 2e-9) + (0.7 - 0.3)));
        EXPECT_DOUBLE_EQ(r->vol_annualized, std::sqrt(252.0) * std::sqrt(0.04 * 2e-9 * 2e-9 + 0.04 * 0.7 * 0.7));
    }
}

// ---------------------------------------------------------------------------------------------
// Batch

void expect_same(const tw::OptimizationResult& a, const tw::OptimizationResult& b) {
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.trades, b.trades);
    EXPECT_EQ(a.snapped, b.snapped);
    EXPECT_EQ(a.cash, b.cash);
    EXPECT_EQ(a.gross_exposure, b.gross_exposure);
    EXPECT_EQ(a.net_exposure, b.net_exposure);
    EXPECT_EQ(a.turnover, b.turnover);
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.vol_annualized, b.vol_annualized);
    EXPECT_EQ(a.solver_status, b.solver_status);
    EXPECT_EQ(a.iterations, b.iterations);
}

std::vector<tw::OptimizeItem> random_items(size_t count, size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<tw::OptimizeItem> items;
    for (size_t k = 0; k < count; ++k) {
        tw::OptimizeItem it;
        it.item_id = "u" + std::to_string(k);
        it.alpha.resize(n);
        it.w_current.resize(n);
        for (double& a : it.alpha) a = 0.03 * (unit(gen) - 0.4);
        for (double& w : it.w_current) w = 0.9 / static_cast<double>(n) * unit(gen);
        items.push_back(std::move(it));
    }
    return items;
}

OptimizerConfig batch_config(size_t n) {
    OptimizerConfig c;
    c.risk_aversion = 2.0;
    c.turnover_penalty = 0.001;
    c.position_cap = 0.3;
    c.sector_ids.resize(n);
    for (size_t i = 0; i < n; ++i) c.sector_ids[i] = i % 3;
    c.sector_caps = {0.5, 0.5, 0.5};
    c.cash_max = 0.05;
    return c;
}

TEST(Batch, EqualsSerialSolvesInItemOrder) {
    const size_t n = 10;
    const RiskModel model = random_model(n, 3);
    const OptimizerConfig cfg = batch_config(n);
    std::vector<tw::OptimizeItem> items = random_items(24, n, 5);
    items.push_back(items[3]);  // the same book twice gives the same result twice
    auto batch = tw::batch_optimize_portfolios(model, items, cfg);
    if (!batch.ok()) FAIL() << batch.error().message();
    ASSERT_EQ(batch->size(), items.size());
    for (size_t k = 0; k < items.size(); ++k) {
        EXPECT_EQ((*batch)[k].first, items[k].item_id);
        auto serial = tw::solve_optimization(model, items[k].alpha, items[k].w_current, cfg);
        ASSERT_TRUE(serial.ok());
        expect_same((*batch)[k].second, serial.value());
    }
    expect_same(batch->back().second, (*batch)[3].second);
    auto again = tw::batch_optimize_portfolios(model, items, cfg);
    ASSERT_TRUE(again.ok());
    for (size_t k = 0; k < items.size(); ++k) expect_same((*again)[k].second, (*batch)[k].second);
}

TEST(Batch, FailuresAndOverrides) {
    const RiskModel model = diagonal_model(3, 0.04);
    OptimizerConfig cfg = base_config();
    auto item = [](std::string id, Vec alpha, Vec w, std::optional<double> pv = std::nullopt) {
        return tw::OptimizeItem{std::move(id), std::move(alpha), std::move(w), pv};
    };
    const Vec a3{0.01, 0.02, 0.03}, w3{0.2, 0.3, 0.4};
    auto run = [&](std::vector<tw::OptimizeItem> items, const OptimizerConfig& c) {
        auto r = tw::batch_optimize_portfolios(model, items, c);
        return r.ok() ? "ok:" + std::to_string(r->size()) : r.error().message();
    };
    EXPECT_EQ(run({}, cfg), "ok:0");
    // The first failing item in item order is named, whatever finishes first.
    EXPECT_EQ(run({item("a", a3, w3), item("b", a3, {0.6, 0.5, 0.1}), item("c", {0.01}, w3)}, cfg),
              "item 'b': degenerate input: w_current sums to 1.200000, which exceeds 1");
    EXPECT_EQ(run({item("a", a3, w3), item("u3", {0.01, 0.02}, w3)}, cfg),
              "item 'u3': shape mismatch: model has 3 assets; alpha has 2, w_current has 3");
    // An item's portfolio value replaces the configuration's for that book only.
    cfg.min_trade_value = 1000.0;
    EXPECT_EQ(run({item("u1", a3, w3, 5e6), item("u2", a3, w3)}, cfg),
              "item 'u2': degenerate input: min_trade_value set but portfolio_value is 0");
    EXPECT_EQ(run({item("u1", a3, w3, 5e6)}, cfg), "ok:1");
    auto one = tw::optimize_batch_item(model, cfg, item("u1", a3, w3, 5e6));
    OptimizerConfig with_value = cfg;
    with_value.portfolio_value = 5e6;
    auto direct = tw::solve_optimization(model, a3, w3, with_value);
    EXPECT_EQ(one.first, "u1");
    ASSERT_TRUE(one.second.ok() && direct.ok());
    expect_same(one.second.value(), direct.value());
}

}  // namespace
