// Two doubles in one native 16-byte vector (four in a 32-byte one for code built for AVX2), for
// loops whose elements are independent, and the helpers that let one formula serve a plain
// double, a pair and a quad alike. Element-wise adds, multiplies, divides and selects round
// exactly like their scalar forms, so results do not change.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Quads exist where GCC builds single functions for AVX2 (chosen at run time, see avx2_lanes()).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TW_QUAD_LANES 1
#include <immintrin.h>
#else
#define TW_QUAD_LANES 0
#endif

namespace tw {

typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairMask __attribute__((vector_size(16)));  // a comparison of pairs: -1 true, 0 false

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
inline Pair splat(double x) { return Pair{x, x}; }

namespace lanes {

// x where `keep` holds, else +0.0, without a branch.
inline double keep_if(bool keep, double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= uint64_t{0} - static_cast<uint64_t>(keep);
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
// The masks of pairs go through SSE2 bit operations where there are some: written as vector
// conditions, GCC 12 moves each lane through a general register and a conditional move.
inline Pair keep_if(PairMask keep, Pair x) {
#if defined(__SSE2__)
    return _mm_and_pd(_mm_castsi128_pd(__m128i(keep)), x);
#else
    return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(x) & keep);
#endif
}

// a where `pick` holds, else b, without a branch.
inline double select(bool pick, double a, double b) { return pick ? a : b; }
inline Pair select(PairMask pick, Pair a, Pair b) {
#if defined(__SSE2__)
    const __m128d m = _mm_castsi128_pd(__m128i(pick));
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
#else
    return reinterpret_cast<Pair>((reinterpret_cast<PairMask>(a) & pick) | (reinterpret_cast<PairMask>(b) & ~pick));
#endif
}

// |x| (the sign bit cleared, as fabs does).
inline double magnitude(double x) { return std::fabs(x); }
inline Pair magnitude(Pair x) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(x) & PairMask{INT64_MAX, INT64_MAX});
}

// The smaller of x and cap, x itself when it is NaN.
inline double at_most(double x, double cap) { return x > cap ? cap : x; }
inline Pair at_most(Pair x, double cap) { return select(x > splat(cap), splat(cap), x); }

// A constant in the lane type; lanes of the lane type from p, and to p.
template <class D>
D constant(double x) {
    if constexpr (sizeof(D) == sizeof(double)) {
        return x;
    } else {
        return splat(x);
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

// a and not b.
inline bool and_not(bool a, bool b) { return a & !b; }
inline PairMask and_not(PairMask a, PairMask b) {
#if defined(__SSE2__)
    return PairMask(_mm_andnot_si128(__m128i(b), __m128i(a)));
#else
    return a & ~b;
#endif
}

// a and b, a or b, lane by lane.
inline PairMask both(PairMask a, PairMask b) {
#if defined(__SSE2__)
    return PairMask(_mm_castpd_si128(_mm_and_pd(_mm_castsi128_pd(__m128i(a)), _mm_castsi128_pd(__m128i(b)))));
#else
    return a & b;
#endif
}
inline PairMask either_of(PairMask a, PairMask b) {
#if defined(__SSE2__)
    return PairMask(_mm_castpd_si128(_mm_or_pd(_mm_castsi128_pd(__m128i(a)), _mm_castsi128_pd(__m128i(b)))));
#else
    return a | b;
#endif
}

// The side of a fee: on_buy where `buy` holds, on_sell elsewhere.
inline bool either(bool buy, bool on_buy, bool on_sell) { return buy ? on_buy : on_sell; }
inline PairMask either(PairMask buy, bool on_buy, bool on_sell) {
    return (buy & -int64_t{on_buy}) | and_not(PairMask{-int64_t{on_sell}, -int64_t{on_sell}}, buy);
}

// Whether any lane, or every lane, is true.
inline bool any(bool m) { return m; }
inline bool any(PairMask m) { return (m[0] | m[1]) != 0; }
inline bool all(PairMask m) { return (m[0] & m[1]) != 0; }

}  // namespace lanes

#if TW_QUAD_LANES
// A function built for AVX2 whose every call is inlined into it (the lane helpers below, and the
// templates that use them, then compile for AVX2 there). Call it only when avx2_lanes() holds.
#define TW_AVX2_BUILD __attribute__((target("avx2"), flatten))

typedef double Quad __attribute__((vector_size(32)));
typedef int64_t QuadMask __attribute__((vector_size(32)));  // a comparison of quads: -1 true, 0 false

#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes {

template <>
inline Quad constant<Quad>(double x) {
    return Quad{x, x, x, x};
}
template <>
inline Quad load<Quad>(const double* p) {
    return _mm256_loadu_pd(p);
}
template <>
inline void store<Quad>(double* p, Quad v) {
    _mm256_storeu_pd(p, v);
}

inline __m256d bits(QuadMask m) { return _mm256_castsi256_pd(__m256i(m)); }
inline QuadMask mask(__m256d v) { return QuadMask(_mm256_castpd_si256(v)); }

inline Quad keep_if(QuadMask keep, Quad x) { return _mm256_and_pd(bits(keep), x); }
inline Quad select(QuadMask pick, Quad a, Quad b) { return _mm256_blendv_pd(b, a, bits(pick)); }
inline Quad magnitude(Quad x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
inline Quad at_most(Quad x, double cap) { return select(x > constant<Quad>(cap), constant<Quad>(cap), x); }
inline QuadMask and_not(QuadMask a, QuadMask b) { return mask(_mm256_andnot_pd(bits(b), bits(a))); }
inline QuadMask both(QuadMask a, QuadMask b) { return mask(_mm256_and_pd(bits(a), bits(b))); }
inline QuadMask either_of(QuadMask a, QuadMask b) { return mask(_mm256_or_pd(bits(a), bits(b))); }
inline QuadMask either(QuadMask buy, bool on_buy, bool on_sell) {
    const QuadMask b = {-int64_t{on_buy}, -int64_t{on_buy}, -int64_t{on_buy}, -int64_t{on_buy}};
    const QuadMask s = {-int64_t{on_sell}, -int64_t{on_sell}, -int64_t{on_sell}, -int64_t{on_sell}};
    return either_of(both(buy, b), and_not(s, buy));
}
inline bool any(QuadMask m) { return _mm256_movemask_pd(bits(m)) != 0; }
inline bool all(QuadMask m) { return _mm256_movemask_pd(bits(m)) == 0xF; }

}  // namespace lanes
#pragma GCC pop_options
#endif

// Whether code built for AVX2 (TW_AVX2_BUILD) may run: the processor has it, and tests have not
// turned it off to run the baseline builds on the same machine. Both give the same values.
bool avx2_lanes();
void allow_avx2_lanes(bool allowed);

}  // namespace tw
