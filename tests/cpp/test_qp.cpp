#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/qp.hpp"

namespace {

using tw::QpProblem;
using tw::QpSettings;
using tw::QpStatus;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QpProblem make(size_t n, std::vector<double> P, std::vector<double> q, std::vector<std::vector<double>> rows,
               std::vector<double> b) {
    QpProblem p;
    p.n = n;
    p.m = rows.size();
    p.P = std::move(P);
    p.q = std::move(q);
    for (const auto& r : rows) p.A.insert(p.A.end(), r.begin(), r.end());
    p.b = std::move(b);
    return p;
}

struct KnownCase {
    const char* name;
    QpProblem problem;
    std::vector<double> x;
    double objective;
};

TEST(QpSolver, SmallProblemsWithKnownSolutions) {
    const KnownCase cases[] = {
        // min 1/2 |x|^2 - x1 - x2, x1 + x2 <= 1: the projection of (1, 1) on the half-plane.
        {"halfplane", make(2, {1, 0, 0, 1}, {-1, -1}, {{1, 1}}, {1}), {0.5, 0.5}, -0.75},
        // min 1/2 x^2 with x >= 1.
        {"lower bound", make(1, {1}, {0}, {{-1}}, {-1}), {1.0}, 0.5},
        // An LP: min -x1 - 2 x2 over x1 + x2 <= 4, x <= 3, x >= 0; vertex (1, 3).
        {"lp", make(2, {0, 0, 0, 0}, {-1, -2}, {{1, 1}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}}, {4, 3, 3, 0, 0}),
         {1.0, 3.0}, -7.0},
        // An equality written as two inequalities (no interior): x1 + x2 = 1 with weights 1 and 2.
        {"equality", make(2, {1, 0, 0, 2}, {0, 0}, {{1, 1}, {-1, -1}}, {1, -1}), {2.0 / 3.0, 1.0 / 3.0}, 1.0 / 3.0},
        // Only the upper triangle of P is read: the lower one holds rubbish.
        {"upper triangle", make(2, {2, 0, 99, 2}, {-2, -8}, {{0, 1}}, {3}), {1.0, 3.0}, -16.0},
        // The unconstrained minimiser is interior: every row is inactive.
        {"interior", make(2, {2, 0, 0, 4}, {-2, -4}, {{1, 0}, {0, 1}}, {5, 5}), {1.0, 1.0}, -3.0},
        // No rows at all.
        {"unconstrained", make(2, {2, 0, 0, 4}, {-2, -4}, {}, {}), {1.0, 1.0}, -3.0},
        // Rows that pass through the optimum with a zero multiplier: the iterate counts them as
        // active, the polished solve gives them a negative multiplier, and the polish releases
        // them. Here the unconstrained minimiser (-1, 0) sits on the corner of two rows...
        {"corner of two rows", make(2, {1, 0, 0, 4}, {1, 0}, {{-1, -3}, {2, -3}, {-2, 1}, {3, -1}}, {1, -2, 3, 3}),
         {-1.0, 0.0}, -0.5},
        {"corner, coupled P", make(2, {1, -1, -1, 5}, {1, -1}, {{0, -1}, {2, 2}, {2, -3}}, {0, -1, -2}),
         {-1.0, 0.0}, -0.5},
        // ... and here the projection of (-1, -2) on x1 <= x2 lies on a second row.
        {"weakly active row", make(2, {1, 0, 0, 1}, {1, 2}, {{3, -3}, {-1, -1}, {-3, 1}}, {0, 3, 3}), {-1.5, -1.5},
         -2.25},
    };
    for (const auto& c : cases) {
        auto r = tw::solve_qp(c.problem, QpSettings{});
        ASSERT_TRUE(r.ok()) << c.name;
        const auto& sol = r.value();
        EXPECT_EQ(sol.status, QpStatus::Solved) << c.name;
        ASSERT_EQ(sol.x.size(), c.x.size());
        for (size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(sol.x[i], c.x[i], 1e-9) << c.name << " x" << i;
        EXPECT_NEAR(sol.objective, c.objective, 1e-9) << c.name;
        EXPECT_GT(sol.iterations, 0u) << c.name;
    }
}

TEST(QpSolver, CertificatesOfInfeasibility) {
    // x <= 1 and x >= 2.
    auto primal = tw::solve_qp(make(1, {1}, {0}, {{1}, {-1}}, {1, -2}), QpSettings{});
    ASSERT_TRUE(primal.ok());
    EXPECT_EQ(primal->status, QpStatus::PrimalInfeasible);
    // min -x over x >= 0 is unbounded below.
    auto dual = tw::solve_qp(make(1, {0}, {-1}, {{-1}}, {0}), QpSettings{});
    ASSERT_TRUE(dual.ok());
    EXPECT_EQ(dual->status, QpStatus::DualInfeasible);
}

// The units of the cost decide neither whether nor where the method stops. Outside the band the
// cost is divided by a power of two: a cost scaled by further powers of two gives the same iterates
// bit for bit, the multipliers and the objective scaled by the same factor. Inside it nothing is
// rescaled.
TEST(QpSolver, CostFarFromUnitScaleIsSolvedInItsOwnUnit) {
    const QpProblem base = make(2, {1, 0.25, 0.25, 2}, {-1, -2}, {{1, 1}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}},
                                {1, 0.8, 0.8, 0, 0});
    auto scaled = [&](double f) {
        QpProblem p = base;
        for (double& v : p.P) v *= f;
        for (double& v : p.q) v *= f;
        return p;
    };
    auto solve = [](const QpProblem& p) {
        auto r = tw::solve_qp(p, QpSettings{});
        EXPECT_TRUE(r.ok());
        return r.value();
    };
    const auto unit = solve(base);
    ASSERT_EQ(unit.status, QpStatus::Solved);
    EXPECT_EQ(unit.cost_unit, 1.0);
    for (int side : {1, -1}) {
        const double f = std::ldexp(1.0, side * 40), g = std::ldexp(1.0, side * 70);
        const auto a = solve(scaled(f)), b = solve(scaled(g));
        ASSERT_EQ(a.status, QpStatus::Solved) << side;
        ASSERT_EQ(b.status, QpStatus::Solved) << side;
        EXPECT_NE(a.cost_unit, 1.0) << side;
        EXPECT_EQ(b.cost_unit, a.cost_unit * (g / f)) << side;
        EXPECT_EQ(a.x, b.x) << side;
        EXPECT_EQ(a.iterations, b.iterations) << side;
        for (size_t i = 0; i < a.z.size(); ++i) EXPECT_EQ(b.z[i], a.z[i] * (g / f)) << side << " z" << i;
        EXPECT_EQ(b.objective, a.objective * (g / f)) << side;
        // And the same point as at unit scale, within the tolerance.
        for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(a.x[j], unit.x[j], 1e-8) << side << " x" << j;
    }
    // Inside the band: the caller's units, as they are.
    for (double f : {1e-3, 1e3}) EXPECT_EQ(solve(scaled(f)).cost_unit, 1.0) << f;
}

// A caller that knows its objective is bounded below on the feasible set says so, and the method
// then never reports a dual-infeasibility certificate: at a cost scale where one looks plausible it
// would be wrong. (Here the promise is false, so the method runs out of iterations instead.)
TEST(QpSolver, ABoundedProblemNeverReportsDualInfeasibility) {
    const QpProblem unbounded = make(1, {0}, {-1}, {{-1}}, {0});
    QpSettings st;
    st.bounded = true;
    st.max_iter = 50;
    auto r = tw::solve_qp(unbounded, st);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->status, QpStatus::DualInfeasible);
    EXPECT_NE(r->status, QpStatus::AlmostDualInfeasible);
    EXPECT_NE(r->status, QpStatus::Solved);
}

TEST(QpSolver, IterationLimitIsExact) {
    const QpProblem p = make(2, {1, 0, 0, 2}, {0, 0}, {{1, 1}, {-1, -1}}, {1, -1});
    for (uint32_t limit : {0u, 1u, 2u}) {
        QpSettings st;
        st.max_iter = limit;
        auto r = tw::solve_qp(p, st);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, QpStatus::MaxIterations) << limit;
        EXPECT_EQ(r->iterations, limit);
    }
}

// Tolerances loose enough to accept the start point (x = 0, unit slacks and multipliers) end the
// solve there, before any step: that point is the answer, unpolished, whatever the iteration limit.
TEST(QpSolver, LooseTolerancesAcceptTheStartPoint) {
    struct Case {
        const char* name;
        QpProblem problem;
        double tol;
        uint32_t max_iter;
    };
    const QpProblem halfplane = make(2, {1, 0, 0, 1}, {-1, -1}, {{1, 1}}, {1});
    const QpProblem lp = make(2, {0, 0, 0, 0}, {-1, -2}, {{1, 1}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}}, {4, 3, 3, 0, 0});
    const QpProblem no_rows = make(2, {2, 0, 0, 4}, {-2, -4}, {}, {});
    const Case cases[] = {
        {"halfplane, 1", halfplane, 1.0, 200},  {"halfplane, 2", halfplane, 2.0, 200},
        {"halfplane, 100", halfplane, 100.0, 200}, {"halfplane, no iterations", halfplane, 1.0, 0},
        {"lp, 100", lp, 100.0, 200},            {"lp, 1e300", lp, 1e300, 1},
        {"no rows, 1", no_rows, 1.0, 200},      {"no rows, 100", no_rows, 100.0, 200},
    };
    for (const auto& c : cases) {
        QpSettings st;
        st.tol_gap_abs = st.tol_gap_rel = st.tol_feas = c.tol;
        st.max_iter = c.max_iter;
        auto r = tw::solve_qp(c.problem, st);
        ASSERT_TRUE(r.ok()) << c.name;
        const auto& sol = r.value();
        EXPECT_EQ(sol.status, QpStatus::Solved) << c.name;
        EXPECT_EQ(sol.iterations, 0u) << c.name;
        EXPECT_FALSE(sol.polished) << c.name;
        EXPECT_EQ(sol.x, std::vector<double>(c.problem.n, 0.0)) << c.name;
        EXPECT_EQ(sol.objective, 0.0) << c.name;
        ASSERT_EQ(sol.s.size(), c.problem.m) << c.name;
        ASSERT_EQ(sol.z.size(), c.problem.m) << c.name;
        for (size_t i = 0; i < c.problem.m; ++i) {
            EXPECT_GT(sol.s[i], 0.0) << c.name << " s" << i;
            EXPECT_GT(sol.z[i], 0.0) << c.name << " z" << i;
        }
    }
}

// The stopping rule on a start point worked by hand. min 1/2 x^2 - x subject to x <= 0.1 needs no
// equilibration (every norm is 1), so the start point is x = 0, slack s = 1, multiplier z = 1 in
// the problem's own units: primal residual |x + s - 0.1| = 0.9 against the scale
// max(1, |b| + |x| + |s|) = 1.1, dual residual |x + z - 1| = 0, gap |0 - (-0.1 z)| = 0.1. Solved
// needs 0.9 <= tol x 1.1 (tol >= 0.8182) and 0.1 <= tol.
TEST(QpSolver, StoppingRuleScalesTheResidualByTheIterate) {
    const QpProblem p = make(1, {1}, {-1}, {{1}}, {0.1});
    for (double tol : {0.82, 0.81}) {
        QpSettings st;
        st.tol_gap_abs = st.tol_gap_rel = st.tol_feas = tol;
        auto r = tw::solve_qp(p, st);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, QpStatus::Solved) << tol;
        if (tol == 0.82) {
            EXPECT_EQ(r->iterations, 0u);
            EXPECT_EQ(r->x, std::vector<double>{0.0});
        } else {
            EXPECT_GT(r->iterations, 0u);
            EXPECT_NEAR(r->x[0], 0.1, 1e-9);
        }
    }
}

// A solve needs a factorisation to solve with; one before any successful factor() is a broken
// invariant. P = -1 has the wrong inertia, so its factorisation fails until px makes it positive.
TEST(QpSolver, DenseSolveBeforeAnyFactorisationIsAnInvariantFailure) {
    tw::DenseQpOperator op(make(1, {-1}, {0}, {{1}}, {1}));
    const double rx = 3.0, rz = 0.0;
    double dx = 0.0, dz = 0.0;
    EXPECT_THROW(op.solve(&rx, &rz, &dx, &dz), tw::InvariantFailure);
    double px = 0.0, h = 1.0;
    EXPECT_FALSE(op.factor(&px, &h));
    EXPECT_THROW(op.solve(&rx, &rz, &dx, &dz), tw::InvariantFailure);
    px = 3.0;  // [2, 1; 1, -1]: one positive and one negative pivot
    ASSERT_TRUE(op.factor(&px, &h));
    op.solve(&rx, &rz, &dx, &dz);
    // 2 dx + dz = 3, dx - dz = 0.
    EXPECT_NEAR(dx, 1.0, 1e-15);
    EXPECT_NEAR(dz, 1.0, 1e-15);
}

// Only the last factorisation counts: after a good one, a failed one leaves a broken decomposition
// (its pivots are the new matrix's), and a solve with it would return numbers, not refuse.
TEST(QpSolver, DenseSolveAfterAFailedFactorisationIsAnInvariantFailure) {
    tw::DenseQpOperator op(make(1, {-1}, {0}, {{1}}, {1}));
    const double rx = 3.0, rz = 0.0;
    double dx = 0.0, dz = 0.0;
    double px = 3.0, h = 1.0;
    ASSERT_TRUE(op.factor(&px, &h));
    op.solve(&rx, &rz, &dx, &dz);
    px = 0.0;
    EXPECT_FALSE(op.factor(&px, &h));
    EXPECT_THROW(op.solve(&rx, &rz, &dx, &dz), tw::InvariantFailure);
    px = 3.0;
    ASSERT_TRUE(op.factor(&px, &h));
    op.solve(&rx, &rz, &dx, &dz);
    EXPECT_NEAR(dx, 1.0, 1e-15);
    EXPECT_NEAR(dz, 1.0, 1e-15);
}

TEST(QpSolver, SetupFailuresAreDescribed) {
    const QpProblem good = make(1, {1}, {0}, {{-1}}, {-1});
    struct Case {
        QpProblem p;
        QpSettings st;
        const char* text;
    };
    QpSettings nan_tol;
    nan_tol.tol_feas = kNaN;
    QpSettings neg_tol;
    neg_tol.tol_gap_abs = -1e-8;
    QpProblem nan_q = good;
    nan_q.q[0] = kNaN;
    QpProblem inf_a = good;
    inf_a.A[0] = std::numeric_limits<double>::infinity();
    QpProblem short_b = good;
    short_b.b.clear();
    const Case cases[] = {
        {good, nan_tol, "gap and feasibility tolerances must be finite and >= 0, got NaN"},
        {good, neg_tol, "gap and feasibility tolerances must be finite and >= 0, got -0.00000001"},
        {nan_q, QpSettings{}, "q holds a non-finite value"},
        {inf_a, QpSettings{}, "P or A holds a non-finite value"},
        {short_b, QpSettings{}, "b has 0 entries for 1 rows"},
    };
    for (const auto& c : cases) {
        auto r = tw::solve_qp(c.p, c.st);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(QpSolver, StatusNames) {
    const char* names[] = {"Unsolved",     "Solved",        "PrimalInfeasible",       "DualInfeasible",
                           "AlmostSolved", "AlmostPrimalInfeasible", "AlmostDualInfeasible", "MaxIterations",
                           "MaxTime",      "NumericalError", "InsufficientProgress",  "CallbackTerminated"};
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(tw::word_of(tw::kQpStatusNames, static_cast<QpStatus>(i)), names[i]);
}

}  // namespace
