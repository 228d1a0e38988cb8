/*
 * Tests the covariance estimator and the Cholesky factor it shares. The estimator takes a
 * row-major returns matrix (rows are observations, columns are assets). It computes divisor-T
 * sample covariance and blends it with a constant-correlation target by a clamped intensity. A
 * plain-loop replay of every sum, in the same order, must match the vectorised result bit for bit.
 * Hand values, scale invariance and the two-asset case are checked separately. So are the order in
 * which input checks report their first failure, and the Cholesky pivot messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/covariance.hpp"
#include "row_major.hpp"

namespace {

using tw::PortfolioError;
using tw::RowMajorMatrix;
using tw_test::matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the ids "A0", "A1", … so the count can vary freely in tables.
std::vector<std::string> names(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("A" + std::to_string(i));
    return out;
}

// Folds success into the string "ok" so that one table column can hold both passing and failing
// expectations.
std::string message_of(const RowMajorMatrix& m, std::vector<std::string> ids, double ppy) {
    auto r = tw::estimate_covariance(m, std::move(ids), ppy);
    return r.ok() ? std::string("ok") : r.error().message();
}

// The estimate written out as plain loops, one step after the other, each sum in the order the
// estimator defines. The vectorised estimator must agree with it bit for bit.
struct Reference {
    // N*N row-major blended covariance.
    std::vector<double> cov;
    // Shrinkage intensity. It stays 0 when the target is too close to the sample to estimate it.
    double delta = 0.0;
};

// Every division uses T, not T-1. The callers here always pass at least two assets; with one asset
// the pair count in rbar would be zero.
Reference reference_estimate(const RowMajorMatrix& r) {
    const size_t T = r.rows, N = r.cols;
    const double tf = static_cast<double>(T);
    std::vector<double> m(N, 0.0);
    for (size_t j = 0; j < N; ++j) {
        double acc = 0.0;
        for (size_t t = 0; t < T; ++t) acc += r.at(t, j);
        m[j] = acc / tf;
    }
    auto c = [&](size_t t, size_t j) { return r.at(t, j) - m[j]; };
    // Each pair's sum is computed once and written to both halves, so the result is exactly
    // symmetric.
    std::vector<double> S(N * N);
    for (size_t k = 0; k < N; ++k) {
        for (size_t l = k; l < N; ++l) {
            double acc = 0.0;
            for (size_t t = 0; t < T; ++t) acc += c(t, k) * c(t, l);
            S[k * N + l] = S[l * N + k] = acc / tf;
        }
    }
    std::vector<double> sd(N);
    for (size_t i = 0; i < N; ++i) sd[i] = std::sqrt(S[i * N + i]);
    double rs = 0.0;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j) rs += S[i * N + j] / (sd[i] * sd[j]);
    // rbar is the mean correlation over the N(N-1)/2 distinct pairs, for example 3 pairs when N =
    // 3.
    const double rbar = rs / static_cast<double>(N * (N - 1) / 2);
    // The target keeps the sample variances on the diagonal. Off the diagonal it is
    // (sd_i*rbar)*sd_j, in that multiplication order, which the estimator must repeat to match
    // bits.
    auto F = [&](size_t i, size_t j) { return i == j ? S[i * N + i] : (sd[i] * rbar) * sd[j]; };
    // pi(i,j) is the mean squared deviation of the centred product from S(i,j), which measures how
    // noisy that sample entry is.
    auto pi = [&](size_t i, size_t j) {
        double acc = 0.0;
        for (size_t t = 0; t < T; ++t) {
            const double y = c(t, i) * c(t, j) - S[i * N + j];
            acc += y * y;
        }
        return acc / tf;
    };
    double pi_hat = 0.0;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j) pi_hat += pi(i, j);
    // rho starts from the diagonal pi terms. Each ordered off-diagonal pair then adds its two
    // asymmetric terms, weighted by rbar/2.
    double rho = 0.0;
    for (size_t i = 0; i < N; ++i) rho += pi(i, i);
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < N; ++j) {
            if (i == j) continue;
            double ta = 0.0, tb = 0.0;
            for (size_t t = 0; t < T; ++t) {
                const double y = c(t, i) * c(t, j) - S[i * N + j];
                ta += (c(t, i) * c(t, i) - S[i * N + i]) * y;
            }
            for (size_t t = 0; t < T; ++t) {
                const double y = c(t, i) * c(t, j) - S[i * N + j];
                tb += (c(t, j) * c(t, j) - S[j * N + j]) * y;
            }
            ta /= tf;
            tb /= tf;
            rho += (std::sqrt(S[j * N + j] / S[i * N + i]) * ta + std::sqrt(S[i * N + i] / S[j * N + j]) * tb) *
                   (rbar * 0.5);
        }
    }
    // gamma is the squared distance between target and sample; norm2 is the squared size of the
    // sample.
    double gamma = 0.0, norm2 = 0.0;
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < N; ++j) {
            gamma += (F(i, j) - S[i * N + j]) * (F(i, j) - S[i * N + j]);
            norm2 += S[i * N + j] * S[i * N + j];
        }
    }
    Reference out;
    // The intensity is computed only when gamma exceeds machine epsilon times norm2. With two
    // assets rbar is that pair's own correlation, so F equals S up to rounding and delta stays 0.
    // The value ((pi_hat - rho)/gamma)/T is clamped to [0, 1].
    if (gamma > 0x1p-52 * norm2) out.delta = std::fmin(1.0, std::fmax(0.0, ((pi_hat - rho) / gamma) / tf));
    out.cov.resize(N * N);
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j)
            out.cov[i * N + j] = S[i * N + j] * (1.0 - out.delta) + F(i, j) * out.delta;
    return out;
}

// Six observations of three assets, used as the hand example.
const std::vector<std::vector<double>> kSix = {
    {.01, .008, -.005}, {-.02, -.015, .01}, {.015, .01, .002}, {.003, .001, -.012}, {-.007, -.004, .004}, {.012, .006, 0},
};

// The tolerance is relative, 1e-12 of each expected value. cov[1] and cov[3] are the (0,1) and
// (1,0) entries of the 3x3 row-major matrix.
TEST(EstimateCovariance, SixByThreeHandExample) {
    auto r = tw::estimate_covariance(matrix(kSix), {"A", "B", "C"}, 252.0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const tw::RiskModel& m = *r;
    // From a NumPy transcription of the estimator (divisor T).
    EXPECT_NEAR(m.shrinkage_intensity, 0.2844751698069816, 1e-12 * 0.2844751698069816);
    EXPECT_NEAR(m.cov[1], 7.277138270614951e-05, 1e-12 * 7.277138270614951e-05);
    EXPECT_EQ(m.cov[1], m.cov[3]);
    // The target keeps the variances: divisor-T sample variances.
    const double var[3] = {1.4980555555555556e-04, 7.266666666666667e-05, 4.813888888888889e-05};
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(m.cov[i * 3 + i], var[i], 1e-12 * var[i]) << i;
    EXPECT_EQ(m.n_assets, 3u);
    EXPECT_EQ(m.n_obs, 6u);
    EXPECT_EQ(m.periods_per_year, 252.0);
    EXPECT_EQ(m.asset_ids, (std::vector<std::string>{"A", "B", "C"}));
}

// Scaling every return by c scales pi, rho and gamma all by c^4, so their ratio, and the
// intensity, is unchanged.
TEST(EstimateCovariance, IntensityDoesNotDependOnTheReturnUnit) {
    auto scaled = kSix;
    for (auto& row : scaled)
        for (double& v : row) v *= 1e-3;
    auto r = tw::estimate_covariance(matrix(scaled), names(3), 252.0);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r->shrinkage_intensity, 0.2844751698069816, 1e-12);
}

// With two assets the target equals the sample (see the reference), so the intensity is exactly 0
// and the result equals the divisor-T sample covariance. That is recomputed here in observation
// order.
TEST(EstimateCovariance, TwoAssetsGiveTheSampleCovarianceExactly) {
    std::vector<std::vector<double>> two;
    for (const auto& row : kSix) two.push_back({row[0], row[1]});
    auto r = tw::estimate_covariance(matrix(two), names(2), 12.0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->shrinkage_intensity, 0.0);
    // Divisor-T sample covariance, each sum in observation order.
    double m0 = 0, m1 = 0;
    for (const auto& row : two) m0 += row[0], m1 += row[1];
    m0 /= 6.0, m1 /= 6.0;
    double s00 = 0, s01 = 0, s11 = 0;
    for (const auto& row : two) {
        s00 += (row[0] - m0) * (row[0] - m0);
        s01 += (row[0] - m0) * (row[1] - m1);
        s11 += (row[1] - m1) * (row[1] - m1);
    }
    EXPECT_EQ(r->cov, (std::vector<double>{s00 / 6.0, s01 / 6.0, s01 / 6.0, s11 / 6.0}));
}

// The fixed seed makes every shape reproducible. Both the intensity and each entry must be equal,
// not just close, so the estimator has to keep the reference's summation order.
TEST(EstimateCovariance, MatchesPlainLoopsBitForBit) {
    // Sizes around the panel width and across several blocks of observations.
    const struct {
        size_t t, n;
    } shapes[] = {{3, 2}, {7, 3}, {64, 4}, {65, 5}, {150, 9}, {131, 13}, {40, 17}};
    std::mt19937_64 gen(7);
    std::normal_distribution<double> z(0.0, 0.01);
    for (const auto& sh : shapes) {
        SCOPED_TRACE(std::to_string(sh.t) + " x " + std::to_string(sh.n));
        RowMajorMatrix m;
        m.rows = sh.t;
        m.cols = sh.n;
        // A common factor so that the assets correlate and the intensity lies inside (0, 1).
        for (size_t t = 0; t < sh.t; ++t) {
            const double f = z(gen);
            // Asset j = drift 0.0005*j + loading (0.5 + 0.1*j) times the shared factor +
            // independent noise.
            for (size_t j = 0; j < sh.n; ++j) m.values.push_back(0.0005 * j + f * (0.5 + 0.1 * j) + z(gen));
        }
        auto r = tw::estimate_covariance(m, names(sh.n), 252.0);
        ASSERT_TRUE(r.ok()) << r.error().message();
        const Reference ref = reference_estimate(m);
        EXPECT_EQ(r->shrinkage_intensity, ref.delta);
        ASSERT_EQ(r->cov.size(), ref.cov.size());
        for (size_t k = 0; k < ref.cov.size(); ++k) ASSERT_EQ(r->cov[k], ref.cov[k]) << k;
        EXPECT_GE(r->shrinkage_intensity, 0.0);
        EXPECT_LE(r->shrinkage_intensity, 1.0);
    }
}

// Each case fixes which check reports first. Finiteness (reporting row and column) comes first,
// then the name count, then observations ≥ 2, then assets ≥ 2, then periods_per_year. The ppy 0 in
// the one-observation and one-asset cases shows ppy is checked later. Next comes zero variance at
// the first failing index, and last positive definiteness.
TEST(EstimateCovariance, ChecksInOrder) {
    const auto ok2 = matrix({{0.01, 0.02}, {-0.01, 0.0}, {0.02, -0.01}});
    auto nan_at_2_1 = ok2;
    // Row-major with 2 columns: 2*2+1 is row 2, column 1.
    nan_at_2_1.values[2 * 2 + 1] = kNaN;
    auto inf_at_0_0 = ok2;
    inf_at_0_0.values[0] = -kInf;
    const struct {
        const char* name;
        RowMajorMatrix m;
        size_t n_names;
        double ppy;
        std::string message;
    } cases[] = {
        // The finiteness scan comes before the name count.
        {"nan before names", nan_at_2_1, 1, 252.0, "non-finite value at row 2, col 1"},
        {"-inf", inf_at_0_0, 2, 252.0, "non-finite value at row 0, col 0"},
        {"names", ok2, 3, 252.0, "shape mismatch: 3 asset_ids for 2 columns"},
        {"names before observations", matrix({{0.01, 0.02}}), 3, 252.0, "shape mismatch: 3 asset_ids for 2 columns"},
        {"one observation", matrix({{0.01, 0.02}}), 2, 0.0, "degenerate input: need at least 2 observations, got 1"},
        {"no observation", RowMajorMatrix{{}, 0, 2}, 2, 252.0, "degenerate input: need at least 2 observations, got 0"},
        {"one asset", matrix({{0.01}, {0.02}}), 1, 0.0, "degenerate input: need at least 2 assets, got 1"},
        {"ppy 0", ok2, 2, 0.0, "degenerate input: periods_per_year must be a positive finite number, got 0"},
        {"ppy -0", ok2, 2, -0.0, "degenerate input: periods_per_year must be a positive finite number, got -0"},
        {"ppy -1", ok2, 2, -1.0, "degenerate input: periods_per_year must be a positive finite number, got -1"},
        {"ppy NaN", ok2, 2, kNaN, "degenerate input: periods_per_year must be a positive finite number, got NaN"},
        {"ppy inf", ok2, 2, kInf, "degenerate input: periods_per_year must be a positive finite number, got inf"},
        {"ppy 0.5", ok2, 2, 0.5, "ok"},
        {"ppy subnormal", ok2, 2, 5e-324, "ok"},
        {"constant third column", matrix({{0.01, 0.02, 0.5}, {-0.01, 0.0, 0.5}, {0.02, -0.01, 0.5}}), 3, 252.0,
         "zero-variance asset at index 2"},
        {"variance below the squared mean's rounding", matrix({{0.01, 1.0}, {-0.01, 1.0 + 0x1p-52}, {0.02, 1.0}, {0.0, 1.0 + 0x1p-52}}),
         2, 252.0, "zero-variance asset at index 1"},
        {"first failing index", matrix({{0.3, 0.01, 0.3}, {0.3, 0.02, 0.3}}), 3, 252.0, "zero-variance asset at index 0"},
        {"identical columns", matrix({{0.5, 0.5}, {-0.5, -0.5}}), 2, 252.0,
         "covariance not positive definite: pivot 0.000 at index 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.m, names(c.n_names), c.ppy), c.message) << c.name;
}

// Ids are not validated: duplicates and empty names are kept, and periods_per_year is stored
// exactly as passed.
TEST(EstimateCovariance, KeepsTheCallersValues) {
    auto r = tw::estimate_covariance(matrix(kSix), {"x", "", "x"}, 252.5);  // duplicates and empty names pass
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->periods_per_year, 252.5);
    EXPECT_EQ(r->asset_ids, (std::vector<std::string>{"x", "", "x"}));
    EXPECT_EQ(r->cov.size(), 9u);
}

// The matrix is row-major and only its lower triangle is read; the upper entries, NaN included,
// are ignored. For example the (2,2) entry 6 = 1 + 4 + 1 from row 2 of L. The result's upper
// triangle is zero.
TEST(CholeskyFactor, FactorsAndReadsOnlyTheLowerTriangle) {
    // L = [[2, 0, 0], [1, 3, 0], [-1, 2, 1]]; A = L L^T; the upper triangle holds junk.
    const std::vector<double> a = {4, 99, kNaN, 2, 10, -7, -2, 5, 6};
    auto r = tw::cholesky_factor(a, 3);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (std::vector<double>{2, 0, 0, 1, 3, 0, -1, 2, 1}));
}

TEST(CholeskyFactor, MatchesRowOrderLoopsBitForBit) {
    // Row by row, each entry's products subtracted in k order.
    for (size_t n : {1, 2, 5, 11}) {
        std::mt19937_64 gen(n);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> b(n * n), a(n * n, 0.0);
        for (double& v : b) v = u(gen);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                for (size_t k = 0; k < n; ++k) a[i * n + j] += b[i * n + k] * b[j * n + k];
                if (i == j) a[i * n + j] += 0.1;
            }
        std::vector<double> l(n * n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j <= i; ++j) {
                double x = a[i * n + j];
                for (size_t k = 0; k < j; ++k) x -= l[i * n + k] * l[j * n + k];
                l[i * n + j] = i == j ? std::sqrt(x) : x / l[j * n + j];
            }
        }
        auto r = tw::cholesky_factor(a, n);
        ASSERT_TRUE(r.ok()) << n;
        EXPECT_EQ(*r, l) << n;
    }
}

// Pivots print with three decimals, so a tiny negative shows as -0.000, and NaN and inf print as
// words. The last case: l00=2, l10=1, l11=3, l20=-1, l21=(5+1)/3=2, and the last pivot is 4-1-4 =
// -1.
TEST(CholeskyFactor, PivotFailures) {
    const struct {
        std::vector<double> a;
        uint64_t n;
        std::string message;
    } cases[] = {
        {{1, 0, 2, 1}, 2, "covariance not positive definite: pivot -3.000 at index 1"},
        {{0, 0, 0, 1}, 2, "covariance not positive definite: pivot 0.000 at index 0"},
        {{-1e-9, 0, 0, 1}, 2, "covariance not positive definite: pivot -0.000 at index 0"},
        {{kNaN, 0, 0, 1}, 2, "covariance not positive definite: pivot NaN at index 0"},
        {{1, 0, 0, kInf}, 2, "covariance not positive definite: pivot inf at index 1"},
        // A failure in the last row after good ones.
        {{4, 0, 0, 2, 10, 0, -2, 5, 4}, 3, "covariance not positive definite: pivot -1.000 at index 2"},
    };
    for (const auto& c : cases) {
        auto r = tw::cholesky_factor(c.a, c.n);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_TRUE(std::holds_alternative<PortfolioError::NotPositiveDefinite>(r.error().kind));
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A positive subnormal pivot passes.
    EXPECT_TRUE(tw::cholesky_factor({5e-324}, 1).ok());
}

}  // namespace
