// The optimiser's dense kernels (Cholesky factor, triangular solves, symmetric product), built for
// more than one instruction set.
//
// One source (dense-inl.hpp) is compiled for baseline x86-64 (dense_base.cpp) and, where
// core/lanes.hpp builds for AVX2, again for AVX2 with FMA (dense_avx2.cpp); `dense_kernels()` takes
// the AVX2 build where avx2_fma_lanes() holds. Both compute the same things with the same operation order, but the AVX2 build
// fuses each multiply-add into one rounding, so their results differ in the last bits: the
// optimiser's answers agree across machines to within its solve tolerance, not bit for bit. On one
// machine the choice never changes (only tests switch the wide builds off), so results are the
// same run to run and on every thread.
//
// Matrices are n x n, column-major with leading dimension n; "lower" is the triangle on and below
// the diagonal. Nothing here allocates or keeps state: every function is safe to run on several
// threads at once with its own data.
#pragma once

#include <cstddef>

namespace tw {

struct DenseKernels {
    const char* name;  // "baseline" or "avx2+fma"
    // l's lower triangle <- L with L L' = A + diag(shift), reading only A's lower triangle; l's
    // upper triangle and `scratch` (cholesky_scratch(n) doubles) are overwritten. False when a
    // pivot is not a positive finite number.
    bool (*cholesky)(const double* a, const double* shift, double* l, size_t n, double* scratch);
    size_t (*cholesky_scratch)(size_t n);
    // x <- L^-1 x, with L the lower triangle of l.
    void (*solve_lower)(const double* l, size_t n, double* x);
    // x <- L'^-1 x.
    void (*solve_lower_t)(const double* l, size_t n, double* x);
    // b <- L^-1 b for the k columns of b (n x k, row-major, leading dimension k).
    void (*solve_lower_rows)(const double* l, size_t n, double* b, size_t k);
    // y <- A x for the symmetric A whose lower triangle a holds.
    void (*sym_mul)(const double* a, size_t n, const double* x, double* y);
    // out[j] <- max over i of |A[i][j]| d[i], for the same symmetric A (exact: a maximum does not
    // round).
    void (*sym_col_max)(const double* a, size_t n, const double* d, double* out);
};

// The build to use: AVX2+FMA when compiled in and avx2_fma_lanes() holds, else the baseline. Ask
// once per solve, not per kernel call.
const DenseKernels& dense_kernels();

// Each build by name, for tests that compare them; null when the build is not available here
// (not compiled in, the processor lacks the instructions, or the wide builds are switched off).
const DenseKernels& baseline_dense_kernels();
const DenseKernels* avx2_dense_kernels();

}  // namespace tw
