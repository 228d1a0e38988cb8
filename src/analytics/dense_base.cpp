// The dense kernels built for the baseline instruction set of the target (SSE2 on x86-64).
#include <cstddef>

#include "analytics/dense.hpp"

#define TW_DENSE_NS dense_base
#define TW_DENSE_NAME "baseline"
#define TW_DENSE_WIDTH 2
#define TW_DENSE_NR 4
#define TW_DENSE_FMA 0
#include "analytics/dense-inl.hpp"
