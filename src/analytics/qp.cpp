// The interior-point method for convex quadratic programs and its dense problem operator.
#include "analytics/qp.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/map_watch.hpp"
#include "core/text.hpp"

namespace tw {

namespace {
constexpr WordRows<QpStatus> kQpStatuses = {
    {QpStatus::Unsolved, "Unsolved"},
    {QpStatus::Solved, "Solved"},
    {QpStatus::PrimalInfeasible, "PrimalInfeasible"},
    {QpStatus::DualInfeasible, "DualInfeasible"},
    {QpStatus::AlmostSolved, "AlmostSolved"},
    {QpStatus::AlmostPrimalInfeasible, "AlmostPrimalInfeasible"},
    {QpStatus::AlmostDualInfeasible, "AlmostDualInfeasible"},
    {QpStatus::MaxIterations, "MaxIterations"},
    {QpStatus::MaxTime, "MaxTime"},
    {QpStatus::NumericalError, "NumericalError"},
    {QpStatus::InsufficientProgress, "InsufficientProgress"},
    {QpStatus::CallbackTerminated, "CallbackTerminated"},
};
}  // namespace

constinit const EnumText<QpStatus> kQpStatusNames{"QP status", kQpStatuses};

// ---------------------------------------------------------------------------------------------
// Dense operator

struct DenseQpOperator::Factor {
    Eigen::MatrixXd kkt;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    Eigen::VectorXd rhs;
    bool made = false;  // the last factor() succeeded: the decomposition is the system's
};

DenseQpOperator::DenseQpOperator(const QpProblem& problem)
    : n_(problem.n), m_(problem.m), p_(problem.n * problem.n), a_(problem.A), factor_(std::make_unique<Factor>()) {
    // The upper triangle defines the symmetric matrix.
    for (size_t i = 0; i < n_; ++i)
        for (size_t j = i; j < n_; ++j) {
            p_[i * n_ + j] = problem.P[i * n_ + j];
            p_[j * n_ + i] = problem.P[i * n_ + j];
        }
}

DenseQpOperator::~DenseQpOperator() = default;

bool DenseQpOperator::finite() const {
    for (double v : p_)
        if (!std::isfinite(v)) return false;
    for (double v : a_)
        if (!std::isfinite(v)) return false;
    return true;
}

void DenseQpOperator::mul_p(const double* x, double* out) const {
    for (size_t i = 0; i < n_; ++i) {
        double acc = 0.0;
        for (size_t j = 0; j < n_; ++j) acc += p_[i * n_ + j] * x[j];
        out[i] = acc;
    }
}

void DenseQpOperator::mul_a(const double* x, double* out) const {
    for (size_t i = 0; i < m_; ++i) {
        double acc = 0.0;
        for (size_t j = 0; j < n_; ++j) acc += a_[i * n_ + j] * x[j];
        out[i] = acc;
    }
}

void DenseQpOperator::mul_at(const double* z, double* out) const {
    std::fill(out, out + n_, 0.0);
    for (size_t i = 0; i < m_; ++i)
        for (size_t j = 0; j < n_; ++j) out[j] += a_[i * n_ + j] * z[i];
}

void DenseQpOperator::p_col_max(const double* d, double* out) const {
    for (size_t j = 0; j < n_; ++j) {
        double v = 0.0;
        for (size_t i = 0; i < n_; ++i) v = std::max(v, std::fabs(p_[i * n_ + j]) * d[i]);
        out[j] = v;
    }
}

void DenseQpOperator::a_col_max(const double* e, double* out) const {
    std::fill(out, out + n_, 0.0);
    for (size_t i = 0; i < m_; ++i)
        for (size_t j = 0; j < n_; ++j) out[j] = std::max(out[j], std::fabs(a_[i * n_ + j]) * e[i]);
}

void DenseQpOperator::a_row_max(const double* d, double* out) const {
    for (size_t i = 0; i < m_; ++i) {
        double v = 0.0;
        for (size_t j = 0; j < n_; ++j) v = std::max(v, std::fabs(a_[i * n_ + j]) * d[j]);
        out[i] = v;
    }
}

bool DenseQpOperator::factor(const double* px, const double* h) {
    // A failed factorisation leaves a broken decomposition behind, not the previous one.
    factor_->made = false;
    const auto N = static_cast<Eigen::Index>(n_ + m_);
    Eigen::MatrixXd& k = factor_->kkt;
    k.setZero(N, N);
    for (size_t i = 0; i < n_; ++i) {
        for (size_t j = 0; j < n_; ++j) k(i, j) = p_[i * n_ + j];
        k(i, i) += px[i];
    }
    for (size_t r = 0; r < m_; ++r) {
        for (size_t j = 0; j < n_; ++j) {
            k(n_ + r, j) = a_[r * n_ + j];
            k(j, n_ + r) = a_[r * n_ + j];
        }
        k(n_ + r, n_ + r) = -h[r];
    }
    factor_->ldlt.compute(k);
    if (factor_->ldlt.info() != Eigen::Success) return false;
    // The matrix is quasi-definite: exactly n positive and m negative pivots.
    const auto& d = factor_->ldlt.vectorD();
    Eigen::Index positive = 0;
    for (Eigen::Index i = 0; i < N; ++i) {
        if (!std::isfinite(d(i)) || d(i) == 0.0) return false;
        if (d(i) > 0.0) ++positive;
    }
    if (positive != static_cast<Eigen::Index>(n_)) return false;
    factor_->made = true;
    return true;
}

bool DenseQpOperator::factored() const { return factor_->made; }

void DenseQpOperator::solve(const double* rx, const double* rz, double* dx, double* dz) {
    TW_REQUIRE(factor_->made, "QP solve without a successful factorisation");
    Eigen::VectorXd& r = factor_->rhs;
    r.resize(static_cast<Eigen::Index>(n_ + m_));
    for (size_t i = 0; i < n_; ++i) r(i) = rx[i];
    for (size_t i = 0; i < m_; ++i) r(n_ + i) = rz[i];
    r = factor_->ldlt.solve(r).eval();
    for (size_t i = 0; i < n_; ++i) dx[i] = r(i);
    for (size_t i = 0; i < m_; ++i) dz[i] = r(n_ + i);
}

// ---------------------------------------------------------------------------------------------
// Interior-point method

namespace {

using Vec = std::vector<double>;

// Largest magnitude; NaN when any entry is NaN.
double norm_inf(const Vec& v) {
    double r = 0.0;
    bool nan = false;
    for (double x : v) {
        const double a = std::fabs(x);
        r = a > r ? a : r;
        nan |= a != a;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : r;
}

double dot(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

bool all_finite(const Vec& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Largest step in [0, 1] keeping v + a * dv >= 0.
double step_to_boundary(const Vec& v, const Vec& dv, double limit) {
    double a = limit;
    for (size_t i = 0; i < v.size(); ++i)
        if (dv[i] < 0.0) a = std::min(a, -v[i] / dv[i]);
    return a;
}

double scalar_step(double v, double dv, double limit) { return dv < 0.0 ? std::min(limit, -v / dv) : limit; }

// Equilibration factors outside [1e-4, 1e4] are clipped; a near-empty column or row is left alone.
double limit_scaling(double norm) {
    if (!(norm >= 1e-4)) return 1.0;
    return std::min(norm, 1e4);
}

// The band of cost scales (the mean column norm of P or the largest |q|, whichever is larger) that
// is solved and judged in the caller's units. A problem whose cost lies outside it is divided by a
// power of two that brings it inside, so that whether and where the method stops does not depend on
// the units of the objective: cost scaled by any power of two outside the band gives the same
// iterates bit for bit.
constexpr double kCostLow = 1e-4;
constexpr double kCostHigh = 1e4;

// The power of two the cost is divided by: 1 inside the band, else the one that brings `scale` to
// [kCostLow, 2 kCostLow) or (kCostHigh / 2, kCostHigh].
double cost_unit(double scale) {
    if (!(scale > 0.0) || (scale >= kCostLow && scale <= kCostHigh)) return 1.0;
    int exp = 0;
    if (scale > kCostHigh) {
        std::frexp(scale / kCostHigh, &exp);  // scale / kCostHigh in [2^(exp-1), 2^exp)
        return std::ldexp(1.0, exp);
    }
    std::frexp(kCostLow / scale, &exp);
    return std::ldexp(1.0, -exp);
}

// Tolerances a stalled solve is judged against before it is reported as a numerical error.
constexpr double kReducedGap = 5e-5;
constexpr double kReducedFeas = 1e-4;
constexpr double kReducedInfeas = 5e-5;
// Iterations past the first solved one that may still settle the polish.
constexpr uint32_t kPolishRetries = 3;
// Passes of the polish that re-aim the dropped rows at the moved point.
constexpr int kPolishPasses = 4;
// h of a dropped row in the polish's own factorisation: its multiplier stays at ~1e-12 of its
// row's move.
constexpr double kDropped = 1e12;
// Its regularisation: active rows are often redundant (a budget held from both sides), and the
// refinement's proximal steps keep the degenerate multipliers where the iterate had them.
constexpr double kPolishReg = 1e-8;

// The problem in equilibrated units, P~ = c D P D, q~ = c D q, A~ = E A D, b~ = E b, with the
// KKT solves of the method (regularised factorisation plus iterative refinement). The cost is first
// expressed in its own unit nu (`cost_unit`): the equilibration sees P / nu and q / nu, and the
// termination tests judge the dual side in that unit, so c = c_nu / nu for the c_nu of the
// normalised problem.
class ScaledProblem {
public:
    ScaledProblem(QpOperator& op, const Vec& q, const Vec& b, const QpSettings& st)
        : op_(op), n_(op.num_vars()), m_(op.num_rows()), d_(n_, 1.0), e_(m_, 1.0), q_(q), b_(b) {
        nu_ = cost_unit(cost_scale());
        equilibrate(st.equilibrate_iter);
        qn_ = norm_inf(q) / nu_;
        qs_.resize(n_);
        bs_.resize(m_);
        for (size_t j = 0; j < n_; ++j) qs_[j] = c_ * d_[j] * q[j];
        for (size_t i = 0; i < m_; ++i) bs_[i] = e_[i] * b[i];
        tx_.resize(n_);
        tz_.resize(m_);
        px_.resize(n_);
        hr_.resize(m_);
        h_.resize(m_);
        ex_.resize(n_);
        ez_.resize(m_);
        cx_.resize(n_);
        cz_.resize(m_);
        ux_.resize(n_);
    }

    size_t n() const { return n_; }
    size_t m() const { return m_; }
    const Vec& q() const { return qs_; }
    const Vec& b() const { return bs_; }
    const Vec& d() const { return d_; }
    const Vec& e() const { return e_; }
    // P~ = c D P D for the caller's P; cn() = c nu relates P~ to the normalised P / nu.
    double c() const { return c_; }
    double cn() const { return cn_; }
    double nu() const { return nu_; }
    // The largest |q| in the cost's unit.
    double q_norm() const { return qn_; }
    const Vec& q_unscaled() const { return q_; }
    const Vec& b_unscaled() const { return b_; }
    QpOperator& op() { return op_; }

    void mul_p(const Vec& x, Vec& out) {
        for (size_t j = 0; j < n_; ++j) tx_[j] = d_[j] * x[j];
        op_.mul_p(tx_.data(), out.data());
        for (size_t j = 0; j < n_; ++j) out[j] = c_ * d_[j] * out[j];
    }
    void mul_a(const Vec& x, Vec& out) {
        for (size_t j = 0; j < n_; ++j) tx_[j] = d_[j] * x[j];
        op_.mul_a(tx_.data(), out.data());
        for (size_t i = 0; i < m_; ++i) out[i] = e_[i] * out[i];
    }
    void mul_at(const Vec& z, Vec& out) {
        for (size_t i = 0; i < m_; ++i) tz_[i] = e_[i] * z[i];
        op_.mul_at(tz_.data(), out.data());
        for (size_t j = 0; j < n_; ++j) out[j] = d_[j] * out[j];
    }

    // Factors [P~ + reg I, A~'; A~, -(h + reg)]; h is kept for the refinement, which works
    // against the matrix without the regularisation.
    bool factor(const Vec& h, double reg) {
        h_ = h;
        factored_h_ = h;
        for (size_t j = 0; j < n_; ++j) px_[j] = reg / (c_ * d_[j] * d_[j]);
        for (size_t i = 0; i < m_; ++i) hr_[i] = c_ * (h[i] + reg) / (e_[i] * e_[i]);
        return op_.factor(px_.data(), hr_.data());
    }

    // The h of the current factorisation (the refinement may aim elsewhere).
    const Vec& factored_h() const { return factored_h_; }
    // Whether the last factorisation succeeded; false before the first one.
    bool factored() const { return op_.factored(); }

    // Changes the matrix the refinement aims at, keeping the factorisation.
    void retarget(const Vec& h) { h_ = h; }

    // Solves [P~, A~'; A~, -h] [dx; dz] = [rx; rz] with the regularised factor and refinement.
    void solve(const Vec& rx, const Vec& rz, Vec& dx, Vec& dz) {
        solve_regularised(rx, rz, dx, dz);
        const double rnorm = std::max(norm_inf(rx), norm_inf(rz));
        double last = std::numeric_limits<double>::infinity();
        for (int k = 0; k < kRefineSteps; ++k) {
            const double err = residual(rx, rz, dx, dz);
            if (!(err > kRefineAbs + kRefineRel * rnorm)) return;
            if (!(err < last * 0.5)) return;  // no longer converging
            last = err;
            solve_regularised(ex_, ez_, cx_, cz_);
            for (size_t j = 0; j < n_; ++j) dx[j] += cx_[j];
            for (size_t i = 0; i < m_; ++i) dz[i] += cz_[i];
        }
    }

    // Residual of the unregularised system into (ex_, ez_); returns its largest magnitude.
    double residual(const Vec& rx, const Vec& rz, const Vec& dx, const Vec& dz) {
        mul_p(dx, ex_);
        mul_at(dz, ux_);
        for (size_t j = 0; j < n_; ++j) ex_[j] = rx[j] - (ex_[j] + ux_[j]);
        mul_a(dx, ez_);
        for (size_t i = 0; i < m_; ++i) ez_[i] = rz[i] - (ez_[i] - h_[i] * dz[i]);
        return std::max(norm_inf(ex_), norm_inf(ez_));
    }

    // Refinement from a given start: dx, dz move towards the solution of the unregularised
    // system that is nearest the start in the degenerate directions (a proximal iteration).
    double refine_from(const Vec& rx, const Vec& rz, Vec& dx, Vec& dz, int steps) {
        const double rnorm = std::max(norm_inf(rx), norm_inf(rz));
        double err = residual(rx, rz, dx, dz);
        for (int k = 0; k < steps && err > 1e-14 * (1.0 + rnorm); ++k) {
            solve_regularised(ex_, ez_, cx_, cz_);
            for (size_t j = 0; j < n_; ++j) dx[j] += cx_[j];
            for (size_t i = 0; i < m_; ++i) dz[i] += cz_[i];
            const double next = residual(rx, rz, dx, dz);
            if (!(next < err)) {  // diverging: keep the better point
                for (size_t j = 0; j < n_; ++j) dx[j] -= cx_[j];
                for (size_t i = 0; i < m_; ++i) dz[i] -= cz_[i];
                break;
            }
            err = next;
        }
        return err;
    }

private:
    static constexpr int kRefineSteps = 10;
    static constexpr double kRefineAbs = 1e-12;
    static constexpr double kRefineRel = 1e-13;

    void solve_regularised(const Vec& rx, const Vec& rz, Vec& dx, Vec& dz) {
        for (size_t j = 0; j < n_; ++j) tx_[j] = rx[j] / (c_ * d_[j]);
        for (size_t i = 0; i < m_; ++i) tz_[i] = rz[i] / e_[i];
        op_.solve(tx_.data(), tz_.data(), dx.data(), dz.data());
        for (size_t j = 0; j < n_; ++j) dx[j] = dx[j] / d_[j];
        for (size_t i = 0; i < m_; ++i) dz[i] = c_ * dz[i] / e_[i];
    }

    // The larger of the mean column norm of P and the largest |q|, before any equilibration. The
    // mean is summed in parts of 1/n so that it cannot overflow.
    double cost_scale() const {
        Vec pn(n_), ones(n_, 1.0);
        op_.p_col_max(ones.data(), pn.data());
        double mean = 0.0, qn = 0.0;
        for (size_t j = 0; j < n_; ++j) {
            mean += pn[j] / static_cast<double>(n_);
            qn = std::max(qn, std::fabs(q_[j]));
        }
        return std::max(mean, qn);
    }

    // Ruiz equilibration of [P A'; A 0], then a scale of the cost, both of the problem with the
    // cost in its own unit.
    void equilibrate(uint32_t iters) {
        Vec pn(n_), an(n_), rn(m_);
        for (uint32_t k = 0; k < iters; ++k) {
            op_.p_col_max(d_.data(), pn.data());
            op_.a_col_max(e_.data(), an.data());
            op_.a_row_max(d_.data(), rn.data());
            for (size_t j = 0; j < n_; ++j) pn[j] /= nu_;
            // Stop once every column and row norm is within 10% of one.
            double spread = 0.0;
            for (size_t j = 0; j < n_; ++j) {
                pn[j] = limit_scaling(d_[j] * std::max(pn[j], an[j]));
                spread = std::max(spread, std::fabs(1.0 - pn[j]));
            }
            for (size_t i = 0; i < m_; ++i) {
                rn[i] = limit_scaling(e_[i] * rn[i]);
                spread = std::max(spread, std::fabs(1.0 - rn[i]));
            }
            if (spread < 0.1) break;
            for (size_t j = 0; j < n_; ++j) d_[j] = std::clamp(d_[j] / std::sqrt(pn[j]), 1e-4, 1e4);
            for (size_t i = 0; i < m_; ++i) e_[i] = std::clamp(e_[i] / std::sqrt(rn[i]), 1e-4, 1e4);
        }
        op_.p_col_max(d_.data(), pn.data());
        double mean = 0.0;
        for (size_t j = 0; j < n_; ++j) mean += d_[j] * (pn[j] / nu_);
        if (n_ > 0) mean /= static_cast<double>(n_);
        double qn = 0.0;
        for (size_t j = 0; j < n_; ++j) qn = std::max(qn, std::fabs(d_[j] * (q_[j] / nu_)));
        cn_ = 1.0 / limit_scaling(std::max(mean, qn));
        c_ = cn_ / nu_;
    }

    QpOperator& op_;
    size_t n_, m_;
    Vec d_, e_;
    double c_ = 1.0, cn_ = 1.0, nu_ = 1.0, qn_ = 0.0;
    const Vec& q_;
    const Vec& b_;
    Vec qs_, bs_;
    Vec tx_, tz_, px_, hr_, h_, factored_h_, ex_, ez_, cx_, cz_, ux_;
};

struct Measures {
    double pres = 0, dres = 0, pscale = 0, dscale = 0;  // unscaled residuals and their scales
    double pcost = 0, dcost = 0;
    double bz = 0, atz = 0;  // primal infeasibility ray: b'z and |A'z| (unscaled, not over tau)
    double qx = 0, px = 0, axs = 0;  // dual infeasibility ray: q'x, |Px|, |Ax + s|
};

class Ipm {
public:
    Ipm(ScaledProblem& sp, const QpSettings& st)
        : sp_(sp), st_(st), n_(sp.n()), m_(sp.m()), x_(n_), z_(m_), s_(m_), rx_(n_), rz_(m_), px_(n_), atz_(n_),
          ax_(m_), h_(m_), dx1_(n_), dz1_(m_), dx_(n_), dz_(m_), ds_(m_), dxa_(n_), dza_(m_), dsa_(m_), w_(n_),
          ts_(m_), rhx_(n_), rhz_(m_) {}

    QpSolution run() {
        QpSolution out;
        out.cost_unit = sp_.nu();
        initial_point();
        uint32_t iter = 0;
        QpStatus status = QpStatus::Unsolved;
        // A solved iterate whose active set the polish cannot settle yet (the objective can be so
        // flat that the gap closes long before the weights do) is kept while a few more
        // iterations try again; it is the answer if none succeeds.
        std::optional<QpSolution> solved;
        uint32_t retries = 0;
        for (;;) {
            residuals();
            const Measures ms = measure();
            last_gap_ = std::fabs(ms.pcost - ms.dcost);
            status = judge(ms, st_.tol_feas, st_.tol_gap_abs, st_.tol_gap_rel, st_.tol_infeas, false);
            if (status == QpStatus::Solved) {
                out.status = status;
                out.iterations = iter;
                fill(out, false);
                // Loose tolerances can accept the start point itself. The polish solves with the
                // last factorisation and the first step makes the first one, so that point is the
                // answer as it stands.
                if (!st_.polish || !sp_.factored() || polish(out)) return out;
                solved = out;
                if (iter >= st_.max_iter || retries++ == kPolishRetries) return std::move(*solved);
            } else if (solved) {
                return std::move(*solved);
            } else if (status != QpStatus::Unsolved) {
                break;
            }
            // A stopped batch throws this book away: stop iterating as if out of iterations.
            if (iter >= st_.max_iter || map_stopping()) {
                status = QpStatus::MaxIterations;
                break;
            }
            ++iter;
            if (!iterate()) {
                if (solved) return std::move(*solved);
                residuals();
                status = judge(measure(), kReducedFeas, kReducedGap, kReducedGap, kReducedInfeas, true);
                if (status == QpStatus::Unsolved) status = QpStatus::NumericalError;
                break;
            }
        }
        out.iterations = iter;
        return finish(status, out);
    }

private:
    // The embedding needs no feasible start: x = 0, unit slacks and multipliers, tau = kappa = 1.
    void initial_point() {
        std::fill(x_.begin(), x_.end(), 0.0);
        std::fill(s_.begin(), s_.end(), 1.0);
        std::fill(z_.begin(), z_.end(), 1.0);
        tau_ = 1.0;
        kappa_ = 1.0;
    }

    bool factor() {
        double reg = st_.static_reg;
        for (int attempt = 0; attempt < 4; ++attempt, reg *= 100.0)
            if (sp_.factor(h_, reg)) return true;
        return false;
    }

    void residuals() {
        sp_.mul_p(x_, px_);
        sp_.mul_at(z_, atz_);
        sp_.mul_a(x_, ax_);
        for (size_t j = 0; j < n_; ++j) rx_[j] = px_[j] + atz_[j] + sp_.q()[j] * tau_;
        for (size_t i = 0; i < m_; ++i) rz_[i] = ax_[i] + s_[i] - sp_.b()[i] * tau_;
        xpx_ = dot(x_, px_);
        qx_ = dot(sp_.q(), x_);
        bz_ = dot(sp_.b(), z_);
        rtau_ = qx_ + bz_ + kappa_ + xpx_ / tau_;
    }

    // Residuals, objectives and certificate measures of the current iterate: the primal side in the
    // caller's units, the dual side (costs, multipliers, the gradient) in the cost's unit.
    Measures measure() const {
        const Vec& d = sp_.d();
        const Vec& e = sp_.e();
        const double c = sp_.cn();
        Measures ms;
        double xn = 0, sn = 0, zn = 0, pxn = 0, atzn = 0, axsn = 0, pres = 0, dres = 0;
        for (size_t j = 0; j < n_; ++j) {
            xn = std::fmax(xn, std::fabs(d[j] * x_[j]));
            dres = std::fmax(dres, std::fabs(rx_[j] / (c * d[j])));
            pxn = std::fmax(pxn, std::fabs(px_[j] / (c * d[j])));
            atzn = std::fmax(atzn, std::fabs(atz_[j] / (c * d[j])));
        }
        for (size_t i = 0; i < m_; ++i) {
            sn = std::fmax(sn, std::fabs(s_[i] / e[i]));
            zn = std::fmax(zn, std::fabs(e[i] * z_[i] / c));
            pres = std::fmax(pres, std::fabs(rz_[i] / e[i]));
            axsn = std::fmax(axsn, std::fabs((ax_[i] + s_[i]) / e[i]));
        }
        const double t = tau_;
        ms.pres = pres / t;
        ms.dres = dres / t;
        ms.pscale = std::max(1.0, norm_inf(sp_.b_unscaled()) + xn / t + sn / t);
        ms.dscale = std::max(1.0, sp_.q_norm() + xn / t + zn / t);
        ms.pcost = (0.5 * xpx_ / (t * t) + qx_ / t) / c;
        ms.dcost = (-0.5 * xpx_ / (t * t) - bz_ / t) / c;
        ms.bz = bz_ / c;
        ms.atz = atzn;
        ms.qx = qx_ / c;
        ms.px = pxn;
        ms.axs = axsn;
        return ms;
    }

    QpStatus judge(const Measures& ms, double feas, double gap_abs, double gap_rel, double infeas, bool almost) const {
        const double gap = std::fabs(ms.pcost - ms.dcost);
        const double denom = std::min(std::fabs(ms.pcost), std::fabs(ms.dcost));
        const bool gap_ok = gap <= gap_abs || gap <= gap_rel * denom;
        if (ms.pres <= feas * ms.pscale && ms.dres <= feas * ms.dscale && gap_ok)
            return almost ? QpStatus::AlmostSolved : QpStatus::Solved;
        if (ms.bz < 0.0 && ms.atz <= infeas * -ms.bz)
            return almost ? QpStatus::AlmostPrimalInfeasible : QpStatus::PrimalInfeasible;
        if (!st_.bounded && ms.qx < 0.0 && ms.px <= infeas * -ms.qx && ms.axs <= infeas * -ms.qx)
            return almost ? QpStatus::AlmostDualInfeasible : QpStatus::DualInfeasible;
        return QpStatus::Unsolved;
    }

    // One predictor-corrector step; false on a numerical breakdown.
    bool iterate() {
        for (size_t i = 0; i < m_; ++i) h_[i] = s_[i] / z_[i];
        if (!factor()) return false;
        for (size_t j = 0; j < n_; ++j) rhx_[j] = -sp_.q()[j];
        sp_.solve(rhx_, sp_.b(), dx1_, dz1_);
        // Linearised tau row: (q + 2 P xi)' dx + b' dz + dkappa - xi'P xi dtau, with xi = x / tau.
        for (size_t j = 0; j < n_; ++j) w_[j] = sp_.q()[j] + 2.0 * px_[j] / tau_;
        const double xi_p_xi = xpx_ / (tau_ * tau_);
        denom_ = dot(w_, dx1_) + dot(sp_.b(), dz1_) - kappa_ / tau_ - xi_p_xi;
        if (!std::isfinite(denom_) || denom_ == 0.0) return false;
        const double mu = (dot(s_, z_) + tau_ * kappa_) / static_cast<double>(m_ + 1);

        // Predictor: the affine-scaling direction.
        for (size_t i = 0; i < m_; ++i) ts_[i] = -s_[i] * z_[i];
        double dtau_a = 0, dkappa_a = 0;
        direction(1.0, ts_, -tau_ * kappa_, dxa_, dza_, dsa_, dtau_a, dkappa_a);
        double alpha = max_step(dza_, dsa_, dtau_a, dkappa_a);
        const double sigma = std::pow(1.0 - alpha, 3.0);

        // Corrector: centring plus the second-order term of the predictor.
        const double smu = sigma * mu;
        for (size_t i = 0; i < m_; ++i) ts_[i] = -s_[i] * z_[i] + smu - dsa_[i] * dza_[i];
        double dtau = 0, dkappa = 0;
        direction(1.0 - sigma, ts_, -tau_ * kappa_ + smu - dtau_a * dkappa_a, dx_, dz_, ds_, dtau, dkappa);
        alpha = max_step(dz_, ds_, dtau, dkappa);
        for (uint32_t k = 0; k < st_.centrality_correctors && alpha < 1.0; ++k) {
            // Centrality corrector: pull the products at a longer trial step back into
            // [0.1, 10] x sigma mu, then keep the correction only if the step grows.
            const double trial = std::min(1.0, 1.5 * alpha + 0.1);
            const double lo = 0.1 * smu, hi = 10.0 * smu;
            for (size_t i = 0; i < m_; ++i) {
                const double v = (s_[i] + trial * ds_[i]) * (z_[i] + trial * dz_[i]);
                ts_[i] = v < lo ? lo - v : (v > hi ? std::max(hi - v, -hi) : 0.0);
            }
            const double vt = (tau_ + trial * dtau) * (kappa_ + trial * dkappa);
            const double tk = vt < lo ? lo - vt : (vt > hi ? std::max(hi - vt, -hi) : 0.0);
            double ct = 0, ck = 0;
            direction(0.0, ts_, tk, dxa_, dza_, dsa_, ct, ck);
            for (size_t j = 0; j < n_; ++j) dxa_[j] += dx_[j];
            for (size_t i = 0; i < m_; ++i) {
                dza_[i] += dz_[i];
                dsa_[i] += ds_[i];
            }
            ct += dtau;
            ck += dkappa;
            const double a2 = max_step(dza_, dsa_, ct, ck);
            if (!(a2 >= 1.01 * alpha)) break;
            alpha = a2;
            dx_.swap(dxa_);
            dz_.swap(dza_);
            ds_.swap(dsa_);
            dtau = ct;
            dkappa = ck;
        }
        alpha = std::min(1.0, 0.99 * alpha);
        if (!all_finite(dx_) || !all_finite(dz_) || !all_finite(ds_) || !std::isfinite(dtau) || !std::isfinite(dkappa))
            return false;
        for (size_t j = 0; j < n_; ++j) x_[j] += alpha * dx_[j];
        for (size_t i = 0; i < m_; ++i) {
            z_[i] += alpha * dz_[i];
            s_[i] += alpha * ds_[i];
        }
        tau_ += alpha * dtau;
        kappa_ += alpha * dkappa;
        return tau_ > 0.0 && kappa_ > 0.0;
    }

    // Longest step in [0, 1] that keeps s, z, tau and kappa nonnegative.
    double max_step(const Vec& dz, const Vec& ds, double dtau, double dkappa) const {
        const double a = std::min(step_to_boundary(s_, ds, 1.0), step_to_boundary(z_, dz, 1.0));
        return scalar_step(tau_, dtau, scalar_step(kappa_, dkappa, a));
    }

    // The Newton direction for residual weight eta and complementarity targets
    // S dz + Z ds = ts, kappa dtau + tau dkappa = tk.
    void direction(double eta, const Vec& ts, double tk, Vec& dx, Vec& dz, Vec& ds, double& dtau, double& dkappa) {
        for (size_t j = 0; j < n_; ++j) rhx_[j] = -eta * rx_[j];
        for (size_t i = 0; i < m_; ++i) rhz_[i] = -eta * rz_[i] - ts[i] / z_[i];
        sp_.solve(rhx_, rhz_, dx, dz);
        dtau = (-eta * rtau_ - tk / tau_ - dot(w_, dx) - dot(sp_.b(), dz)) / denom_;
        for (size_t j = 0; j < n_; ++j) dx[j] += dtau * dx1_[j];
        for (size_t i = 0; i < m_; ++i) {
            dz[i] += dtau * dz1_[i];
            ds[i] = (ts[i] - s_[i] * dz[i]) / z_[i];
        }
        dkappa = (tk - kappa_ * dtau) / tau_;
    }

    // Re-solve with the rows the iterate marks active held as equalities and the others dropped;
    // kept only when it is feasible, its multipliers are not negative, it is stationary and it is
    // not worse. Rows whose multiplier and slack both vanish (a book already at its optimum has
    // them) are ambiguous: a second try counts them as active too. That try starts from the last
    // factorisation, so it needs the first to have left a good one (its own may have failed).
    bool polish(QpSolution& out) { return try_polish(out, 1.0) || (sp_.factored() && try_polish(out, 1e-2)); }

    // Refinement passes towards the polish system set up by the caller; true once the point is
    // stationary to round-off with the dropped multipliers at zero.
    bool polish_passes(const std::vector<uint8_t>& active, Vec& xp, Vec& zp) {
        Vec bz(m_), ax(m_), grad(n_), atz(n_);
        for (size_t j = 0; j < n_; ++j) rhx_[j] = -sp_.q()[j];
        const double tight = 1e-15 * (1.0 + norm_inf(sp_.q()));
        double last = std::numeric_limits<double>::infinity();
        for (int pass = 0; pass < kPolishPasses; ++pass) {
            sp_.mul_a(xp, ax);
            for (size_t i = 0; i < m_; ++i) bz[i] = active[i] ? sp_.b()[i] : ax[i];
            sp_.refine_from(rhx_, bz, xp, zp, 25);
            for (size_t i = 0; i < m_; ++i)
                if (!active[i]) zp[i] = 0.0;
            sp_.mul_p(xp, grad);
            sp_.mul_at(zp, atz);
            double stat = 0.0;
            for (size_t j = 0; j < n_; ++j) stat = std::fmax(stat, std::fabs(grad[j] + atz[j] + sp_.q()[j]));
            if (stat <= tight) return true;
            if (!(stat < 0.5 * last)) return false;  // NaN or converging too slowly
            last = stat;
        }
        return false;
    }

    // Active: z_i > ratio * s_i.
    bool try_polish(QpSolution& out, double ratio) {
        // The equality-constrained solution on the active rows, the others dropped. First with the
        // last factorisation, whose h is already tiny on active rows and large on the others, as
        // preconditioner: a dropped row keeps its h and aims at its value at the current x, so
        // its multiplier only follows the move of x; it is then set to zero, and passes repeat
        // until that leaves x stationary. When that converges too slowly (rows whose h is only
        // moderate) but the point already looks feasible, a factorisation of the polish system
        // itself finishes the job; an active row whose multiplier came out negative is released
        // first (the iterate took it for active, the optimum does not hold it).
        Vec h0(m_), xp(n_), zp(m_);
        std::vector<uint8_t> active(m_);
        for (size_t i = 0; i < m_; ++i) {
            active[i] = z_[i] > ratio * s_[i];
            h0[i] = active[i] ? 0.0 : sp_.factored_h()[i];
            zp[i] = active[i] ? z_[i] / tau_ : 0.0;
        }
        for (size_t j = 0; j < n_; ++j) xp[j] = x_[j] / tau_;
        sp_.retarget(h0);
        if (!polish_passes(active, xp, zp)) {
            const PolishCheck rough = check_polish(out, xp, zp);
            if (!rough.finite || !rough.feasible) return false;
            if (!rough.signs)
                for (size_t i = 0; i < m_; ++i)
                    if (active[i] && rough.z[i] < 0.0) {
                        active[i] = 0;
                        zp[i] = 0.0;
                    }
            for (size_t i = 0; i < m_; ++i) h0[i] = active[i] ? 0.0 : kDropped;
            if (!sp_.factor(h0, kPolishReg)) return false;
            polish_passes(active, xp, zp);
        }
        PolishCheck c = check_polish(out, xp, zp);
        if (!(c.finite && c.feasible && c.signs && c.stationary && c.closed && c.not_worse)) return false;
        out.x = std::move(c.x);
        out.z = std::move(c.z);
        for (size_t i = 0; i < m_; ++i) out.s[i] = std::max(sp_.b_unscaled()[i] - c.ax[i], 0.0);
        out.objective = c.objective;
        out.polished = true;
        return true;
    }

    // A polished point in the caller's units, judged by the termination criteria at full
    // tolerance (the dual side in the cost's unit, as the iterates are) plus feasibility,
    // multiplier signs and its objective against the iterate's.
    struct PolishCheck {
        Vec x, z, ax;
        double objective = 0.0;
        bool finite = false, feasible = false, signs = false, stationary = false, closed = false, not_worse = false;
    };

    PolishCheck check_polish(const QpSolution& out, const Vec& xp, const Vec& zp) {
        PolishCheck r;
        r.finite = all_finite(xp) && all_finite(zp);
        if (!r.finite) return r;
        const Vec& d = sp_.d();
        const Vec& e = sp_.e();
        const double c = sp_.c();
        QpOperator& op = sp_.op();
        r.x.resize(n_);
        r.z.resize(m_);
        r.ax.resize(m_);
        Vec px(n_), atz(n_);
        for (size_t j = 0; j < n_; ++j) r.x[j] = d[j] * xp[j];
        for (size_t i = 0; i < m_; ++i) r.z[i] = e[i] * zp[i] / c;
        op.mul_a(r.x.data(), r.ax.data());
        op.mul_p(r.x.data(), px.data());
        op.mul_at(r.z.data(), atz.data());
        const Vec& q = sp_.q_unscaled();
        const Vec& b = sp_.b_unscaled();
        double viol = 0, neg = 0, sn = 0, dres = 0;
        for (size_t i = 0; i < m_; ++i) {
            viol = std::fmax(viol, r.ax[i] - b[i]);
            sn = std::fmax(sn, std::fabs(b[i] - r.ax[i]));
            neg = std::fmax(neg, -r.z[i]);
        }
        for (size_t j = 0; j < n_; ++j) dres = std::fmax(dres, std::fabs(px[j] + atz[j] + q[j]));
        const double xn = norm_inf(r.x), zn = norm_inf(r.z);
        const double pscale = std::max(1.0, norm_inf(b) + xn + sn);
        const double nu = sp_.nu();
        const double dscale = std::max(1.0, sp_.q_norm() + xn + zn / nu);
        const double xpx = dot(r.x, px);
        r.objective = 0.5 * xpx + dot(q, r.x);
        const double dual = -0.5 * xpx - dot(b, r.z);
        const double gap = std::fabs(r.objective - dual);
        const double base = out.objective;
        r.feasible = viol <= st_.tol_feas * pscale;
        r.signs = neg / nu <= st_.tol_feas * dscale;
        r.stationary = dres / nu <= st_.tol_feas * dscale;
        r.closed =
            gap / nu <= st_.tol_gap_abs || gap <= st_.tol_gap_rel * std::min(std::fabs(r.objective), std::fabs(dual));
        // The iterate may be slightly infeasible, so its objective can sit below the optimum by
        // up to its own duality gap (`last_gap_`, in the cost's unit).
        r.not_worse =
            r.objective / nu <= base / nu + last_gap_ + st_.tol_gap_abs + st_.tol_gap_rel * std::fabs(base) / nu;
        return r;
    }

    QpSolution finish(QpStatus status, QpSolution& out) {
        out.status = status;
        // An infeasibility certificate is a direction, reported unnormalised.
        fill(out, status == QpStatus::PrimalInfeasible || status == QpStatus::DualInfeasible ||
                      status == QpStatus::AlmostPrimalInfeasible || status == QpStatus::AlmostDualInfeasible);
        return std::move(out);
    }

    // The iterate in the caller's units: divided by tau, or as a ray.
    void fill(QpSolution& out, bool ray) {
        const Vec& d = sp_.d();
        const Vec& e = sp_.e();
        const double c = sp_.c();
        const double t = ray ? 1.0 : tau_;
        out.x.resize(n_);
        out.s.resize(m_);
        out.z.resize(m_);
        for (size_t j = 0; j < n_; ++j) out.x[j] = d[j] * x_[j] / t;
        for (size_t i = 0; i < m_; ++i) {
            out.s[i] = s_[i] / (e[i] * t);
            out.z[i] = e[i] * z_[i] / (c * t);
        }
        out.objective = objective(out.x);
    }

    double objective(const Vec& x) {
        Vec px(n_);
        sp_.op().mul_p(x.data(), px.data());
        return 0.5 * dot(x, px) + dot(sp_.q_unscaled(), x);
    }

    ScaledProblem& sp_;
    const QpSettings& st_;
    size_t n_, m_;
    Vec x_, z_, s_;
    double tau_ = 1.0, kappa_ = 1.0;
    Vec rx_, rz_, px_, atz_, ax_, h_;
    double rtau_ = 0, xpx_ = 0, qx_ = 0, bz_ = 0, denom_ = 0, last_gap_ = 0;
    Vec dx1_, dz1_, dx_, dz_, ds_, dxa_, dza_, dsa_, w_, ts_, rhx_, rhz_;
};

std::string setup_problem(const QpOperator& op, const Vec& q, const Vec& b, const QpSettings& st) {
    const double tols[] = {st.tol_gap_abs, st.tol_gap_rel, st.tol_feas, st.tol_infeas};
    for (double t : tols)
        if (!(std::isfinite(t) && t >= 0.0))
            return "gap and feasibility tolerances must be finite and >= 0, got " + fmt_plain(t);
    if (!(std::isfinite(st.static_reg) && st.static_reg > 0.0)) return "regularisation must be finite and > 0";
    if (q.size() != op.num_vars())
        return "q has " + std::to_string(q.size()) + " entries for " + std::to_string(op.num_vars()) + " variables";
    if (b.size() != op.num_rows())
        return "b has " + std::to_string(b.size()) + " entries for " + std::to_string(op.num_rows()) + " rows";
    if (!all_finite(q)) return "q holds a non-finite value";
    if (!all_finite(b)) return "b holds a non-finite value";
    if (!op.finite()) return "P or A holds a non-finite value";
    return {};
}

}  // namespace

Result<QpSolution, std::string> solve_qp(QpOperator& op, const std::vector<double>& q, const std::vector<double>& b,
                                         const QpSettings& settings) {
    if (std::string e = setup_problem(op, q, b, settings); !e.empty()) return err(std::move(e));
    ScaledProblem sp(op, q, b, settings);
    Ipm ipm(sp, settings);
    return ipm.run();
}

Result<QpSolution, std::string> solve_qp(const QpProblem& p, const QpSettings& settings) {
    if (p.P.size() != p.n * p.n) return err(std::string("P must hold n x n values"));
    if (p.A.size() != p.m * p.n) return err(std::string("A must hold m x n values"));
    DenseQpOperator op(p);
    return solve_qp(op, p.q, p.b, settings);
}

}  // namespace tw
