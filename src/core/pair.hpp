// Two doubles in one native 16-byte vector, for loops whose elements are independent, and the
// helpers that let one formula serve a plain double and a pair alike. Element-wise adds,
// multiplies, divides and selects round exactly like their scalar forms, so results do not change.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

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
inline Pair keep_if(PairMask keep, Pair x) { return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(x) & keep); }

// |x| (the sign bit cleared, as fabs does).
inline double magnitude(double x) { return std::fabs(x); }
inline Pair magnitude(Pair x) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(x) & PairMask{INT64_MAX, INT64_MAX});
}

// The smaller of x and cap, x itself when it is NaN.
inline double at_most(double x, double cap) { return x > cap ? cap : x; }
inline Pair at_most(Pair x, double cap) { return x > splat(cap) ? splat(cap) : x; }

// A constant in the lane type.
template <class D>
D constant(double x) {
    if constexpr (sizeof(D) == sizeof(double)) {
        return x;
    } else {
        return splat(x);
    }
}

// The side of a fee: on_buy where `buy` holds, on_sell elsewhere.
inline bool either(bool buy, bool on_buy, bool on_sell) { return buy ? on_buy : on_sell; }
inline PairMask either(PairMask buy, bool on_buy, bool on_sell) {
    return (buy & -int64_t{on_buy}) | (~buy & -int64_t{on_sell});
}

// a and not b.
inline bool and_not(bool a, bool b) { return a & !b; }
inline PairMask and_not(PairMask a, PairMask b) { return a & ~b; }

// Whether any lane is true.
inline bool any(bool m) { return m; }
inline bool any(PairMask m) { return (m[0] | m[1]) != 0; }

// Number of true lanes.
inline uint64_t count(bool m) { return m; }
inline uint64_t count(PairMask m) { return static_cast<uint64_t>(-(m[0] + m[1])); }

}  // namespace lanes
}  // namespace tw
