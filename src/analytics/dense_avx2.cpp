// The dense kernels built for AVX2 with FMA; the build compiles this file with -mavx2 -mfma where
// the compiler can, and dense.cpp calls it only on processors that have both.
#if defined(__AVX2__) && defined(__FMA__)
#define TW_DENSE_NS dense_avx2
#define TW_DENSE_NAME "avx2+fma"
#define TW_DENSE_WIDTH 4
#define TW_DENSE_NR 6
#define TW_DENSE_FMA 1
#include "analytics/dense_impl.hpp"
#endif
