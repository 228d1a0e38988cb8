// The dense kernels built for AVX2 with FMA; dense.cpp calls them only where avx2_fma_lanes()
// holds.
#include "core/lanes.hpp"

#if TW_AVX2_LANES
// Every header before the target pragma: one first included after it would have its inline
// functions built for AVX2 (see core/lane_builds.hpp).
#include <cstddef>
#include <immintrin.h>

#include "analytics/dense.hpp"

#pragma GCC target("avx2,fma")
#define TW_DENSE_NS dense_avx2
#define TW_DENSE_NAME "avx2+fma"
#define TW_DENSE_WIDTH 4
#define TW_DENSE_NR 6
#define TW_DENSE_FMA 1
#include "analytics/dense-inl.hpp"
#endif
