// The mean-variance optimiser of one book: checks, the block-structured program, post-processing.
#include "analytics/optimize.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "analytics/risk_contrib.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"

namespace tw {

namespace {

using Vec = std::vector<double>;
using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

std::string num(double x) { return fmt_plain(x); }
std::string num(uint64_t x) { return std::to_string(x); }

Err<PortfolioError> degenerate(std::string detail) {
    return err(PortfolioError{PortfolioError::DegenerateInput{std::move(detail)}});
}
Err<PortfolioError> infeasible(std::string detail) {
    return err(PortfolioError{PortfolioError::InfeasibleConstraints{std::move(detail)}});
}
Err<PortfolioError> shape(std::string detail) {
    return err(PortfolioError{PortfolioError::ShapeMismatch{std::move(detail)}});
}
Err<PortfolioError> non_finite(uint64_t row, uint64_t col) {
    return err(PortfolioError{PortfolioError::NonFinite{row, col}});
}

bool long_short_mode(const OptimizerConfig& c) { return c.short_cap > 0.0; }

// The lower bound on the sum of the weights: the required investment.
double required_investment(const OptimizerConfig& c) {
    return long_short_mode(c) ? c.net_min : 1.0 - c.cash_max;
}

// ---------------------------------------------------------------------------------------------
// The program of one book with its block structure.
//
// Rows (each "left <= right"), in order: sum w <= hi; -sum w <= -lo; -w_i <= short_cap;
// w_i <= position_cap; per sector, sum of w_i (long-only) or u_i (long/short) over its assets
// <= cap; w_i - t_i <= w_current_i; -w_i - t_i <= -w_current_i; then in long/short mode
// w_i - u_i <= 0; -w_i - u_i <= 0; sum u <= gross_max.
//
// Each iteration's KKT system is reduced to the weights: the rows that touch one asset are
// eliminated, then t and u per asset (diagonal blocks), leaving 2 gamma Sigma plus a diagonal,
// bordered by the few rows that couple assets (the two sum rows, the sector rows and the gross
// row). One n x n Cholesky factor serves every solve of the iteration. The n x n work (the factor,
// its triangular solves, the products with Sigma) goes through the dense kernels of dense.hpp.
class BookOperator final : public QpOperator {
    // A per-asset auxiliary variable v (t or u) held by the rows w_i - v_i <= . (from row
    // `plus`) and -w_i - v_i <= . (from row `minus`); eliminated asset by asset in every solve.
    struct Aux {
        size_t plus = 0, minus = 0, col = 0;
        Vec kvv, kwv, r;  // its diagonal, its coupling to w_i, its reduced right-hand side

        void resize(size_t n) {
            kvv.assign(n, 1.0);
            kwv.assign(n, 0.0);
            r.assign(n, 0.0);
        }
        // With row weights a, b and its own diagonal c it leaves
        // a + b - (b - a)^2 / (a + b + c) = (4ab + c(a + b)) / (a + b + c) on w_i.
        double eliminate(size_t i, const Vec& ih, const double* px) {
            const double a = ih[plus + i], b = ih[minus + i], c = px[col + i];
            kvv[i] = a + b + c;
            kwv[i] = b - a;
            return (4.0 * a * b + c * (a + b)) / kvv[i];
        }
        // Its share of w_i's right-hand side once its rows and itself are eliminated.
        double reduce(size_t i, const double* rx, const double* rz, const Vec& ih) {
            const double p = rz[plus + i] * ih[plus + i];
            const double m = rz[minus + i] * ih[minus + i];
            r[i] = rx[col + i] - p - m;
            return (p - m) - kwv[i] * r[i] / kvv[i];
        }
        // Back-substitution: v_i from w_i and what the bordered rows add (`coupled`).
        double value(size_t i, double dw, double coupled) const { return (r[i] - kwv[i] * dw - coupled) / kvv[i]; }
        // Multipliers of its two rows.
        void multipliers(size_t n, const double* dx, const double* rz, const Vec& ih, double* dz) const {
            for (size_t i = 0; i < n; ++i) {
                dz[plus + i] = (dx[i] - dx[col + i] - rz[plus + i]) * ih[plus + i];
                dz[minus + i] = (-dx[i] - dx[col + i] - rz[minus + i]) * ih[minus + i];
            }
        }
    };

public:
    BookOperator(const RiskModel& model, const OptimizerConfig& cfg, bool with_turnover, const DenseKernels& kernels)
        : dense_(kernels),
          n_(model.n_assets),
          s_(cfg.sector_caps.size()),
          ls_(long_short_mode(cfg)),
          t_(with_turnover),
          sector_(cfg.sector_ids),
          p_(std::make_unique_for_overwrite<double[]>(n_ * n_)),
          kh_(std::make_unique_for_overwrite<double[]>(n_ * n_)),
          scratch_(std::make_unique_for_overwrite<double[]>(kernels.cholesky_scratch(n_))),
          shift_(n_) {
        // The covariance's upper triangle defines the symmetric matrix; row i of it is column i
        // of P's lower triangle (column-major), which is all the dense kernels read.
        const double scale = 2.0 * cfg.risk_aversion;
        for (size_t i = 0; i < n_; ++i)
            for (size_t j = i; j < n_; ++j) p_[j + i * n_] = scale * model.cov[i * n_ + j];
        ot_ = n_;
        ou_ = n_ + (t_ ? n_ : 0);
        nx_ = ou_ + (ls_ ? n_ : 0);
        r_short_ = 2;
        r_cap_ = n_ + 2;
        r_sec_ = 2 * n_ + 2;
        r_tp_ = r_sec_ + s_;
        r_tm_ = r_tp_ + n_;
        r_uc_ = r_tp_ + (t_ ? 2 * n_ : 0);
        r_uf_ = r_uc_ + n_;
        r_gross_ = r_uf_ + n_;
        m_ = r_uc_ + (ls_ ? 2 * n_ + 1 : 0);
        k_ = 2 + s_ + (ls_ ? 1 : 0);
        const auto n = static_cast<Eigen::Index>(n_);
        const auto k = static_cast<Eigen::Index>(k_);
        // The border's width rounded up to whole vectors of the widest kernel build; the columns
        // past k_ stay zero.
        w_.resize(n, static_cast<Eigen::Index>((k_ + 3) / 4 * 4));
        g_.resize(k, k);
        ih_.resize(m_);
        t_aux_ = Aux{r_tp_, r_tm_, ot_, {}, {}, {}};
        u_aux_ = Aux{r_uc_, r_uf_, ou_, {}, {}, {}};
        t_aux_.resize(n_);
        u_aux_.resize(n_);
        rw_.resize(n);
        rc_.resize(k);
    }

    size_t num_vars() const override { return nx_; }
    size_t num_rows() const override { return m_; }

    bool finite() const override {
        for (size_t j = 0; j < n_; ++j)
            for (size_t i = j; i < n_; ++i)
                if (!std::isfinite(p_[i + j * n_])) return false;
        return true;
    }

    void mul_p(const double* x, double* out) const override {
        dense_.sym_mul(p_.get(), n_, x, out);
        std::fill(out + n_, out + nx_, 0.0);
    }

    void mul_a(const double* x, double* out) const override {
        double sum = 0.0;
        for (size_t i = 0; i < n_; ++i) sum += x[i];
        out[0] = sum;
        out[1] = -sum;
        for (size_t i = 0; i < n_; ++i) {
            out[r_short_ + i] = -x[i];
            out[r_cap_ + i] = x[i];
        }
        std::fill(out + r_sec_, out + r_sec_ + s_, 0.0);
        const double* member = ls_ ? x + ou_ : x;
        for (size_t i = 0; i < n_; ++i) out[r_sec_ + sector_[i]] += member[i];
        if (t_)
            for (size_t i = 0; i < n_; ++i) {
                out[r_tp_ + i] = x[i] - x[ot_ + i];
                out[r_tm_ + i] = -x[i] - x[ot_ + i];
            }
        if (ls_) {
            double gross = 0.0;
            for (size_t i = 0; i < n_; ++i) {
                out[r_uc_ + i] = x[i] - x[ou_ + i];
                out[r_uf_ + i] = -x[i] - x[ou_ + i];
                gross += x[ou_ + i];
            }
            out[r_gross_] = gross;
        }
    }

    void mul_at(const double* z, double* out) const override {
        const double common = z[0] - z[1];
        for (size_t i = 0; i < n_; ++i) {
            double w = common - z[r_short_ + i] + z[r_cap_ + i];
            if (!ls_) w += z[r_sec_ + sector_[i]];
            if (t_) {
                w += z[r_tp_ + i] - z[r_tm_ + i];
                out[ot_ + i] = -z[r_tp_ + i] - z[r_tm_ + i];
            }
            if (ls_) {
                w += z[r_uc_ + i] - z[r_uf_ + i];
                out[ou_ + i] = -z[r_uc_ + i] - z[r_uf_ + i] + z[r_sec_ + sector_[i]] + z[r_gross_];
            }
            out[i] = w;
        }
    }

    void p_col_max(const double* d, double* out) const override {
        dense_.sym_col_max(p_.get(), n_, d, out);
        std::fill(out + n_, out + nx_, 0.0);
    }

    void a_col_max(const double* e, double* out) const override {
        const double common = std::max(e[0], e[1]);
        for (size_t i = 0; i < n_; ++i) {
            double w = std::max({common, e[r_short_ + i], e[r_cap_ + i]});
            if (!ls_) w = std::max(w, e[r_sec_ + sector_[i]]);
            if (t_) {
                const double t = std::max(e[r_tp_ + i], e[r_tm_ + i]);
                w = std::max(w, t);
                out[ot_ + i] = t;
            }
            if (ls_) {
                const double u = std::max(e[r_uc_ + i], e[r_uf_ + i]);
                w = std::max(w, u);
                out[ou_ + i] = std::max({u, e[r_sec_ + sector_[i]], e[r_gross_]});
            }
            out[i] = w;
        }
    }

    void a_row_max(const double* d, double* out) const override {
        double all = 0.0;
        for (size_t i = 0; i < n_; ++i) all = std::max(all, d[i]);
        out[0] = all;
        out[1] = all;
        for (size_t i = 0; i < n_; ++i) {
            out[r_short_ + i] = d[i];
            out[r_cap_ + i] = d[i];
        }
        std::fill(out + r_sec_, out + r_sec_ + s_, 0.0);
        const double* member = ls_ ? d + ou_ : d;
        for (size_t i = 0; i < n_; ++i) out[r_sec_ + sector_[i]] = std::max(out[r_sec_ + sector_[i]], member[i]);
        if (t_)
            for (size_t i = 0; i < n_; ++i) {
                out[r_tp_ + i] = std::max(d[i], d[ot_ + i]);
                out[r_tm_ + i] = out[r_tp_ + i];
            }
        if (ls_) {
            double gross = 0.0;
            for (size_t i = 0; i < n_; ++i) {
                out[r_uc_ + i] = std::max(d[i], d[ou_ + i]);
                out[r_uf_ + i] = out[r_uc_ + i];
                gross = std::max(gross, d[ou_ + i]);
            }
            out[r_gross_] = gross;
        }
    }

    bool factored() const override { return factored_; }

    bool factor(const double* px, const double* h) override {
        // A failed factorisation leaves L and the bordered factor half overwritten.
        factored_ = false;
        for (size_t r = 0; r < m_; ++r) ih_[r] = 1.0 / h[r];
        for (size_t i = 0; i < n_; ++i) {
            double dw = px[i] + ih_[r_short_ + i] + ih_[r_cap_ + i];
            if (t_) dw += t_aux_.eliminate(i, ih_, px);
            if (ls_) dw += u_aux_.eliminate(i, ih_, px);
            shift_[i] = dw;
        }
        // Border: the coupling rows after the elimination of u, and their own block.
        w_.setZero();
        g_.setZero();
        for (size_t i = 0; i < n_; ++i) {
            w_(i, 0) = 1.0;
            w_(i, 1) = -1.0;
            const double u_share = ls_ ? -u_aux_.kwv[i] / u_aux_.kvv[i] : 0.0;
            w_(i, 2 + sector_[i]) = ls_ ? u_share : 1.0;
            if (ls_) w_(i, k_ - 1) = u_share;
        }
        g_(0, 0) = h[0];
        g_(1, 1) = h[1];
        for (size_t s = 0; s < s_; ++s) g_(2 + s, 2 + s) = h[r_sec_ + s];
        if (ls_) {
            const size_t gk = k_ - 1;
            g_(gk, gk) = h[r_gross_];
            for (size_t i = 0; i < n_; ++i) {
                const double v = 1.0 / u_aux_.kvv[i];
                const size_t sk = 2 + sector_[i];
                g_(sk, sk) += v;
                g_(sk, gk) += v;
                g_(gk, sk) += v;
                g_(gk, gk) += v;
            }
        }
        // kh_ becomes L (lower triangle); a pivot that is not a positive finite number fails.
        if (!dense_.cholesky(p_.get(), shift_.data(), kh_.get(), n_, scratch_.get())) return false;
        // W = L^-1 B', so that B K^-1 B' = W'W and one triangular solve serves the border.
        dense_.solve_lower_rows(kh_.get(), n_, w_.data(), static_cast<size_t>(w_.cols()));
        const auto w = w_.leftCols(static_cast<Eigen::Index>(k_));
        g_.noalias() += w.transpose() * w;
        small_.compute(g_);
        if (small_.info() != Eigen::Success || !g_.allFinite()) return false;
        factored_ = true;
        return true;
    }

    void solve(const double* rx, const double* rz, double* dx, double* dz) override {
        // Before the first factorisation L is uninitialised memory and the bordered factor empty;
        // after a failed one they are partly the new system's.
        TW_REQUIRE(factored_, "QP solve without a successful factorisation");
        // Right-hand side after eliminating the single-asset rows.
        for (size_t i = 0; i < n_; ++i) {
            double w = rx[i] - rz[r_short_ + i] * ih_[r_short_ + i] + rz[r_cap_ + i] * ih_[r_cap_ + i];
            if (t_) w += t_aux_.reduce(i, rx, rz, ih_);
            if (ls_) w += u_aux_.reduce(i, rx, rz, ih_);
            rw_(i) = w;
        }
        rc_(0) = rz[0];
        rc_(1) = rz[1];
        for (size_t s = 0; s < s_; ++s) rc_(2 + s) = rz[r_sec_ + s];
        if (ls_) {
            const size_t gk = k_ - 1;
            rc_(gk) = rz[r_gross_];
            for (size_t i = 0; i < n_; ++i) {
                const double v = u_aux_.r[i] / u_aux_.kvv[i];
                rc_(2 + sector_[i]) -= v;
                rc_(gk) -= v;
            }
        }
        // [K B'; B -G] [dw; dzc] = [rw; rc]  ->  (G + B K^-1 B') dzc = B K^-1 rw - rc.
        // With v = L^-1 rw: dzc = S^-1 (W'v - rc) and dw = L^-T (v - W dzc).
        dense_.solve_lower(kh_.get(), n_, rw_.data());
        const auto w = w_.leftCols(static_cast<Eigen::Index>(k_));
        rc_ = w.transpose() * rw_ - rc_;
        small_.solveInPlace(rc_);
        rw_.noalias() -= w * rc_;
        dense_.solve_lower_t(kh_.get(), n_, rw_.data());
        for (size_t i = 0; i < n_; ++i) dx[i] = rw_(i);
        if (t_)
            for (size_t i = 0; i < n_; ++i) dx[ot_ + i] = t_aux_.value(i, dx[i], 0.0);
        if (ls_) {
            const double zg = rc_(k_ - 1);
            for (size_t i = 0; i < n_; ++i) dx[ou_ + i] = u_aux_.value(i, dx[i], rc_(2 + sector_[i]) + zg);
        }
        // Multipliers: the coupling rows from the border, the others from their own rows.
        dz[0] = rc_(0);
        dz[1] = rc_(1);
        for (size_t s = 0; s < s_; ++s) dz[r_sec_ + s] = rc_(2 + s);
        for (size_t i = 0; i < n_; ++i) {
            dz[r_short_ + i] = (-dx[i] - rz[r_short_ + i]) * ih_[r_short_ + i];
            dz[r_cap_ + i] = (dx[i] - rz[r_cap_ + i]) * ih_[r_cap_ + i];
        }
        if (t_) t_aux_.multipliers(n_, dx, rz, ih_, dz);
        if (ls_) {
            u_aux_.multipliers(n_, dx, rz, ih_, dz);
            dz[r_gross_] = rc_(k_ - 1);
        }
    }

private:
    const DenseKernels& dense_;
    size_t n_, s_;
    bool ls_, t_;
    std::vector<uint64_t> sector_;
    // n x n, column-major, left unset: only their lower triangles are ever written and read.
    std::unique_ptr<double[]> p_;  // 2 gamma Sigma
    size_t nx_ = 0, m_ = 0, k_ = 0, ot_ = 0, ou_ = 0;
    size_t r_short_ = 0, r_cap_ = 0, r_sec_ = 0, r_tp_ = 0, r_tm_ = 0, r_uc_ = 0, r_uf_ = 0, r_gross_ = 0;
    // Factorisation state.
    std::unique_ptr<double[]> kh_, scratch_;  // L, and the factor's scratch
    Vec shift_;                               // the diagonal the factor adds to P
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> w_;  // B', then L^-1 B'
    Mat g_;
    Eigen::LLT<Mat> small_;
    bool factored_ = false;  // the last factor() succeeded
    Vec ih_;
    Aux t_aux_, u_aux_;
    Eigen::VectorXd rw_, rc_;
};

}  // namespace

std::string optimization_result_repr(const OptimizationResult& r) {
    return "PyOptimizationResult(turnover=" + fmt_4dp(r.turnover) + ", cash=" + fmt_4dp(r.cash) +
           ", vol_annualized=" + fmt_4dp(r.vol_annualized) + ", status=" + r.solver_status + ")";
}

double sector_capacity(size_t n_sectors, const OptimizerConfig& config, const std::vector<uint64_t>& counts) {
    double capacity = 0.0;
    for (size_t s = 0; s < n_sectors; ++s)
        capacity += std::min(config.sector_caps[s], config.position_cap * static_cast<double>(counts[s]));
    return capacity;
}

double portfolio_variance(const std::vector<double>& cov, const std::vector<double>& weights) {
    const size_t n = weights.size();
    double total = 0.0;
    size_t i = 0;
    // Four rows at a time: four independent sums, each still left to right, so the same values.
    for (; i + 4 <= n; i += 4) {
        const double* r = cov.data() + i * n;
        double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
        for (size_t j = 0; j < n; ++j) {
            d0 += r[j] * weights[j];
            d1 += r[n + j] * weights[j];
            d2 += r[2 * n + j] * weights[j];
            d3 += r[3 * n + j] * weights[j];
        }
        total += d0 * weights[i];
        total += d1 * weights[i + 1];
        total += d2 * weights[i + 2];
        total += d3 * weights[i + 3];
    }
    for (; i < n; ++i) {
        double d = 0.0;
        for (size_t j = 0; j < n; ++j) d += cov[i * n + j] * weights[j];
        total += d * weights[i];
    }
    return total;
}

Status<PortfolioError> check_optimization_inputs(const RiskModel& model, const std::vector<double>& alpha,
                                                 const std::vector<double>& w_current, const OptimizerConfig& c) {
    const size_t n = model.n_assets;
    if (alpha.size() != n || w_current.size() != n)
        return shape("model has " + num(uint64_t{n}) + " assets; alpha has " + num(uint64_t{alpha.size()}) +
                     ", w_current has " + num(uint64_t{w_current.size()}));
    for (size_t j = 0; j < n; ++j)
        if (!std::isfinite(alpha[j])) return non_finite(0, j);
    if (!long_short_mode(c)) {
        for (size_t k = 0; k < n; ++k) {
            if (!std::isfinite(w_current[k])) return non_finite(1, k);
            if (!(w_current[k] >= -1e-12))
                return degenerate("w_current[" + num(uint64_t{k}) + "] = " + num(w_current[k]) +
                                  " is negative; this optimizer is long-only unless short_cap > 0");
        }
        double sum = 0.0;
        for (double w : w_current) sum += w;
        if (!(sum <= 1.000001)) return degenerate("w_current sums to " + fmt_6dp(sum) + ", which exceeds 1");
        if (!(std::isfinite(c.short_cap) && c.short_cap >= 0.0 && c.short_cap <= 1.0))
            return degenerate("short_cap must be in [0, 1], got " + num(c.short_cap));
    } else {
        for (size_t k = 0; k < n; ++k)
            if (!std::isfinite(w_current[k])) return non_finite(1, k);
        if (!(std::isfinite(c.short_cap) && c.short_cap <= 1.0))
            return degenerate("short_cap must be in [0, 1], got " + num(c.short_cap));
        if (!(std::isfinite(c.gross_max) && c.gross_max > 0.0))
            return degenerate("gross_max must be > 0 in long/short mode, got " + num(c.gross_max));
        if (!(std::isfinite(c.net_min) && std::isfinite(c.net_max) && c.net_min <= c.net_max))
            return degenerate("net bounds must be finite with net_min <= net_max, got [" + num(c.net_min) + ", " +
                              num(c.net_max) + "]");
        if (c.net_min > c.gross_max + 1e-12 || c.net_max < -c.gross_max - 1e-12)
            return infeasible("net bounds [" + num(c.net_min) + ", " + num(c.net_max) + "] lie outside the gross budget " +
                              num(c.gross_max));
    }
    if (!(std::isfinite(c.risk_aversion) && c.risk_aversion > 0.0))
        return degenerate("risk_aversion must be > 0, got " + num(c.risk_aversion));
    if (!(std::isfinite(c.turnover_penalty) && c.turnover_penalty >= 0.0))
        return degenerate("turnover_penalty must be >= 0, got " + num(c.turnover_penalty));
    if (!(c.position_cap > 0.0 && c.position_cap <= 1.0))
        return degenerate("position_cap must be in (0, 1], got " + num(c.position_cap));
    if (!(c.cash_max >= 0.0 && c.cash_max < 1.0)) return degenerate("cash_max must be in [0, 1), got " + num(c.cash_max));
    if (c.no_trade_band < 0.0 || c.min_trade_value < 0.0)
        return degenerate("no_trade_band and min_trade_value must be >= 0");
    if (c.min_trade_value > 0.0 && !(std::isfinite(c.portfolio_value) && c.portfolio_value > 0.0))
        return degenerate("min_trade_value set but portfolio_value is " + num(c.portfolio_value));
    const size_t n_sectors = c.sector_caps.size();
    if (c.sector_ids.size() != n)
        return shape(num(uint64_t{c.sector_ids.size()}) + " sector_ids for " + num(uint64_t{n}) + " assets");
    for (size_t i = 0; i < n; ++i)
        if (c.sector_ids[i] >= n_sectors)
            return shape("sector_ids[" + num(uint64_t{i}) + "] = " + num(c.sector_ids[i]) + " out of range for " +
                         num(uint64_t{n_sectors}) + " sector_caps");
    for (size_t s = 0; s < n_sectors; ++s)
        if (!(std::isfinite(c.sector_caps[s]) && c.sector_caps[s] > 0.0))
            return degenerate("sector_caps[" + num(uint64_t{s}) + "] must be > 0, got " + num(c.sector_caps[s]));
    const double required = required_investment(c);
    const double reach = static_cast<double>(n) * c.position_cap;
    if (required > reach + 1e-12)
        return infeasible("position_cap " + num(c.position_cap) + " x " + num(uint64_t{n}) + " assets = " +
                          fmt_4dp(reach) + " cannot reach required investment " + fmt_4dp(required));
    std::vector<uint64_t> counts(n_sectors, 0);
    for (uint64_t s : c.sector_ids) ++counts[s];
    const double capacity = sector_capacity(n_sectors, c, counts);
    if (required > capacity + 1e-12)
        return infeasible("sector caps admit at most " + fmt_4dp(capacity) + " invested, below required " +
                          fmt_4dp(required));
    return {};
}

BookProgram book_program(const RiskModel& model, const std::vector<double>& alpha, const std::vector<double>& w_current,
                         const OptimizerConfig& c, const DenseKernels& kernels) {
    BookProgram prog;
    prog.long_short = long_short_mode(c);
    prog.with_turnover = c.turnover_penalty != 0.0;
    auto op = std::make_unique<BookOperator>(model, c, prog.with_turnover, kernels);
    const size_t n = model.n_assets;
    const size_t n_sectors = c.sector_caps.size();
    prog.q.assign(op->num_vars(), 0.0);
    for (size_t i = 0; i < n; ++i) prog.q[i] = -alpha[i];
    if (prog.with_turnover)
        for (size_t i = 0; i < n; ++i) prog.q[n + i] = c.turnover_penalty;
    Vec& b = prog.b;
    b.reserve(op->num_rows());
    b.push_back(prog.long_short ? c.net_max : 1.0);
    b.push_back(-required_investment(c));
    b.insert(b.end(), n, c.short_cap);
    b.insert(b.end(), n, c.position_cap);
    b.insert(b.end(), c.sector_caps.begin(), c.sector_caps.begin() + static_cast<std::ptrdiff_t>(n_sectors));
    if (prog.with_turnover) {
        b.insert(b.end(), w_current.begin(), w_current.end());
        for (double w : w_current) b.push_back(-w);
    }
    if (prog.long_short) {
        b.insert(b.end(), 2 * n, 0.0);
        b.push_back(c.gross_max);
    }
    prog.op = std::move(op);
    return prog;
}

namespace {

// Only "Solved" goes on to the post-processing; primal infeasibility is the caller's constraints,
// every other status a failure of the solve. Running out of iterations names its own cause, the
// iteration cap; the other failures name the book's scale when it was far from 1.
Status<PortfolioError> solver_status_outcome(const SolverAnswer& answer) {
    const std::string status(word_of(kQpStatusNames, answer.status));
    switch (answer.status) {
        case QpStatus::Solved: return {};
        case QpStatus::PrimalInfeasible:
        case QpStatus::AlmostPrimalInfeasible:
            return infeasible("solver certified primal infeasibility (" + status + ")");
        default: {
            std::string text = "status " + status + " after " + std::to_string(answer.iterations) + " iterations";
            if (!answer.scale.empty() && answer.status != QpStatus::MaxIterations) text += "; " + answer.scale;
            return err(PortfolioError{PortfolioError::SolverFailed{std::move(text)}});
        }
    }
}

// The solver's weights with its dust below zero reported as zero.
Vec cleaned_weights(const SolverAnswer& answer, size_t n) {
    Vec w(answer.w.begin(), answer.w.begin() + static_cast<std::ptrdiff_t>(n));
    for (double& v : w)
        if (v > -1e-9 && v < 0.0) v = 0.0;
    return w;
}

// Trades inside the no-trade band, or worth less than the minimum trade value, go back to the
// current weight; `snapped` marks them. True when any was.
bool snap_small_trades(Vec& w, const std::vector<double>& w_current, const OptimizerConfig& c, BoolVec& snapped) {
    snapped.assign(w.size(), 0);
    bool any = false;
    for (size_t i = 0; i < w.size(); ++i) {
        const double d = w[i] - w_current[i];
        const double size = std::fabs(d);
        if (d != 0.0 && (size < c.no_trade_band || (c.min_trade_value > 0.0 && size * c.portfolio_value < c.min_trade_value))) {
            w[i] = w_current[i];
            snapped[i] = 1;
            any = true;
        }
    }
    return any;
}

// The book holds when every weight lies within the slack of the current one.
bool holds_current_book(const Vec& w, const std::vector<double>& w_current, double slack) {
    for (size_t i = 0; i < w.size(); ++i)
        if (!(std::fabs(w[i] - w_current[i]) < slack)) return false;
    return true;
}

// Cash of a held book: what the current weights leave, within [0, 1] in long-only mode.
double held_cash(const std::vector<double>& w_current, bool ls) {
    double held = 0.0;
    for (double v : w_current) held += v;
    const double cash = 1.0 - held;
    return ls ? cash : std::clamp(cash, 0.0, 1.0);
}

// ---------------------------------------------------------------------------------------------
// The bounds of a traded book. Two checks hold a book to them, each with its own slack and its
// own words: the solver's point before anything snaps (past a bound by more than the tolerance
// allows: the solver stopped at a rough point) and, when the no-trade rules snapped a trade, the
// snapped book (past a bound: the snapping stranded weight there).

// In the order both checks report them: each asset's cap and floor, each sector's cap, then the
// gross budget and the net bounds (long/short) or the cash bounds (long-only).
enum class Bound : uint8_t { Cap, Floor, Sector, Gross, Net, Cash };

// A bound the weights lie past: which one (the asset or the sector in `index`) and the quantity it
// holds there: the weight, the sector's exposure, the gross or net exposure, or the cash.
struct Breach {
    Bound bound;
    size_t index;
    double value;
};

// What a bound may be overshot by: `weight` for one weight's cap or floor; for a sector's or the
// gross exposure the same, or that once per asset summed when `per_asset`; `budget` for the net
// exposure and the cash.
struct Slack {
    double weight;
    bool per_asset;
    double budget;
    double summed(double assets) const { return per_asset ? assets * weight : weight; }
};

// The sums the bounds hold: each sector's exposure (w_i long-only, |w_i| long/short, summed over its
// assets), its number of assets, the gross and the net exposure; every sum runs in asset order
// from zero.
struct Exposures {
    Vec sector, members;
    double gross = 0.0, net = 0.0;
};

Exposures exposures_of(const Vec& w, const OptimizerConfig& c) {
    const bool ls = long_short_mode(c);
    const size_t n_sectors = c.sector_caps.size();
    Exposures e{Vec(n_sectors, 0.0), Vec(n_sectors, 0.0)};
    for (size_t i = 0; i < w.size(); ++i) {
        e.sector[c.sector_ids[i]] += ls ? std::fabs(w[i]) : w[i];
        e.members[c.sector_ids[i]] += 1.0;
        e.gross += std::fabs(w[i]);
        e.net += w[i];
    }
    return e;
}

// The first bound the weights lie past by more than its slack. The caps and floors of single
// weights are looked at only for the assets `only` marks, when given. With a `base` point, a bound
// counts only where the weights lie past it by more than the slack beyond where `base` already
// lay: the check then blames what moved the weights from `base`, not `base` itself.
std::optional<Breach> first_breach(const Vec& w, const OptimizerConfig& c, const Slack& slack,
                                   const BoolVec* only = nullptr, const Vec* base = nullptr) {
    const bool ls = long_short_mode(c);
    const double floor = ls ? -c.short_cap : 0.0;
    // What `base` already overshot a bound by (value past `limit` upwards, or downwards for a floor).
    auto over = [&](double value, double limit) { return base ? std::max(0.0, value - limit) : 0.0; };
    auto under = [&](double value, double limit) { return base ? std::max(0.0, limit - value) : 0.0; };
    for (size_t i = 0; i < w.size(); ++i) {
        if (only && !(*only)[i]) continue;
        const double b = base ? (*base)[i] : 0.0;
        if (w[i] > c.position_cap + (slack.weight + over(b, c.position_cap))) return Breach{Bound::Cap, i, w[i]};
        if (w[i] < floor - (slack.weight + under(b, floor))) return Breach{Bound::Floor, i, w[i]};
    }
    const Exposures e = exposures_of(w, c);
    const Exposures b = base ? exposures_of(*base, c) : e;  // without a base, over/under give 0
    for (size_t s = 0; s < e.sector.size(); ++s)
        if (e.sector[s] > c.sector_caps[s] + (slack.summed(e.members[s]) + over(b.sector[s], c.sector_caps[s])))
            return Breach{Bound::Sector, s, e.sector[s]};
    if (ls) {
        if (e.gross > c.gross_max + (slack.summed(static_cast<double>(w.size())) + over(b.gross, c.gross_max)))
            return Breach{Bound::Gross, 0, e.gross};
        if (e.net < c.net_min - (slack.budget + under(b.net, c.net_min)) ||
            e.net > c.net_max + (slack.budget + over(b.net, c.net_max)))
            return Breach{Bound::Net, 0, e.net};
    } else {
        const double cash = 1.0 - e.net, base_cash = 1.0 - b.net;
        if (cash < -(slack.budget + under(base_cash, 0.0)) ||
            cash > c.cash_max + (slack.budget + over(base_cash, c.cash_max)))
            return Breach{Bound::Cash, 0, cash};
    }
    return std::nullopt;
}

std::string weight_on_asset(const Breach& b) {
    return "weight " + fmt_6dp(b.value) + " on asset " + std::to_string(b.index);
}

// The slack of the solver's point. The solver scales its feasibility test by the size of its own
// iterate, so at a loose tolerance it can accept an early iterate far outside the bounds. A weight
// may lie past its cap or floor by 10 x tolerance x (1 + the largest |b| of the program's rows):
// the problem's data, never the iterate, so a point the solver rightly accepts lies far inside
// it. A sector or the gross exposure may be over by that once per asset summed (long/short, each
// |w_i| is held through rows of its own, so the sum may be over by that much per asset). The net
// exposure and the cash keep `budget`, the 10 x tolerance every traded book has been held to.
Slack solver_point_slack(const OptimizerConfig& c, const std::vector<double>& rhs, double budget) {
    double largest = 0.0;
    for (double v : rhs) largest = std::max(largest, std::fabs(v));
    return Slack{std::fmax(10.0 * c.tolerance * (1.0 + largest), 1e-9), true, budget};
}

// The solver's point past a bound: a failure of the solve, with the way out.
Err<PortfolioError> rough_point(const Breach& b, const OptimizerConfig& c) {
    std::string what;
    switch (b.bound) {
        case Bound::Cap: what = weight_on_asset(b) + " exceeds position_cap " + fmt_6dp(c.position_cap); break;
        case Bound::Floor:
            what = weight_on_asset(b) + (long_short_mode(c) ? " breaches short_cap -" + fmt_6dp(c.short_cap)
                                                            : " is below 0 in long-only mode");
            break;
        case Bound::Sector:
            what = "sector " + std::to_string(b.index) + " exposure " + fmt_6dp(b.value) + " exceeds its cap " +
                   fmt_6dp(c.sector_caps[b.index]);
            break;
        case Bound::Gross:
            what = "gross exposure " + fmt_6dp(b.value) + " exceeds gross_max " + fmt_6dp(c.gross_max);
            break;
        case Bound::Net:
            what = "net exposure " + fmt_6dp(b.value) + " outside [" + fmt_6dp(c.net_min) + ", " +
                   fmt_6dp(c.net_max) + "]";
            break;
        case Bound::Cash: what = "cash " + fmt_6dp(b.value) + " outside [0, " + fmt_6dp(c.cash_max) + "]"; break;
    }
    // From the default tolerance down, pointing at the default would send the caller in a circle.
    const double by_default = OptimizerConfig{}.tolerance;
    const std::string way_out =
        c.tolerance > by_default ? "tighten the tolerance (the default is " + fmt_debug(by_default) + ")"
                                 : "tighten the tolerance further or check the scale of alpha against the risk model";
    std::string text = what + " by more than the tolerance " + fmt_debug(c.tolerance) +
                       " allows; the solver stopped at a rough point -- " + way_out;
    return err(PortfolioError{PortfolioError::SolverFailed{std::move(text)}});
}

// The snapped book past a bound: the no-trade rules stranded weight there. A long-only floor is
// never reached: a snapped weight is a current one, which the input checks hold at -1e-12 or above.
Err<PortfolioError> stranded(const Breach& b, const OptimizerConfig& c) {
    std::string text;
    switch (b.bound) {
        case Bound::Cap:
            text = "post-snap " + weight_on_asset(b) + " exceeds position_cap " + fmt_6dp(c.position_cap) +
                   "; the no-trade band snapped a trade that was reducing it -- lower the band, raise the cap, or "
                   "accept the trades";
            break;
        case Bound::Floor:
            text = "post-snap " + weight_on_asset(b) + " breaches short_cap -" + fmt_6dp(c.short_cap) +
                   "; the no-trade band snapped a covering trade -- lower the band, raise the cap, or accept the "
                   "trades";
            break;
        case Bound::Sector:
            text = "post-snap sector " + std::to_string(b.index) + " exposure " + fmt_6dp(b.value) +
                   " exceeds its cap " + fmt_6dp(c.sector_caps[b.index]) +
                   "; snapping stranded weight in the sector -- lower the band, raise the cap, or accept the trades";
            break;
        case Bound::Gross:
            text = "post-snap gross exposure " + fmt_6dp(b.value) + " exceeds gross_max " + fmt_6dp(c.gross_max) +
                   "; snapping stranded weight -- lower the band, raise the budget, or accept the trades";
            break;
        case Bound::Net:
            text = "post-snap net exposure " + fmt_6dp(b.value) + " outside [" + fmt_6dp(c.net_min) + ", " +
                   fmt_6dp(c.net_max) +
                   "]; snapping stranded weight -- widen the net bounds, lower the band, or accept the trades";
            break;
        case Bound::Cash: {
            const double cash = b.value;
            const double amount = cash < 0.0 ? cash : cash - c.cash_max;
            text = "post-snap cash " + fmt_6dp(cash) + " outside [0, " + fmt_6dp(c.cash_max) +
                   "]; snapping stranded " + fmt_6dp(amount) +
                   " of weight -- widen cash_max, lower the band, or accept the trades";
            break;
        }
    }
    return infeasible(std::move(text));
}

// The cash of a traded book: what its weights leave, within [0, cash_max] in long-only mode.
double traded_cash(const Vec& w, const OptimizerConfig& c) {
    double total = 0.0;
    for (double v : w) total += v;
    const double cash = 1.0 - total;
    return long_short_mode(c) ? cash : std::clamp(cash, 0.0, c.cash_max);
}

// Trades, exposures, turnover and volatility of the final weights; the objective and iteration
// count are the solver's.
void fill_result(OptimizationResult& out, const RiskModel& model, const std::vector<double>& w_current,
                 const SolverAnswer& answer, Vec w) {
    const size_t n = w.size();
    out.trades.resize(n);
    double gross = 0.0, net = 0.0, traded = 0.0;
    for (size_t i = 0; i < n; ++i) {
        out.trades[i] = w[i] - w_current[i];
        gross += std::fabs(w[i]);
        net += w[i];
        traded += std::fabs(out.trades[i]);
    }
    out.gross_exposure = gross;
    out.net_exposure = net;
    out.turnover = 0.5 * traded;
    out.objective = answer.objective;
    double v = portfolio_variance(model.cov, w);
    if (std::isnan(v)) v = 0.0;
    out.vol_annualized = std::sqrt(model.periods_per_year) * std::sqrt(std::max(v, 0.0));
    out.solver_status = "Solved";
    out.iterations = answer.iterations;
    out.weights = std::move(w);
}

}  // namespace

Result<OptimizationResult, PortfolioError> finish_optimization(const RiskModel& model,
                                                               const std::vector<double>& w_current,
                                                               const OptimizerConfig& c, const SolverAnswer& answer,
                                                               const std::vector<double>& rhs) {
    TW_TRY(solver_status_outcome(answer));
    OptimizationResult out;
    Vec w = cleaned_weights(answer, model.n_assets);
    const double slack = std::fmax(10.0 * c.tolerance, 1e-9);
    const Vec point = w;  // the solver's own point, before anything snaps
    const bool any_snapped = snap_small_trades(w, w_current, c, out.snapped);
    if (holds_current_book(w, w_current, slack)) {
        // An exact copy, unchecked: nothing is traded. The snapped flags stay as the band set them.
        w = w_current;
        out.cash = held_cash(w_current, long_short_mode(c));
    } else {
        // The solver's point first: snapping may move a rough point back inside a bound, and is not
        // to be blamed for where the solver stopped.
        if (auto breach = first_breach(point, c, solver_point_slack(c, rhs, slack))) return rough_point(*breach, c);
        if (any_snapped)
            if (auto breach = first_breach(w, c, Slack{slack, false, slack}, &out.snapped, &point))
                return stranded(*breach, c);
        out.cash = traded_cash(w, c);
    }
    fill_result(out, model, w_current, answer, std::move(w));
    return out;
}

namespace {

// Three significant digits in the debug form: "1e10", "0.0312", "250.0".
std::string three_digits(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return fmt_debug(std::strtod(buf, nullptr));
}

// Why a book far from unit scale may fail, and what to check.
std::string scale_in_words(const RiskModel& model, const std::vector<double>& alpha) {
    double largest_alpha = 0.0, largest_variance = 0.0;
    for (double a : alpha) largest_alpha = std::max(largest_alpha, std::fabs(a));
    for (size_t i = 0; i < model.n_assets; ++i)
        largest_variance = std::max(largest_variance, model.cov[i * model.n_assets + i]);
    return "the objective is far from unit scale: the largest |alpha| is " + three_digits(largest_alpha) +
           " against a largest variance of " + three_digits(largest_variance) +
           " in the risk model -- check that both are in the same units (returns as fractions over the "
           "model's period)";
}

}  // namespace

Result<OptimizationResult, PortfolioError> solve_optimization(const RiskModel& model, const std::vector<double>& alpha,
                                                              const std::vector<double>& w_current,
                                                              const OptimizerConfig& config) {
    TW_TRY(check_optimization_inputs(model, alpha, w_current, config));
    if (!(std::isfinite(config.tolerance) && config.tolerance >= 0.0))
        return err(PortfolioError{PortfolioError::SolverFailed{"setup: tolerance must be finite and >= 0, got " +
                                                               fmt_debug(config.tolerance)}});
    BookProgram prog = book_program(model, alpha, w_current, config);
    QpSettings settings;
    settings.max_iter = config.max_iter;
    settings.tol_gap_abs = config.tolerance;
    settings.tol_gap_rel = config.tolerance;
    settings.tol_feas = config.tolerance;
    settings.bounded = true;  // every weight is bounded, and the turnover bounds are priced upwards
    auto solved = solve_qp(*prog.op, prog.q, prog.b, settings);
    if (!solved.ok()) return err(PortfolioError{PortfolioError::SolverFailed{"setup: " + solved.error()}});
    QpSolution& sol = solved.value();
    SolverAnswer answer{sol.status, std::move(sol.x), sol.objective, sol.iterations, {}};
    answer.w.resize(model.n_assets);
    if (sol.cost_unit != 1.0) answer.scale = scale_in_words(model, alpha);
    return finish_optimization(model, w_current, config, answer, prog.b);
}

Result<OptimizationResult, PortfolioError> optimize_portfolio(const RiskModel& model, const std::vector<double>& alpha,
                                                              const std::vector<double>& w_current,
                                                              const std::vector<std::string>& asset_ids,
                                                              const OptimizerConfig& config) {
    TW_TRY(check_asset_ids(model, asset_ids));
    return solve_optimization(model, alpha, w_current, config);
}

std::pair<std::string, Result<OptimizationResult, PortfolioError>> optimize_batch_item(const RiskModel& model,
                                                                                     const OptimizerConfig& config,
                                                                                     const OptimizeItem& item) {
    OptimizerConfig own = config;
    if (item.portfolio_value) own.portfolio_value = *item.portfolio_value;
    return {item.item_id, solve_optimization(model, item.alpha, item.w_current, own)};
}

Result<std::vector<std::pair<std::string, OptimizationResult>>> batch_optimize_portfolios(
    const RiskModel& model, const std::vector<OptimizeItem>& items, const OptimizerConfig& config) {
    // Every item is solved, also after another has failed; the slots keep item order.
    auto outcomes = parallel_map(items.size(), [&](size_t k) { return optimize_batch_item(model, config, items[k]); });
    std::vector<std::pair<std::string, OptimizationResult>> results;
    results.reserve(outcomes.size());
    for (auto& [id, outcome] : outcomes) {
        if (!outcome.ok()) return user_error("item '" + id + "': " + outcome.error().message());
        results.emplace_back(std::move(id), std::move(outcome).value());
    }
    return results;
}

}  // namespace tw
