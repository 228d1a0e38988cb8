// The choice between the builds of the dense kernels.
#include "analytics/dense.hpp"

#include "core/lanes.hpp"

namespace tw {

namespace dense_base {
// Defined by the build that dense_base.cpp compiles from dense-inl.hpp.
extern const DenseKernels kernels;
}
#if TW_AVX2_LANES
namespace dense_avx2 {
extern const DenseKernels kernels;
}
#endif

const DenseKernels& baseline_dense_kernels() { return dense_base::kernels; }

const DenseKernels* avx2_dense_kernels() {
#if TW_AVX2_LANES
    // Checked on every call; without the AVX2 build compiled in, or when avx2_fma_lanes() is
    // false, the result is null.
    if (avx2_fma_lanes()) return &dense_avx2::kernels;
#endif
    return nullptr;
}

const DenseKernels& dense_kernels() {
    const DenseKernels* wide = avx2_dense_kernels();
    // A null wide build falls back to the baseline table, so a usable table is always returned.
    return wide ? *wide : baseline_dense_kernels();
}

}  // namespace tw
