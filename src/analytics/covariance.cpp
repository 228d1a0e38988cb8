#include "analytics/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/lanes.hpp"
#include "core/text.hpp"

namespace tw {
namespace {

constexpr double kEpsilon = 0x1p-52;

// The per-pair sums over observations are the whole cost (about 5 T N^2 flops). Each pair keeps
// its own accumulators and adds one observation at a time in observation order, exactly as a
// scalar loop would; the speed comes from working on four pairs (one row asset, four column
// assets) per vector operation and from walking the observations in short packed blocks that
// stay in cache. Element-wise vector adds and multiplies round like their scalar forms, so the
// result does not depend on the vector width.
constexpr size_t kLanes = 4;
constexpr size_t kBlockRows = 64;

// A panel of four lanes is handled as two native 16-byte vectors: wider generic vectors would
// be split through the stack on the baseline instruction set.
constexpr size_t kHalves = kLanes / 2;

// Centred returns of one block of observations, packed panel by panel: panel p holds assets
// 4p..4p+3 of each observation in turn (zeros past the last asset), so a tile reads contiguous
// memory. `sq` holds c[t][j]^2 - S[j][j] for the second pass.
struct PackedBlock {
    size_t panels = 0;
    size_t rows = 0;
    std::vector<double> c, sq;
    std::vector<double> row_c, row_sq;  // one asset's values over the block, contiguous

    explicit PackedBlock(size_t n_panels)
        : panels(n_panels), c(n_panels * kBlockRows * kLanes, 0.0), sq(c.size(), 0.0),
          row_c(kBlockRows), row_sq(kBlockRows) {}

    const double* c_panel(size_t p) const { return c.data() + p * kBlockRows * kLanes; }
    const double* sq_panel(size_t p) const { return sq.data() + p * kBlockRows * kLanes; }

    void pack(const RowMajorMatrix& r, const std::vector<double>& mean, size_t t0) {
        const size_t n = r.cols;
        rows = std::min<size_t>(kBlockRows, r.rows - t0);
        for (size_t tt = 0; tt < rows; ++tt) {
            const double* row = r.values.data() + (t0 + tt) * n;
            for (size_t j = 0; j < n; ++j) {
                c[(j / kLanes) * kBlockRows * kLanes + tt * kLanes + j % kLanes] = row[j] - mean[j];
            }
        }
    }

    // sq = c^2 - variance, with the variances of the padded row (zeros past the last asset).
    void square(const std::vector<double>& variance_padded) {
        for (size_t p = 0; p < panels; ++p) {
            for (size_t tt = 0; tt < rows; ++tt) {
                for (size_t l = 0; l < kLanes; ++l) {
                    const size_t k = p * kBlockRows * kLanes + tt * kLanes + l;
                    sq[k] = c[k] * c[k] - variance_padded[p * kLanes + l];
                }
            }
        }
    }

    // One asset's c and sq over the block, for broadcasting against the panels.
    void gather_row(size_t i) {
        const size_t base = (i / kLanes) * kBlockRows * kLanes + i % kLanes;
        for (size_t tt = 0; tt < rows; ++tt) {
            row_c[tt] = c[base + tt * kLanes];
            row_sq[tt] = sq[base + tt * kLanes];
        }
    }
};

// acc[p] += ci[t] * c[t][panel p] over the block, for G consecutive panels.
template <size_t G>
void cross_tile(const PackedBlock& b, size_t p0, double* acc_row) {
    constexpr size_t V = G * kHalves;
    Lanes2 acc[V];
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) acc[v] = lanes::load<Lanes2>(acc_row + p0 * kLanes + 2 * v);
    const double* ci = b.row_c.data();
    for (size_t tt = 0; tt < b.rows; ++tt) {
        const Lanes2 x = lanes::constant<Lanes2>(ci[tt]);
#pragma GCC unroll 16
        for (size_t v = 0; v < V; ++v) {
            const size_t g = v / kHalves, h = v % kHalves;
            acc[v] += x * lanes::load<Lanes2>(b.c_panel(p0 + g) + tt * kLanes + 2 * h);
        }
    }
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) lanes::store(acc_row + p0 * kLanes + 2 * v, acc[v]);
}

// The three fourth-moment sums of one row asset against one panel over the block:
// pi += d^2, theta_a += sq_i * d, theta_b += sq_j * d, with d = c_i * c_j - S[i][j].
void moment_tile(const PackedBlock& b, size_t p, const double* s_row, double* pi_row, double* ta_row,
                 double* tb_row) {
    const size_t off = p * kLanes;
    const Lanes2 s0 = lanes::load<Lanes2>(s_row + off), s1 = lanes::load<Lanes2>(s_row + off + 2);
    Lanes2 pi0 = lanes::load<Lanes2>(pi_row + off), pi1 = lanes::load<Lanes2>(pi_row + off + 2);
    Lanes2 ta0 = lanes::load<Lanes2>(ta_row + off), ta1 = lanes::load<Lanes2>(ta_row + off + 2);
    Lanes2 tb0 = lanes::load<Lanes2>(tb_row + off), tb1 = lanes::load<Lanes2>(tb_row + off + 2);
    const double* ci = b.row_c.data();
    const double* ai = b.row_sq.data();
    const double* cj = b.c_panel(p);
    const double* aj = b.sq_panel(p);
    for (size_t tt = 0; tt < b.rows; ++tt) {
        const Lanes2 x = lanes::constant<Lanes2>(ci[tt]), y = lanes::constant<Lanes2>(ai[tt]);
        const Lanes2 d0 = x * lanes::load<Lanes2>(cj + tt * kLanes) - s0;
        const Lanes2 d1 = x * lanes::load<Lanes2>(cj + tt * kLanes + 2) - s1;
        pi0 += d0 * d0;
        pi1 += d1 * d1;
        ta0 += y * d0;
        ta1 += y * d1;
        tb0 += lanes::load<Lanes2>(aj + tt * kLanes) * d0;
        tb1 += lanes::load<Lanes2>(aj + tt * kLanes + 2) * d1;
    }
    lanes::store(pi_row + off, pi0);
    lanes::store(pi_row + off + 2, pi1);
    lanes::store(ta_row + off, ta0);
    lanes::store(ta_row + off + 2, ta1);
    lanes::store(tb_row + off, tb0);
    lanes::store(tb_row + off + 2, tb1);
}

// Sums of c_i * c_j over all observations for j >= i (rows padded to whole panels).
void cross_products(const RowMajorMatrix& r, const std::vector<double>& mean, PackedBlock& b,
                    std::vector<double>& acc) {
    const size_t n = r.cols, width = b.panels * kLanes;
    for (size_t t0 = 0; t0 < r.rows; t0 += kBlockRows) {
        b.pack(r, mean, t0);
        for (size_t i = 0; i < n; ++i) {
            b.gather_row(i);
            double* row = acc.data() + i * width;
            size_t p = i / kLanes;
            for (; p + 4 <= b.panels; p += 4) cross_tile<4>(b, p, row);
            for (; p < b.panels; ++p) cross_tile<1>(b, p, row);
        }
    }
}

struct Moments {
    std::vector<double> pi, theta_a, theta_b;  // n x width, entries j >= i
};

Moments fourth_moments(const RowMajorMatrix& r, const std::vector<double>& mean, PackedBlock& b,
                       const std::vector<double>& s_padded, const std::vector<double>& variance_padded) {
    const size_t n = r.cols, width = b.panels * kLanes;
    Moments m{std::vector<double>(n * width, 0.0), std::vector<double>(n * width, 0.0),
              std::vector<double>(n * width, 0.0)};
    for (size_t t0 = 0; t0 < r.rows; t0 += kBlockRows) {
        b.pack(r, mean, t0);
        b.square(variance_padded);
        for (size_t i = 0; i < n; ++i) {
            b.gather_row(i);
            const size_t row = i * width;
            for (size_t p = i / kLanes; p < b.panels; ++p) {
                moment_tile(b, p, s_padded.data() + row, m.pi.data() + row, m.theta_a.data() + row,
                            m.theta_b.data() + row);
            }
        }
    }
    return m;
}

PortfolioError degenerate(std::string detail) { return PortfolioError{PortfolioError::DegenerateInput{std::move(detail)}}; }

// x[i] -= L[i][k] * L[j][k] for i in [lo, n), four k at a time and two i per vector; each x[i]
// still takes its products one at a time in k order.
void subtract_products(double* x, const std::vector<double>& lt, size_t n, size_t j, size_t lo) {
    size_t k = 0;
    for (; k + 4 <= j; k += 4) {
        const double* c0 = lt.data() + k * n;
        const double *c1 = c0 + n, *c2 = c1 + n, *c3 = c2 + n;
        const Lanes2 l0 = lanes::constant<Lanes2>(c0[j]), l1 = lanes::constant<Lanes2>(c1[j]);
        const Lanes2 l2 = lanes::constant<Lanes2>(c2[j]), l3 = lanes::constant<Lanes2>(c3[j]);
        size_t i = lo;
        for (; i + 2 <= n; i += 2) {
            Lanes2 v = lanes::load<Lanes2>(x + i);
            v -= lanes::load<Lanes2>(c0 + i) * l0;
            v -= lanes::load<Lanes2>(c1 + i) * l1;
            v -= lanes::load<Lanes2>(c2 + i) * l2;
            v -= lanes::load<Lanes2>(c3 + i) * l3;
            lanes::store(x + i, v);
        }
        for (; i < n; ++i) {
            double v = x[i];
            v -= c0[i] * c0[j];
            v -= c1[i] * c1[j];
            v -= c2[i] * c2[j];
            v -= c3[i] * c3[j];
            x[i] = v;
        }
    }
    for (; k < j; ++k) {
        const double* col = lt.data() + k * n;
        for (size_t i = lo; i < n; ++i) x[i] -= col[i] * col[j];
    }
}

// Column by column: the entries of column j on and below the diagonal are independent sums over
// k, so they run side by side while each keeps its own order k = 0..j-1. `lt` is L transposed.
Status<PortfolioError> factor_columns(const double* a, size_t n, std::vector<double>& lt) {
    lt.assign(n * n, 0.0);
    std::vector<double> x(n);
    for (size_t j = 0; j < n; ++j) {
        for (size_t i = j; i < n; ++i) x[i] = a[i * n + j];
        subtract_products(x.data(), lt, n, j, j);
        const double pivot = x[j];
        if (!(std::isfinite(pivot) && pivot > 0.0)) {
            return err(PortfolioError{PortfolioError::NotPositiveDefinite{
                "pivot " + fmt_3dp(pivot) + " at index " + std::to_string(j)}});
        }
        const double d = std::sqrt(pivot);
        double* out = lt.data() + j * n;
        out[j] = d;
        for (size_t i = j + 1; i < n; ++i) out[i] = x[i] / d;
    }
    return {};
}

// The input checks, in their documented order.
Status<PortfolioError> check_returns(const RowMajorMatrix& returns, size_t id_count, double periods_per_year) {
    const size_t t_rows = returns.rows, n = returns.cols;
    for (size_t k = 0; k < returns.values.size(); ++k) {
        if (!std::isfinite(returns.values[k])) return err(PortfolioError{PortfolioError::NonFinite{k / n, k % n}});
    }
    if (id_count != n) {
        return err(PortfolioError{PortfolioError::ShapeMismatch{std::to_string(id_count) + " asset_ids for " +
                                                                std::to_string(n) + " columns"}});
    }
    if (t_rows < 2) return err(degenerate("need at least 2 observations, got " + std::to_string(t_rows)));
    if (n < 2) return err(degenerate("need at least 2 assets, got " + std::to_string(n)));
    if (!(periods_per_year > 0.0 && std::isfinite(periods_per_year))) {
        return err(degenerate("periods_per_year must be a positive finite number, got " + fmt_plain(periods_per_year)));
    }
    return {};
}

std::vector<double> column_means(const RowMajorMatrix& returns) {
    const size_t n = returns.cols;
    std::vector<double> mean(n, 0.0);
    for (size_t t = 0; t < returns.rows; ++t) {
        const double* row = returns.values.data() + t * n;
        for (size_t j = 0; j < n; ++j) mean[j] += row[j];
    }
    for (double& m : mean) m /= static_cast<double>(returns.rows);
    return mean;
}

// Sample covariance, divisor T, as a full n x n matrix; `s_padded` keeps the computed upper part
// in panel rows for the fourth moments.
std::vector<double> sample_covariance(const RowMajorMatrix& returns, const std::vector<double>& mean,
                                      PackedBlock& block, std::vector<double>& s_padded) {
    const size_t n = returns.cols, width = block.panels * kLanes;
    const double tf = static_cast<double>(returns.rows);
    cross_products(returns, mean, block, s_padded);
    std::vector<double> s(n * n);
    for (size_t k = 0; k < n; ++k) {
        for (size_t l = k; l < n; ++l) {
            const double v = s_padded[k * width + l] / tf;
            s_padded[k * width + l] = v;
            s[k * n + l] = v;
            s[l * n + k] = v;
        }
    }
    return s;
}

// The shrinkage target: the sample variances on the diagonal and sd_i * r_bar * sd_j off it,
// r_bar the mean sample correlation over the pairs.
struct CorrelationTarget {
    const std::vector<double>& s;
    std::vector<double> sd;
    double r_bar = 0.0;
    size_t n = 0;

    double operator()(size_t i, size_t j) const { return i == j ? s[i * n + i] : (sd[i] * r_bar) * sd[j]; }
};

// Refuses an asset whose variance is zero or lost in rounding against its mean.
Result<CorrelationTarget, PortfolioError> correlation_target(const std::vector<double>& s,
                                                             const std::vector<double>& mean, size_t n) {
    std::vector<double> sd(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = s[i * n + i];
        if (v <= 0.0 || v < (mean[i] * mean[i]) * kEpsilon) {
            return err(PortfolioError{PortfolioError::ZeroVarianceAsset{i}});
        }
        sd[i] = std::sqrt(v);
    }
    double corr_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) corr_sum += s[i * n + j] / (sd[i] * sd[j]);
    }
    const uint64_t pairs = static_cast<uint64_t>(n) * (n - 1) / 2;
    return CorrelationTarget{s, std::move(sd), corr_sum / static_cast<double>(pairs), n};
}

// The estimation-error sums of the shrinkage intensity: pi_hat (of the sample covariance) and
// rho_hat (of its covariance with the target).
struct MomentSums {
    double pi_hat = 0.0;
    double rho_hat = 0.0;
};

MomentSums moment_sums(const RowMajorMatrix& returns, const std::vector<double>& mean, PackedBlock& block,
                       const std::vector<double>& s_padded, const CorrelationTarget& target) {
    const size_t n = returns.cols, width = block.panels * kLanes;
    const double tf = static_cast<double>(returns.rows);
    const std::vector<double>& s = target.s;
    std::vector<double> variance_padded(width, 0.0);
    for (size_t j = 0; j < n; ++j) variance_padded[j] = s[j * n + j];
    Moments mo = fourth_moments(returns, mean, block, s_padded, variance_padded);
    // Entry (i, j) of each moment for j >= i; the lower part mirrors it exactly (the products and
    // S[j][i] are the same numbers).
    auto pi = [&](size_t i, size_t j) { return i <= j ? mo.pi[i * width + j] : mo.pi[j * width + i]; };
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i; j < n; ++j) {
            const size_t k = i * width + j;
            mo.pi[k] /= tf;
            mo.theta_a[k] /= tf;
            mo.theta_b[k] /= tf;
        }
    }

    MomentSums out;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) out.pi_hat += pi(i, j);
    }
    for (size_t i = 0; i < n; ++i) out.rho_hat += pi(i, i);
    const double half_r_bar = target.r_bar * 0.5;
    for (size_t i = 0; i < n; ++i) {
        const double sii = s[i * n + i];
        for (size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double sjj = s[j * n + j];
            // theta_a of (i, j) is theta_b of (j, i) and the other way round.
            const double ta = j > i ? mo.theta_a[i * width + j] : mo.theta_b[j * width + i];
            const double tb = j > i ? mo.theta_b[i * width + j] : mo.theta_a[j * width + i];
            out.rho_hat += (std::sqrt(sjj / sii) * ta + std::sqrt(sii / sjj) * tb) * half_r_bar;
        }
    }
    return out;
}

// The shrinkage intensity in [0, 1]. None when the target and the sample agree to rounding: the
// threshold scales with the sample's own size, so returns quoted in any unit get the same
// intensity.
double shrinkage_intensity(const MomentSums& sums, const CorrelationTarget& target, double tf) {
    const size_t n = target.n;
    const std::vector<double>& s = target.s;
    double gamma_hat = 0.0, s_norm2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const double diff = target(i, j) - s[i * n + j];
            gamma_hat += diff * diff;
            s_norm2 += s[i * n + j] * s[i * n + j];
        }
    }
    double delta = 0.0;
    if (!(gamma_hat <= kEpsilon * s_norm2)) {
        delta = ((sums.pi_hat - sums.rho_hat) / gamma_hat) / tf;
        if (delta < 0.0) delta = 0.0;
        if (delta > 1.0) delta = 1.0;
    }
    return delta;
}

}  // namespace

Result<std::vector<double>, PortfolioError> cholesky_factor(const std::vector<double>& values, uint64_t n) {
    TW_REQUIRE(values.size() == n * n, "cholesky_factor: value count is not n * n");
    std::vector<double> lt;
    TW_TRY(factor_columns(values.data(), n, lt));
    std::vector<double> l(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j <= i; ++j) l[i * n + j] = lt[j * n + i];
    }
    return l;
}

Result<RiskModel, PortfolioError> estimate_covariance(const RowMajorMatrix& returns,
                                                      std::vector<std::string> asset_ids,
                                                      double periods_per_year) {
    const size_t t_rows = returns.rows, n = returns.cols;
    TW_REQUIRE(returns.values.size() == t_rows * n, "estimate_covariance: matrix size");
    TW_TRY(check_returns(returns, asset_ids.size(), periods_per_year));

    const double tf = static_cast<double>(t_rows);
    const std::vector<double> mean = column_means(returns);
    const size_t panels = (n + kLanes - 1) / kLanes, width = panels * kLanes;
    PackedBlock block(panels);
    std::vector<double> s_padded(n * width, 0.0);
    const std::vector<double> s = sample_covariance(returns, mean, block, s_padded);
    TW_ASSIGN_OR_RETURN(const CorrelationTarget target, correlation_target(s, mean, n));
    const MomentSums sums = moment_sums(returns, mean, block, s_padded, target);
    const double delta = shrinkage_intensity(sums, target, tf);

    const double keep = 1.0 - delta;
    std::vector<double> sigma(n * n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) sigma[i * n + j] = s[i * n + j] * keep + target(i, j) * delta;
    }

    std::vector<double> lt;
    TW_TRY(factor_columns(sigma.data(), n, lt));

    return RiskModel{std::move(sigma), std::move(asset_ids), n, periods_per_year, delta, t_rows};
}

}  // namespace tw
