// Two doubles in one native 16-byte vector, for loops whose elements are independent. Element-wise
// adds, multiplies and divides round exactly like their scalar forms, so results do not change.
#pragma once

#include <cstring>

namespace tw {

typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
inline Pair splat(double x) { return Pair{x, x}; }

}  // namespace tw
