// Dense primal-dual interior-point solver for convex quadratic programs with inequality rows.
//
// Solves   minimise 1/2 x'Px + q'x   subject to   Ax + s = b,  s >= 0
// through the homogeneous self-dual embedding (so infeasibility comes with a certificate),
// Mehrotra predictor-corrector steps, Ruiz equilibration of the KKT matrix, and termination
// judged on the unscaled problem, with a cost far from unit scale first divided by a power of two
// (so the units of the objective decide neither whether nor where the method stops). The problem
// data are reached through `QpOperator`, so a caller that knows the block structure of its matrices
// can factor a much smaller system per iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/words.hpp"

namespace tw {

// The twelve outcomes, in their fixed order; `kQpStatusNames` gives each one's text.
enum class QpStatus : uint8_t {
    Unsolved,
    Solved,
    PrimalInfeasible,
    DualInfeasible,
    AlmostSolved,
    AlmostPrimalInfeasible,
    AlmostDualInfeasible,
    MaxIterations,
    MaxTime,
    NumericalError,
    InsufficientProgress,
    CallbackTerminated,
};

// The variant names: "Unsolved", "Solved", "PrimalInfeasible", ...
extern const EnumText<QpStatus> kQpStatusNames;

struct QpSettings {
    uint32_t max_iter = 200;    // exactly this many iterations at most, then MaxIterations
    double tol_gap_abs = 1e-8;  // |primal objective - dual objective|
    double tol_gap_rel = 1e-8;  // the same relative to min(|primal|, |dual|)
    double tol_feas = 1e-8;     // primal and dual residuals, relative to the iterate's size
    double tol_infeas = 1e-8;   // certificate residual relative to the certificate's objective
    uint32_t equilibrate_iter = 10;
    uint32_t centrality_correctors = 3;  // extra corrector solves per iteration that lengthen the step
    double static_reg = 1e-12;  // added to the scaled KKT diagonal; removed again by refinement
    bool polish = true;         // re-solve on the identified active set after a solve
    // The caller knows the objective is bounded below on the feasible set (every variable bounded,
    // or priced upwards where it is not): no dual-infeasibility certificate can be right, so none is
    // reported and the method goes on.
    bool bounded = false;
};

struct QpSolution {
    QpStatus status = QpStatus::Unsolved;
    std::vector<double> x;      // primal point (the last iterate unless Solved)
    std::vector<double> s;      // slacks b - Ax at the solution
    std::vector<double> z;      // multipliers of the rows
    double objective = 0.0;     // 1/2 x'Px + q'x at x
    uint32_t iterations = 0;
    bool polished = false;      // x came from the active-set re-solve
    double cost_unit = 1.0;     // the power of two the cost was divided by (1 at ordinary scales)
};

// The problem's matrices as the method needs them. The solver asks for products, infinity
// norms for equilibration, and factorisations of the regularised KKT matrix
//     [ P + diag(px)   A'       ]
//     [ A              -diag(h) ]     (px >= 0, h > 0),
// all in the caller's (unscaled) units.
class QpOperator {
public:
    virtual ~QpOperator() = default;
    virtual size_t num_vars() const = 0;
    virtual size_t num_rows() const = 0;
    // False when P or A holds a NaN or an infinity.
    virtual bool finite() const = 0;
    virtual void mul_p(const double* x, double* out) const = 0;   // out = P x
    virtual void mul_a(const double* x, double* out) const = 0;   // out = A x
    virtual void mul_at(const double* z, double* out) const = 0;  // out = A' z
    // out[j] = max over i of |P[i][j]| * d[i]   (d: one entry per variable)
    virtual void p_col_max(const double* d, double* out) const = 0;
    // out[j] = max over rows i of |A[i][j]| * e[i]
    virtual void a_col_max(const double* e, double* out) const = 0;
    // out[i] = max over j of |A[i][j]| * d[j]
    virtual void a_row_max(const double* d, double* out) const = 0;
    // Factors the matrix above; false when the factorisation breaks down.
    virtual bool factor(const double* px, const double* h) = 0;
    // Whether the last factor() succeeded; false before the first one.
    virtual bool factored() const = 0;
    // Solves with the last factorisation: [P + px, A'; A, -h] [dx; dz] = [rx; rz]. It must have
    // succeeded: a solve before any factor(), or after a failed one, throws InvariantFailure.
    virtual void solve(const double* rx, const double* rz, double* dx, double* dz) = 0;
};

// A problem with explicit dense matrices (P symmetric, only its upper triangle is read).
struct QpProblem {
    size_t n = 0;
    size_t m = 0;
    std::vector<double> P;  // n x n, row-major
    std::vector<double> q;  // n
    std::vector<double> A;  // m x n, row-major
    std::vector<double> b;  // m
};

// The operator of a dense problem: factors the whole quasi-definite KKT matrix.
class DenseQpOperator final : public QpOperator {
public:
    explicit DenseQpOperator(const QpProblem& problem);
    ~DenseQpOperator() override;
    size_t num_vars() const override { return n_; }
    size_t num_rows() const override { return m_; }
    bool finite() const override;
    void mul_p(const double* x, double* out) const override;
    void mul_a(const double* x, double* out) const override;
    void mul_at(const double* z, double* out) const override;
    void p_col_max(const double* d, double* out) const override;
    void a_col_max(const double* e, double* out) const override;
    void a_row_max(const double* d, double* out) const override;
    bool factor(const double* px, const double* h) override;
    bool factored() const override;
    void solve(const double* rx, const double* rz, double* dx, double* dz) override;

private:
    struct Factor;
    size_t n_, m_;
    std::vector<double> p_;  // full symmetric n x n, row-major
    std::vector<double> a_;  // m x n, row-major
    std::unique_ptr<Factor> factor_;
};

// Solves the problem; an error value carries the set-up failure's description
// (sizes that do not match, non-finite data or settings).
Result<QpSolution, std::string> solve_qp(QpOperator& op, const std::vector<double>& q, const std::vector<double>& b,
                                         const QpSettings& settings);
Result<QpSolution, std::string> solve_qp(const QpProblem& problem, const QpSettings& settings);

}  // namespace tw
