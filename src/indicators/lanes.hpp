// Small groups of doubles computed lane by lane (GCC vector extensions). Each lane does exactly
// the scalar arithmetic (no contraction, no reassociation), so a grouped loop gives the values a
// plain loop gives, with several independent divisions or square roots in flight at once.
#pragma once

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {

using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));

// Builds a function twice, for AVX2 and for the baseline instruction set, and picks one when the
// module loads. The lanes do the same IEEE arithmetic either way (no FMA: contraction is off), so
// the values never depend on the machine, only the speed does.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TW_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TW_WIDE_CLONES
#endif

inline Lanes2 load2(const double* p) {
    Lanes2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, Lanes2 v) { std::memcpy(p, &v, sizeof v); }

// (a[0], b[0]) and (a[1], b[1]).
inline Lanes2 low_pair(Lanes2 a, Lanes2 b) { return Lanes2{a[0], b[0]}; }
inline Lanes2 high_pair(Lanes2 a, Lanes2 b) { return Lanes2{a[1], b[1]}; }

// |v| lane by lane: the sign bit cleared, as fabs does.
inline Lanes2 abs2(Lanes2 v) {
    using Bits2 = unsigned long long __attribute__((vector_size(16)));
    return (Lanes2)((Bits2)v & (Bits2){~0ull >> 1, ~0ull >> 1});
}

// v where c > 0, else +0.0, lane by lane (a NaN c gives 0). Masks, not branches.
inline Lanes2 where_positive(Lanes2 c, Lanes2 v) {
#if defined(__SSE2__)
    return _mm_and_pd(_mm_cmpgt_pd(c, _mm_setzero_pd()), v);
#else
    return Lanes2{c[0] > 0 ? v[0] : 0.0, c[1] > 0 ? v[1] : 0.0};
#endif
}

// v where c > 0, else `other`, lane by lane (a NaN c gives `other`).
inline Lanes2 where_positive_else(Lanes2 c, Lanes2 v, double other) {
#if defined(__SSE2__)
    const __m128d keep = _mm_cmpgt_pd(c, _mm_setzero_pd());
    return _mm_or_pd(_mm_and_pd(keep, v), _mm_andnot_pd(keep, _mm_set1_pd(other)));
#else
    return Lanes2{c[0] > 0 ? v[0] : other, c[1] > 0 ? v[1] : other};
#endif
}

// a where a > b (a < b for the minimum), else b, lane by lane: a NaN a, or a tie, gives b.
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

// `zero` where c == 0 (either sign), else v, lane by lane (a NaN c gives v).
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

inline Lanes2 sqrt2(Lanes2 v) {
#if defined(__SSE2__)
    return _mm_sqrt_pd(v);
#else
    return Lanes2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

}  // namespace tw
