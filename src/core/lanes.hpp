// Lanes of doubles: two in a 16-byte vector, four in a 32-byte one; the helpers that let one
// formula serve a plain double and every lane width alike; and the one switch that picks the
// builds made for wider instruction sets (AVX2, AVX2 with FMA).
//
// Element-wise adds, multiplies, divides, square roots and selects round exactly like their
// scalar forms (contraction is off), so a loop over lanes gives the values a plain loop gives,
// and a build for AVX2 the values of the baseline build.
//
// Adding a wide build: write the kernel once, in a file of its own (code only, named *-inl.hpp)
// that may use the lane type `Wide`, and include it through core/lane_builds.hpp, which compiles
// it for the baseline and again for AVX2, each build whole, at every optimisation level; call it
// through TW_WIDEST, once per call of the outer function, never per element. A whole file built
// for AVX2 with FMA (the optimiser's dense kernels, analytics/dense_avx2.cpp: `#pragma GCC target`
// under TW_AVX2_LANES) is called only where avx2_fma_lanes() holds; fused multiply-adds round
// differently, so say where its results may differ (README, CMakeLists.txt). Then add the function
// to tests/cpp/test_wide_builds.cpp, which runs it with the wide builds switched off and on; the
// C++ tests also run unoptimised (make test-cpp-debug), where only always-inline functions are
// inlined.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// GCC on x86-64 compiles code for AVX2 under a target pragma: each lane kernel whole
// (core/lane_builds.hpp) and the dense kernels (analytics/dense_avx2.cpp), so the AVX2 builds are
// the same code at every optimisation level, whatever the compiler inlines. Elsewhere only the
// baseline build exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TW_AVX2_LANES 1
#include <immintrin.h>
#else
#define TW_AVX2_LANES 0
#endif

namespace tw {

typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
// A comparison of lanes: -1 where true, 0 where false.
typedef int64_t Mask2 __attribute__((vector_size(16)));
typedef int64_t Mask4 __attribute__((vector_size(32)));

namespace lanes {

// A constant in the lane type (constexpr, so a member's default stays a constant, as braces
// would); lanes of the lane type from p, and to p (any alignment).
template <class D>
constexpr D constant(double x) {
    if constexpr (sizeof(D) == sizeof(double)) {
        return x;
    } else {
        return Lanes2{x, x};
    }
}
template <class D>
D load(const double* p) {
    D v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class D>
void store(double* p, D v) {
    std::memcpy(p, &v, sizeof v);
}

// x where `keep` holds, else +0.0, without a branch.
inline double keep_if(bool keep, double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= uint64_t{0} - static_cast<uint64_t>(keep);
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
// The masks of two lanes go through SSE2 bit operations where there are some: written as vector
// conditions, GCC 12 moves each lane through a general register and a conditional move.
inline Lanes2 keep_if(Mask2 keep, Lanes2 x) {
#if defined(__SSE2__)
    return _mm_and_pd(_mm_castsi128_pd(__m128i(keep)), x);
#else
    return reinterpret_cast<Lanes2>(reinterpret_cast<Mask2>(x) & keep);
#endif
}

// a where `pick` holds, else b, without a branch.
inline double select(bool pick, double a, double b) { return pick ? a : b; }
inline Lanes2 select(Mask2 pick, Lanes2 a, Lanes2 b) {
#if defined(__SSE2__)
    const __m128d m = _mm_castsi128_pd(__m128i(pick));
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
#else
    return reinterpret_cast<Lanes2>((reinterpret_cast<Mask2>(a) & pick) | (reinterpret_cast<Mask2>(b) & ~pick));
#endif
}

// |x| (the sign bit cleared, as fabs does).
inline double magnitude(double x) { return std::fabs(x); }
inline Lanes2 magnitude(Lanes2 x) {
    return reinterpret_cast<Lanes2>(reinterpret_cast<Mask2>(x) & Mask2{INT64_MAX, INT64_MAX});
}

// The smaller of x and cap, x itself when it is NaN.
inline double at_most(double x, double cap) { return x > cap ? cap : x; }
inline Lanes2 at_most(Lanes2 x, double cap) { return select(x > constant<Lanes2>(cap), constant<Lanes2>(cap), x); }

// a and not b.
inline bool and_not(bool a, bool b) { return a & !b; }
inline Mask2 and_not(Mask2 a, Mask2 b) {
#if defined(__SSE2__)
    return Mask2(_mm_andnot_si128(__m128i(b), __m128i(a)));
#else
    return a & ~b;
#endif
}

// a and b, a or b, lane by lane.
inline Mask2 both(Mask2 a, Mask2 b) {
#if defined(__SSE2__)
    return Mask2(_mm_castpd_si128(_mm_and_pd(_mm_castsi128_pd(__m128i(a)), _mm_castsi128_pd(__m128i(b)))));
#else
    return a & b;
#endif
}
inline Mask2 either_of(Mask2 a, Mask2 b) {
#if defined(__SSE2__)
    return Mask2(_mm_castpd_si128(_mm_or_pd(_mm_castsi128_pd(__m128i(a)), _mm_castsi128_pd(__m128i(b)))));
#else
    return a | b;
#endif
}

// Whether a charge applies to a fill on its side: on_buy where `buy` holds, on_sell elsewhere.
inline bool applies_on_side(bool buy, bool on_buy, bool on_sell) { return buy ? on_buy : on_sell; }
inline Mask2 applies_on_side(Mask2 buy, bool on_buy, bool on_sell) {
    return (buy & -int64_t{on_buy}) | and_not(Mask2{-int64_t{on_sell}, -int64_t{on_sell}}, buy);
}

// Whether any lane, or every lane, is true.
inline bool any(bool m) { return m; }
inline bool any(Mask2 m) { return (m[0] | m[1]) != 0; }
inline bool all(Mask2 m) { return (m[0] & m[1]) != 0; }

// (a[0], b[0]) and (a[1], b[1]).
inline Lanes2 firsts(Lanes2 a, Lanes2 b) { return Lanes2{a[0], b[0]}; }
inline Lanes2 seconds(Lanes2 a, Lanes2 b) { return Lanes2{a[1], b[1]}; }

// v where c > 0, else +0.0 (a NaN c gives 0).
inline Lanes2 where_positive(Lanes2 c, Lanes2 v) {
#if defined(__SSE2__)
    return _mm_and_pd(_mm_cmpgt_pd(c, _mm_setzero_pd()), v);
#else
    return Lanes2{c[0] > 0 ? v[0] : 0.0, c[1] > 0 ? v[1] : 0.0};
#endif
}

// v where c > 0, else `other` (a NaN c gives `other`).
inline Lanes2 where_positive_else(Lanes2 c, Lanes2 v, double other) {
#if defined(__SSE2__)
    const __m128d keep = _mm_cmpgt_pd(c, _mm_setzero_pd());
    return _mm_or_pd(_mm_and_pd(keep, v), _mm_andnot_pd(keep, _mm_set1_pd(other)));
#else
    return Lanes2{c[0] > 0 ? v[0] : other, c[1] > 0 ? v[1] : other};
#endif
}

// a where a > b (a < b for the minimum), else b: a NaN a, or a tie, gives b.
template <bool Max>
inline Lanes2 keep_better(Lanes2 a, Lanes2 b) {
#if defined(__SSE2__)
    if constexpr (Max) return _mm_max_pd(a, b);
    else return _mm_min_pd(a, b);
#else
    auto one = [](double x, double y) { return (Max ? x > y : x < y) ? x : y; };
    return Lanes2{one(a[0], b[0]), one(a[1], b[1])};
#endif
}

// `zero` where c == 0 (either sign), else v (a NaN c gives v).
inline Lanes2 where_zero_else(Lanes2 c, double zero, Lanes2 v) {
#if defined(__SSE2__)
    const __m128d is_zero = _mm_cmpeq_pd(c, _mm_setzero_pd());
    return _mm_or_pd(_mm_and_pd(is_zero, _mm_set1_pd(zero)), _mm_andnot_pd(is_zero, v));
#else
    return Lanes2{c[0] == 0 ? zero : v[0], c[1] == 0 ? zero : v[1]};
#endif
}

// v with its NaN lanes replaced by r.
inline Lanes2 nan_to(Lanes2 v, double r) {
#if defined(__SSE2__)
    const __m128d number = _mm_cmpord_pd(v, v);
    return _mm_or_pd(_mm_and_pd(number, v), _mm_andnot_pd(number, _mm_set1_pd(r)));
#else
    return Lanes2{v[0] == v[0] ? v[0] : r, v[1] == v[1] ? v[1] : r};
#endif
}

inline Lanes2 sqrt(Lanes2 v) {
#if defined(__SSE2__)
    return _mm_sqrt_pd(v);
#else
    return Lanes2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

}  // namespace lanes

#if TW_AVX2_LANES
// The four-lane helpers, built for AVX2 and always inlined: only code built for AVX2 (a lane
// kernel's AVX2 build) may call them, and GCC refuses to build a call from code built for the
// baseline (the inlining fails on the instruction sets), at every optimisation level.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes {

template <>
[[gnu::always_inline]] constexpr Lanes4 constant<Lanes4>(double x) {
    return Lanes4{x, x, x, x};
}
template <>
[[gnu::always_inline]] inline Lanes4 load<Lanes4>(const double* p) {
    return _mm256_loadu_pd(p);
}
template <>
[[gnu::always_inline]] inline void store<Lanes4>(double* p, Lanes4 v) {
    _mm256_storeu_pd(p, v);
}

[[gnu::always_inline]] inline __m256d bits(Mask4 m) { return _mm256_castsi256_pd(__m256i(m)); }
[[gnu::always_inline]] inline Mask4 mask(__m256d v) { return Mask4(_mm256_castpd_si256(v)); }

[[gnu::always_inline]] inline Lanes4 keep_if(Mask4 keep, Lanes4 x) { return _mm256_and_pd(bits(keep), x); }
[[gnu::always_inline]] inline Lanes4 select(Mask4 pick, Lanes4 a, Lanes4 b) {
    return _mm256_blendv_pd(b, a, bits(pick));
}
[[gnu::always_inline]] inline Lanes4 magnitude(Lanes4 x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
[[gnu::always_inline]] inline Lanes4 at_most(Lanes4 x, double cap) {
    return select(x > constant<Lanes4>(cap), constant<Lanes4>(cap), x);
}
[[gnu::always_inline]] inline Mask4 and_not(Mask4 a, Mask4 b) { return mask(_mm256_andnot_pd(bits(b), bits(a))); }
[[gnu::always_inline]] inline Mask4 both(Mask4 a, Mask4 b) { return mask(_mm256_and_pd(bits(a), bits(b))); }
[[gnu::always_inline]] inline Mask4 either_of(Mask4 a, Mask4 b) { return mask(_mm256_or_pd(bits(a), bits(b))); }
[[gnu::always_inline]] inline Mask4 applies_on_side(Mask4 buy, bool on_buy, bool on_sell) {
    const Mask4 b = {-int64_t{on_buy}, -int64_t{on_buy}, -int64_t{on_buy}, -int64_t{on_buy}};
    const Mask4 s = {-int64_t{on_sell}, -int64_t{on_sell}, -int64_t{on_sell}, -int64_t{on_sell}};
    return either_of(both(buy, b), and_not(s, buy));
}
[[gnu::always_inline]] inline bool any(Mask4 m) { return _mm256_movemask_pd(bits(m)) != 0; }
[[gnu::always_inline]] inline bool all(Mask4 m) { return _mm256_movemask_pd(bits(m)) == 0xF; }

}  // namespace lanes
#pragma GCC pop_options
#endif

// Whether builds for AVX2 (for AVX2 with FMA) may run: the processor and the operating system
// support the instructions, and tests have not switched the wide builds off.
bool avx2_lanes();
bool avx2_fma_lanes();
// Off runs the baseline builds on this machine too, so tests can compare them with the wide
// ones; on again gives the wide builds back where the processor has them.
void allow_avx2_lanes(bool allowed);

// call, an unqualified call of a function of a lane kernel (core/lane_builds.hpp), in the widest
// build that may run here: the AVX2 build where avx2_lanes() holds, else the baseline build. Both
// give the same values.
#if TW_AVX2_LANES
#define TW_WIDEST(call) (::tw::avx2_lanes() ? ::tw::lanes_avx2::call : ::tw::lanes_base::call)
#else
#define TW_WIDEST(call) (::tw::lanes_base::call)
#endif

}  // namespace tw
