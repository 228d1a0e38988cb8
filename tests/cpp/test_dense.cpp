/*
 * Tests the dense linear-algebra kernel tables on every build the machine can run: the baseline,
 * plus AVX2+FMA when it is present. Matrices are column-major, and only the lower triangle is
 * meaningful; NaN is planted above the diagonal and in outputs and scratch so that any stray read
 * shows up. Each kernel is compared against a textbook loop within a scaled tolerance. This covers
 * Cholesky with a diagonal shift, forward and transposed solves, symmetric product, scaled column
 * maximum and a multi-column solve. Sizes straddle the 96-wide factorisation block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/dense.hpp"

namespace {

using tw::DenseKernels;
using Vec = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every build this machine can run.
std::vector<const DenseKernels*> builds() {
    // The baseline is always present; AVX2 is added only when avx2_dense_kernels returns non-null.
    std::vector<const DenseKernels*> out{&tw::baseline_dense_kernels()};
    if (const DenseKernels* avx2 = tw::avx2_dense_kernels()) out.push_back(avx2);
    return out;
}

// A symmetric positive definite n x n matrix (column-major) with NaN above the diagonal, which no
// kernel may read, and a diagonal shift.
struct SpdCase {
    size_t n;
    Vec a, shift;
};

// a = X X^T / k with k = n+3 columns of normal draws, which is positive definite with probability
// one. Only entries with i ≥ j are written, at i + j*n. Each shift is 0.01 + |z|, so it is always
// positive.
SpdCase spd(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    const size_t k = n + 3;
    Vec x(n * k);
    for (double& v : x) v = normal(gen);
    SpdCase c{n, Vec(n * n, kNaN), Vec(n)};
    for (size_t j = 0; j < n; ++j)
        for (size_t i = j; i < n; ++i) {
            double s = 0.0;
            for (size_t p = 0; p < k; ++p) s += x[i * k + p] * x[j * k + p];
            c.a[i + j * n] = s / static_cast<double>(k);
        }
    for (double& s : c.shift) s = 0.01 + std::fabs(normal(gen));
    return c;
}

// Reads (i,j) from whichever triangle holds it, mirroring the upper half onto the lower.
double lower(const Vec& a, size_t n, size_t i, size_t j) { return i >= j ? a[i + j * n] : a[j + i * n]; }

// Plain references: the textbook loops the kernels must agree with.
Vec reference_cholesky(const SpdCase& c) {
    // This is the left-looking column order, with the shift added to each diagonal before its
    // pivot.
    const size_t n = c.n;
    Vec l(n * n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        double d = c.a[j + j * n] + c.shift[j];
        for (size_t p = 0; p < j; ++p) d -= l[j + p * n] * l[j + p * n];
        l[j + j * n] = std::sqrt(d);
        for (size_t i = j + 1; i < n; ++i) {
            double v = c.a[i + j * n];
            for (size_t p = 0; p < j; ++p) v -= l[i + p * n] * l[j + p * n];
            l[i + j * n] = v / l[j + j * n];
        }
    }
    return l;
}

Vec reference_forward(const Vec& l, size_t n, Vec x) {
    for (size_t i = 0; i < n; ++i) {
        for (size_t p = 0; p < i; ++p) x[i] -= l[i + p * n] * x[p];
        x[i] /= l[i + i * n];
    }
    return x;
}

// Solves L^T x = b by reading L's column i as row i of the transpose, from the last row up.
Vec reference_backward(const Vec& l, size_t n, Vec x) {
    for (size_t i = n; i-- > 0;) {
        for (size_t p = i + 1; p < n; ++p) x[i] -= l[p + i * n] * x[p];
        x[i] /= l[i + i * n];
    }
    return x;
}

// The maximum absolute gap divided by max(1, max|want|). It acts as a relative error for large
// values and an absolute one below 1.
double max_scaled_gap(const Vec& got, const Vec& want) {
    double scale = 1.0, gap = 0.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) gap = std::max(gap, std::fabs(got[i] - want[i]));
    return gap / scale;
}

// Sizes around the factorisation's block (96) and tile edges, and the trivial ones.
const size_t kSizes[] = {1, 2, 3, 4, 5, 7, 9, 17, 95, 96, 97, 130, 203};

// dense_kernels() returns the same object on every call, and that object is the AVX2 build
// whenever one exists.
TEST(DenseKernels, TheProcessChoiceIsOneOfTheBuildsAndNeverChanges) {
    const DenseKernels& chosen = tw::dense_kernels();
    EXPECT_EQ(&chosen, &tw::dense_kernels());
    const DenseKernels* avx2 = tw::avx2_dense_kernels();
    EXPECT_EQ(&chosen, avx2 ? avx2 : &tw::baseline_dense_kernels());
    EXPECT_EQ(std::string(tw::baseline_dense_kernels().name), "baseline");
    if (avx2) {
        EXPECT_EQ(std::string(avx2->name), "avx2+fma");
    }
}

TEST(DenseKernels, CholeskyMatchesTheTextbookLoop) {
    for (const DenseKernels* k : builds())
        for (size_t n : kSizes) {
            const SpdCase c = spd(n, n);
            // Only the lower triangle of the result is compared; the NaN left above it is not
            // checked.
            Vec l(n * n, kNaN), scratch(k->cholesky_scratch(n), kNaN);  // neither is read before written
            ASSERT_TRUE(k->cholesky(c.a.data(), c.shift.data(), l.data(), n, scratch.data())) << k->name << " " << n;
            const Vec want = reference_cholesky(c);
            Vec got(n * n, 0.0);
            for (size_t j = 0; j < n; ++j)
                for (size_t i = j; i < n; ++i) got[i + j * n] = l[i + j * n];
            EXPECT_LT(max_scaled_gap(got, want), 1e-13) << k->name << " " << n;
        }
}

// One diagonal entry is spoilt and its shift zeroed so the bad value reaches the pivot unchanged.
// Positions include the first pivot, deep entries and the first entry past the 96 block.
TEST(DenseKernels, CholeskyRefusesAPivotThatIsNotPositiveAndFinite) {
    struct Row {
        const char* name;
        size_t n, at;  // the diagonal entry that is spoilt
        double value;
    };
    const Row rows[] = {
        {"zero pivot first", 3, 0, 0.0},  {"negative pivot late", 130, 120, -1e6},
        {"NaN pivot", 9, 4, kNaN},        {"infinite pivot", 100, 99, std::numeric_limits<double>::infinity()},
        {"NaN below a block", 97, 96, kNaN},
    };
    for (const DenseKernels* k : builds())
        for (const Row& r : rows) {
            SpdCase c = spd(r.n, 3);
            c.a[r.at + r.at * r.n] = r.value;
            c.shift[r.at] = 0.0;
            Vec l(r.n * r.n), scratch(k->cholesky_scratch(r.n));
            EXPECT_FALSE(k->cholesky(c.a.data(), c.shift.data(), l.data(), r.n, scratch.data())) << k->name << " " << r.name;
        }
}

TEST(DenseKernels, TriangularSolvesAndProductsMatchTheTextbookLoops) {
    for (const DenseKernels* k : builds())
        for (size_t n : kSizes) {
            const SpdCase c = spd(n, 100 + n);
            const Vec l = reference_cholesky(c);
            std::mt19937_64 gen(n);
            std::normal_distribution<double> normal;
            Vec x(n), d(n);
            for (double& v : x) v = normal(gen);
            for (double& v : d) v = std::fabs(normal(gen));

            Vec fwd = x, bwd = x;
            // Both solves work in place on their vector.
            k->solve_lower(l.data(), n, fwd.data());
            k->solve_lower_t(l.data(), n, bwd.data());
            EXPECT_LT(max_scaled_gap(fwd, reference_forward(l, n, x)), 1e-13) << k->name << " " << n;
            EXPECT_LT(max_scaled_gap(bwd, reference_backward(l, n, x)), 1e-13) << k->name << " " << n;

            Vec y(n), want(n, 0.0), colmax(n), want_colmax(n, 0.0);
            k->sym_mul(c.a.data(), n, x.data(), y.data());
            // colmax[j] = max over i of |A(i,j)|*d[i], reading A through its lower triangle.
            // want_colmax may start at 0 because every term is non-negative.
            k->sym_col_max(c.a.data(), n, d.data(), colmax.data());
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) {
                    want[i] += lower(c.a, n, i, j) * x[j];
                    want_colmax[j] = std::max(want_colmax[j], std::fabs(lower(c.a, n, i, j)) * d[i]);
                }
            EXPECT_LT(max_scaled_gap(y, want), 1e-13) << k->name << " " << n;
            EXPECT_EQ(colmax, want_colmax) << k->name << " " << n;  // a maximum is exact
        }
}

// b is n x cols row-major, with entry (i,c) at i*cols + c. Each column must solve as if done
// alone.
TEST(DenseKernels, MultiColumnSolveMatchesOneColumnAtATime) {
    for (const DenseKernels* k : builds())
        for (size_t n : {1, 6, 97, 130})
            for (size_t cols : {1, 2, 3, 4, 5, 8, 12, 13, 16}) {
                const Vec l = reference_cholesky(spd(n, 7 * n + cols));
                std::mt19937_64 gen(cols);
                std::normal_distribution<double> normal;
                Vec b(n * cols);
                for (double& v : b) v = normal(gen);
                Vec got = b;
                k->solve_lower_rows(l.data(), n, got.data(), cols);
                for (size_t c = 0; c < cols; ++c) {
                    Vec column(n), solved(n);
                    for (size_t i = 0; i < n; ++i) column[i] = b[i * cols + c];
                    const Vec want = reference_forward(l, n, column);
                    for (size_t i = 0; i < n; ++i) solved[i] = got[i * cols + c];
                    EXPECT_LT(max_scaled_gap(solved, want), 1e-13) << k->name << " " << n << " " << cols << " " << c;
                }
            }
}

// The builds differ only in rounding: on the same input they agree to a few units in the last place.
TEST(DenseKernels, BuildsAgreeToRounding) {
    // The full solve A x = 1 runs through L and then L^T. The looser 1e-12 bound allows for
    // rounding differences accumulating across the factor and both solves at n = 203.
    const DenseKernels* avx2 = tw::avx2_dense_kernels();
    if (!avx2) GTEST_SKIP() << "no AVX2+FMA here";
    const DenseKernels& base = tw::baseline_dense_kernels();
    const size_t n = 203;
    const SpdCase c = spd(n, 11);
    Vec l1(n * n), l2(n * n), s1(base.cholesky_scratch(n)), s2(avx2->cholesky_scratch(n));
    ASSERT_TRUE(base.cholesky(c.a.data(), c.shift.data(), l1.data(), n, s1.data()));
    ASSERT_TRUE(avx2->cholesky(c.a.data(), c.shift.data(), l2.data(), n, s2.data()));
    Vec x(n, 1.0), y = x;
    base.solve_lower(l1.data(), n, x.data());
    base.solve_lower_t(l1.data(), n, x.data());
    avx2->solve_lower(l2.data(), n, y.data());
    avx2->solve_lower_t(l2.data(), n, y.data());
    EXPECT_LT(max_scaled_gap(y, x), 1e-12);
}

}  // namespace
