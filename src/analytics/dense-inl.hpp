// The one source of the dense kernels, compiled once per instruction set by dense_base.cpp and
// dense_avx2.cpp into a namespace of its own (see dense.hpp).
//
// The including file includes <cstddef>, analytics/dense.hpp and, to fuse multiply-adds,
// <immintrin.h>, all before any `#pragma GCC target`: this file is re-included and includes
// nothing, so no header is first included inside an AVX2 region (see core/lane_builds.hpp). Then it
// defines TW_DENSE_NS (the namespace), TW_DENSE_NAME (the build's name), TW_DENSE_WIDTH (doubles per
// vector register), TW_DENSE_NR (columns of the update tile) and TW_DENSE_FMA (1 to fuse
// multiply-adds). Everything here has internal linkage apart from the one `kernels` table, and no
// library template is instantiated, so two builds of this file in one binary cannot share (and
// swap) a function compiled for the other's instruction set.
//
// Every loop runs in a fixed order that depends only on n, never on the data or the thread.

namespace tw::TW_DENSE_NS {
namespace {

constexpr size_t W = TW_DENSE_WIDTH;
typedef double vd __attribute__((vector_size(W * sizeof(double))));
// The same vector at any double-aligned address.
typedef double vdu __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));

// Factorisation blocking: columns per block step, and the update tile (MR rows x NR columns,
// MR = MV vectors) whose accumulators stay in registers.
constexpr size_t kBlock = 96;
// The diagonal blocks are factored by blocks of kInner columns, and those column by column.
constexpr size_t kInner = 16;
constexpr size_t MV = 2;
constexpr size_t MR = MV * W;
constexpr size_t NR = TW_DENSE_NR;
// Columns handled together by the triangular solves and the symmetric product.
constexpr size_t kGroup = 4;

// Small fixed-count loops over registers, fully unrolled so their values stay in registers.
#define TW_UNROLL _Pragma("GCC unroll 16")

inline vd load(const double* p) { return *reinterpret_cast<const vdu*>(p); }
inline void store(double* p, vd v) { *reinterpret_cast<vdu*>(p) = v; }
inline vd splat(double x) {
#if TW_DENSE_WIDTH == 4
    return vd{x, x, x, x};
#else
    return vd{x, x};
#endif
}

// c + a b, one rounding where the build fuses multiply-adds; T is a vector or a double.
template <class T>
inline T add_mul(T c, T a, T b) {
#if TW_DENSE_FMA
    if constexpr (sizeof(T) == sizeof(double))
        return __builtin_fma(a, b, c);
    else
        return _mm256_fmadd_pd(a, b, c);
#else
    return c + a * b;
#endif
}
// c - a b (the negation is exact, so this is the fused or plain form of the subtraction).
template <class T>
inline T sub_mul(T c, T a, T b) {
    return add_mul(c, -a, b);
}

// Lanes summed in lane order.
inline double lane_sum(vd v) {
    double s = v[0];
    for (size_t k = 1; k < W; ++k) s += v[k];
    return s;
}

inline size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------------------------
// Cholesky factor, right-looking by blocks of kBlock columns: factor the diagonal block, solve
// the panel below it, subtract the panel's outer product from the trailing lower triangle.

// c[from, to) -= col[from, to) * f, vectorised over the rows.
inline void column_update(double* c, const double* const* cols, const double* f, size_t count, size_t from,
                          size_t to) {
    size_t i = from;
    if (count == kGroup) {
        vd fs[kGroup];
        TW_UNROLL
        for (size_t q = 0; q < kGroup; ++q) fs[q] = splat(f[q]);
        for (; i + W <= to; i += W) {
            vd t = load(c + i);
            TW_UNROLL
            for (size_t q = 0; q < kGroup; ++q) t = sub_mul(t, load(cols[q] + i), fs[q]);
            store(c + i, t);
        }
    }
    for (; i < to; ++i) {
        double t = c[i];
        for (size_t q = 0; q < count; ++q) t = sub_mul(t, cols[q][i], f[q]);
        c[i] = t;
    }
}

// The kb x kb diagonal block at d (leading dimension ld), column by column (left-looking).
bool factor_diagonal(double* d, size_t ld, size_t kb) {
    for (size_t j = 0; j < kb; ++j) {
        double* cj = d + j * ld;
        for (size_t p = 0; p < j; p += kGroup) {
            const size_t count = min_size(kGroup, j - p);
            const double* cols[kGroup];
            double f[kGroup];
            for (size_t q = 0; q < count; ++q) {
                cols[q] = d + (p + q) * ld;
                f[q] = d[j + (p + q) * ld];
            }
            column_update(cj, cols, f, count, j, kb);
        }
        const double pivot = cj[j];
        if (!(pivot > 0.0 && pivot <= __DBL_MAX__)) return false;
        const double r = __builtin_sqrt(pivot);
        cj[j] = r;
        size_t i = j + 1;
        const vd rv = splat(r);
        for (; i + W <= kb; i += W) store(cj + i, load(cj + i) / rv);
        for (; i < kb; ++i) cj[i] /= r;
    }
    return true;
}

// The m x kb panel at a (leading dimension ld) into tiles of H rows, each stored column after
// column ([tile][column][H]); rows past m are zero. Row tiles (H = MR) feed one side of the
// update, column tiles (H = NR) the other.
template <size_t H>
void pack_tiles(const double* a, size_t ld, size_t m, size_t kb, double* out) {
    for (size_t i0 = 0; i0 < m; i0 += H) {
        const size_t rows = min_size(H, m - i0);
        for (size_t p = 0; p < kb; ++p) {
            const double* src = a + i0 + p * ld;
            double* dst = out + p * H;
            if (rows == H) {
                TW_UNROLL
                for (size_t v = 0; v + W <= H; v += W) store(dst + v, load(src + v));
                TW_UNROLL
                for (size_t r = H / W * W; r < H; ++r) dst[r] = src[r];
            } else {
                for (size_t r = 0; r < H; ++r) dst[r] = r < rows ? src[r] : 0.0;
            }
        }
        out += kb * H;
    }
}

// Columns c0 .. c0+CN-1 of one packed row tile, solved against the diagonal block's L
// (X L' = A, column after column; columns before c0 are solved already), written back to the
// tile and to the factor's own rows (`out`, leading dimension ld, `rows` of them).
template <size_t CN>
void solve_tile_columns(double* tile, size_t c0, const double* l, size_t ld, double* out, size_t rows) {
    vd acc[CN][MV];
    TW_UNROLL
    for (size_t q = 0; q < CN; ++q)
        TW_UNROLL
        for (size_t v = 0; v < MV; ++v) acc[q][v] = load(tile + (c0 + q) * MR + v * W);
    for (size_t p = 0; p < c0; ++p) {
        vd x[MV];
        TW_UNROLL
        for (size_t v = 0; v < MV; ++v) x[v] = load(tile + p * MR + v * W);
        const double* lp = l + c0 + p * ld;
        TW_UNROLL
        for (size_t q = 0; q < CN; ++q) {
            const vd f = splat(lp[q]);
            TW_UNROLL
            for (size_t v = 0; v < MV; ++v) acc[q][v] = sub_mul(acc[q][v], x[v], f);
        }
    }
    TW_UNROLL
    for (size_t q = 0; q < CN; ++q) {
        TW_UNROLL
        for (size_t p = 0; p < q; ++p) {
            const vd f = splat(l[c0 + q + (c0 + p) * ld]);
            TW_UNROLL
            for (size_t v = 0; v < MV; ++v) acc[q][v] = sub_mul(acc[q][v], acc[p][v], f);
        }
        const vd diag = splat(l[c0 + q + (c0 + q) * ld]);
        double* col = out + (c0 + q) * ld;
        TW_UNROLL
        for (size_t v = 0; v < MV; ++v) {
            acc[q][v] = acc[q][v] / diag;
            store(tile + (c0 + q) * MR + v * W, acc[q][v]);
            if (rows == MR) store(col + v * W, acc[q][v]);
        }
        if (rows < MR)
            for (size_t r = 0; r < rows; ++r) col[r] = tile[(c0 + q) * MR + r];
    }
}

void solve_tile(double* tile, size_t kb, const double* l, size_t ld, double* out, size_t rows) {
    size_t c0 = 0;
    for (; c0 + 4 <= kb; c0 += 4) solve_tile_columns<4>(tile, c0, l, ld, out, rows);
    switch (kb - c0) {
        case 3: solve_tile_columns<3>(tile, c0, l, ld, out, rows); break;
        case 2: solve_tile_columns<2>(tile, c0, l, ld, out, rows); break;
        case 1: solve_tile_columns<1>(tile, c0, l, ld, out, rows); break;
        default: break;
    }
}

// acc = A B' over kb columns for one MR x NR tile.
inline void tile_product(size_t kb, const double* a, const double* b, vd (&acc)[NR][MV]) {
    TW_UNROLL
    for (size_t j = 0; j < NR; ++j)
        TW_UNROLL
        for (size_t v = 0; v < MV; ++v) acc[j][v] = vd{};
    for (size_t p = 0; p < kb; ++p) {
        vd av[MV];
        TW_UNROLL
        for (size_t v = 0; v < MV; ++v) av[v] = load(a + p * MR + v * W);
        TW_UNROLL
        for (size_t j = 0; j < NR; ++j) {
            const vd bj = splat(b[p * NR + j]);
            TW_UNROLL
            for (size_t v = 0; v < MV; ++v) acc[j][v] = add_mul(acc[j][v], av[v], bj);
        }
    }
}

// The trailing m x m lower triangle: out = in - the panel's outer product, tile by tile (in and
// out may be the same; leading dimension ld). Only entries on or below the diagonal are touched.
void update_trailing(const double* arows, const double* bcols, size_t m, size_t kb, const double* in, double* out,
                     size_t ld) {
    for (size_t j0 = 0; j0 < m; j0 += NR) {
        const size_t cols = min_size(NR, m - j0);
        const double* b = bcols + (j0 / NR) * kb * NR;
        for (size_t i0 = (j0 / MR) * MR; i0 < m; i0 += MR) {
            const size_t rows = min_size(MR, m - i0);
            vd acc[NR][MV];
            tile_product(kb, arows + (i0 / MR) * kb * MR, b, acc);
            const size_t at = i0 + j0 * ld;
            if (rows == MR && cols == NR && i0 + 1 >= j0 + NR) {
                TW_UNROLL
                for (size_t j = 0; j < NR; ++j)
                    TW_UNROLL
                    for (size_t v = 0; v < MV; ++v) {
                        const size_t e = at + j * ld + v * W;
                        store(out + e, load(in + e) - acc[j][v]);
                    }
            } else {
                double part[NR][MR];
                TW_UNROLL
                for (size_t j = 0; j < NR; ++j)
                    TW_UNROLL
                    for (size_t v = 0; v < MV; ++v) store(&part[j][v * W], acc[j][v]);
                for (size_t j = 0; j < cols; ++j)
                    for (size_t r = j0 + j > i0 ? j0 + j - i0 : 0; r < rows; ++r)
                        out[at + r + j * ld] = in[at + r + j * ld] - part[j][r];
            }
        }
    }
}

size_t cholesky_scratch(size_t n) { return (n + MR) * kBlock + (n + NR) * kBlock; }

// Where the matrix to factor comes from when it is not in l yet: the first trailing update reads
// `a` and adds `shift` to the diagonal it writes.
struct Source {
    const double* a = nullptr;
    const double* shift = nullptr;
};

// The n x n lower triangle at l (leading dimension ld) in place, by blocks of `block` columns;
// a diagonal block wider than kInner is factored the same way with blocks of kInner.
bool factor_blocks(double* l, size_t ld, size_t n, size_t block, Source source, double* scratch) {
    double* arows = scratch;
    double* bcols = scratch + (n + MR) * block;
    for (size_t k0 = 0; k0 < n; k0 += block) {
        const size_t kb = min_size(block, n - k0);
        double* d = l + k0 + k0 * ld;
        if (!(kb > kInner ? factor_blocks(d, ld, kb, kInner, Source{}, scratch) : factor_diagonal(d, ld, kb)))
            return false;
        const size_t r0 = k0 + kb, m = n - r0;
        if (m == 0) break;
        double* panel = l + r0 + k0 * ld;
        pack_tiles<MR>(panel, ld, m, kb, arows);
        for (size_t i0 = 0; i0 < m; i0 += MR)
            solve_tile(arows + (i0 / MR) * kb * MR, kb, d, ld, panel + i0, min_size(MR, m - i0));
        pack_tiles<NR>(panel, ld, m, kb, bcols);
        const size_t trail = r0 + r0 * ld;
        const bool from_source = k0 == 0 && source.a;
        update_trailing(arows, bcols, m, kb, (from_source ? source.a : l) + trail, l + trail, ld);
        if (from_source)
            for (size_t j = r0; j < n; ++j) l[j + j * ld] += source.shift[j];
    }
    return true;
}

bool cholesky(const double* a, const double* shift, double* l, size_t n, double* scratch) {
    // The first block's columns are copied; the rest of A reaches l through the first update.
    const size_t first = min_size(kBlock, n);
    for (size_t j = 0; j < first; ++j) {
        __builtin_memcpy(l + j + j * n, a + j + j * n, (n - j) * sizeof(double));
        l[j + j * n] += shift[j];
    }
    return factor_blocks(l, n, n, kBlock, Source{a, shift}, scratch);
}

// ---------------------------------------------------------------------------------------------
// Triangular solves and the symmetric product, kGroup columns of L at a time.

// One forward step of L x = b over columns j .. j+count-1: their triangle, then the rows below.
inline void forward_step(const double* l, size_t n, size_t j, size_t count, double* x) {
    const double* cols[kGroup];
    double f[kGroup];
    for (size_t q = 0; q < count; ++q) {
        cols[q] = l + (j + q) * n;
        double t = x[j + q];
        for (size_t p = 0; p < q; ++p) t = sub_mul(t, cols[p][j + q], f[p]);
        f[q] = t / cols[q][j + q];
        x[j + q] = f[q];
    }
    column_update(x, cols, f, count, j + count, n);
}

void solve_lower(const double* l, size_t n, double* x) {
    for (size_t j = 0; j < n; j += kGroup) forward_step(l, n, j, min_size(kGroup, n - j), x);
}

// L^-1 b for NV vectors of columns of a row-major b (leading dimension ld): the rows of one
// group of L's columns are solved across the columns at once, then subtracted from the rows below.
template <size_t NV>
void solve_lower_rows_chunk(const double* l, size_t n, double* b, size_t ld) {
    for (size_t j = 0; j < n; j += kGroup) {
        const size_t count = min_size(kGroup, n - j);
        vd rows[kGroup][NV];
        for (size_t q = 0; q < count; ++q) {
            double* bq = b + (j + q) * ld;
            TW_UNROLL
            for (size_t v = 0; v < NV; ++v) rows[q][v] = load(bq + v * W);
            for (size_t p = 0; p < q; ++p) {
                const vd f = splat(l[j + q + (j + p) * n]);
                TW_UNROLL
                for (size_t v = 0; v < NV; ++v) rows[q][v] = sub_mul(rows[q][v], rows[p][v], f);
            }
            const vd diag = splat(l[j + q + (j + q) * n]);
            TW_UNROLL
            for (size_t v = 0; v < NV; ++v) {
                rows[q][v] = rows[q][v] / diag;
                store(bq + v * W, rows[q][v]);
            }
        }
        const double* c0 = l + j * n;
        if (count == kGroup) {
            for (size_t i = j + kGroup; i < n; ++i) {
                vd fs[kGroup];
                TW_UNROLL
                for (size_t q = 0; q < kGroup; ++q) fs[q] = splat(c0[i + q * n]);
                double* bi = b + i * ld;
                TW_UNROLL
                for (size_t v = 0; v < NV; ++v) {
                    vd t = load(bi + v * W);
                    TW_UNROLL
                    for (size_t q = 0; q < kGroup; ++q) t = sub_mul(t, rows[q][v], fs[q]);
                    store(bi + v * W, t);
                }
            }
        } else {
            for (size_t i = j + count; i < n; ++i) {
                double* bi = b + i * ld;
                TW_UNROLL
                for (size_t v = 0; v < NV; ++v) {
                    vd t = load(bi + v * W);
                    for (size_t q = 0; q < count; ++q) t = sub_mul(t, rows[q][v], splat(c0[i + q * n]));
                    store(bi + v * W, t);
                }
            }
        }
    }
}

void solve_lower_rows(const double* l, size_t n, double* b, size_t k) {
    size_t c = 0;
    for (; c + 3 * W <= k; c += 3 * W) solve_lower_rows_chunk<3>(l, n, b + c, k);
    if (c + 2 * W <= k) {
        solve_lower_rows_chunk<2>(l, n, b + c, k);
        c += 2 * W;
    } else if (c + W <= k) {
        solve_lower_rows_chunk<1>(l, n, b + c, k);
        c += W;
    }
    // The last columns one by one, in the order of the single-column solve.
    double x[kGroup];
    for (; c < k; ++c)
        for (size_t j = 0; j < n; j += kGroup) {
            const size_t count = min_size(kGroup, n - j);
            for (size_t q = 0; q < count; ++q) {
                double t = b[(j + q) * k + c];
                for (size_t p = 0; p < q; ++p) t = sub_mul(t, l[j + q + (j + p) * n], x[p]);
                x[q] = t / l[j + q + (j + q) * n];
                b[(j + q) * k + c] = x[q];
            }
            for (size_t i = j + count; i < n; ++i) {
                double t = b[i * k + c];
                for (size_t q = 0; q < count; ++q) t = sub_mul(t, l[i + (j + q) * n], x[q]);
                b[i * k + c] = t;
            }
        }
}

// x[j .. j+count-1] of L' x = b, given x below them: each column's dot with the solved tail,
// then their triangle from the bottom up.
inline void backward_step(const double* l, size_t n, size_t j, size_t count, double* x) {
    const size_t from = j + count;
    double dots[kGroup];
    size_t i = from;
    if (count == kGroup) {
        const double* col = l + j * n;
        vd sums[kGroup] = {};
        for (; i + W <= n; i += W) {
            const vd xv = load(x + i);
            TW_UNROLL
            for (size_t q = 0; q < kGroup; ++q) sums[q] = add_mul(sums[q], load(col + q * n + i), xv);
        }
        TW_UNROLL
        for (size_t q = 0; q < kGroup; ++q) dots[q] = lane_sum(sums[q]);
    } else {
        for (size_t q = 0; q < count; ++q) dots[q] = 0.0;
    }
    for (; i < n; ++i)
        for (size_t q = 0; q < count; ++q) dots[q] = add_mul(dots[q], l[i + (j + q) * n], x[i]);
    for (size_t q = count; q-- > 0;) {
        const double* cq = l + (j + q) * n;
        double t = x[j + q] - dots[q];
        for (size_t p = q + 1; p < count; ++p) t = sub_mul(t, cq[j + p], x[j + p]);
        x[j + q] = t / cq[j + q];
    }
}

void solve_lower_t(const double* l, size_t n, double* x) {
    // The groups of the forward solve, last group first.
    if (n == 0) return;
    size_t j = ((n - 1) / kGroup) * kGroup;
    for (;;) {
        backward_step(l, n, j, min_size(kGroup, n - j), x);
        if (j == 0) break;
        j -= kGroup;
    }
}

void sym_mul(const double* a, size_t n, const double* x, double* y) {
    for (size_t i = 0; i < n; ++i) y[i] = 0.0;
    for (size_t j = 0; j < n; j += kGroup) {
        const size_t count = min_size(kGroup, n - j);
        // The group's own lower triangle, as both halves of the symmetric block.
        for (size_t q = 0; q < count; ++q) {
            const double* cq = a + (j + q) * n;
            double t = y[j + q];
            for (size_t p = 0; p < count; ++p) {
                const double v = p <= q ? a[j + q + (j + p) * n] : cq[j + p];
                t = add_mul(t, v, x[j + p]);
            }
            y[j + q] = t;
        }
        // Below the group: y[i] += A[i][group] x[group] and y[group] += A[group][i] x[i].
        const size_t from = j + count;
        double dots[kGroup] = {};
        size_t i = from;
        if (count == kGroup) {
            const double* col = a + j * n;
            vd xs[kGroup], sums[kGroup] = {};
            TW_UNROLL
            for (size_t q = 0; q < kGroup; ++q) xs[q] = splat(x[j + q]);
            for (; i + W <= n; i += W) {
                const vd xv = load(x + i);
                vd t = load(y + i);
                TW_UNROLL
                for (size_t q = 0; q < kGroup; ++q) {
                    const vd aq = load(col + q * n + i);
                    t = add_mul(t, aq, xs[q]);
                    sums[q] = add_mul(sums[q], aq, xv);
                }
                store(y + i, t);
            }
            TW_UNROLL
            for (size_t q = 0; q < kGroup; ++q) dots[q] = lane_sum(sums[q]);
        }
        for (; i < n; ++i) {
            double t = y[i];
            for (size_t q = 0; q < count; ++q) {
                const double v = a[i + (j + q) * n];
                t = add_mul(t, v, x[j + q]);
                dots[q] = add_mul(dots[q], v, x[i]);
            }
            y[i] = t;
        }
        for (size_t q = 0; q < count; ++q) y[j + q] += dots[q];
    }
}

// Larger of two; the inputs are never NaN here.
inline vd larger(vd a, vd b) { return a < b ? b : a; }
inline double larger(double a, double b) { return a < b ? b : a; }

void sym_col_max(const double* a, size_t n, const double* d, double* out) {
    typedef long long vi __attribute__((vector_size(W * sizeof(double))));
    const vi magnitude = vi{} + 0x7fffffffffffffffLL;
    for (size_t j = 0; j < n; ++j) out[j] = 0.0;
    for (size_t j = 0; j < n; ++j) {
        // Column j below the diagonal holds row j to the right of it: each entry counts for both.
        const double* cj = a + j * n;
        const double dj = d[j];
        const vd djv = splat(dj);
        double col = larger(out[j], __builtin_fabs(cj[j]) * dj);
        vd colv{};
        size_t i = j + 1;
        for (; i + W <= n; i += W) {
            const vd v = (vd)((vi)load(cj + i) & magnitude);
            colv = larger(colv, v * load(d + i));
            store(out + i, larger(load(out + i), v * djv));
        }
        for (size_t k = 0; k < W; ++k) col = larger(col, colv[k]);
        for (; i < n; ++i) {
            const double v = __builtin_fabs(cj[i]);
            col = larger(col, v * d[i]);
            out[i] = larger(out[i], v * dj);
        }
        out[j] = col;
    }
}

}  // namespace

extern const DenseKernels kernels;
const DenseKernels kernels{TW_DENSE_NAME,  cholesky, cholesky_scratch, solve_lower, solve_lower_t,
                           solve_lower_rows, sym_mul, sym_col_max};

}  // namespace tw::TW_DENSE_NS

#undef TW_UNROLL
