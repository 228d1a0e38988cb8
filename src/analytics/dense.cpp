// The choice between the builds of the dense kernels.
#include "analytics/dense.hpp"

namespace tw {

namespace dense_base {
extern const DenseKernels kernels;
}
#ifdef TW_DENSE_AVX2
namespace dense_avx2 {
extern const DenseKernels kernels;
}
#endif

const DenseKernels& baseline_dense_kernels() { return dense_base::kernels; }

const DenseKernels* avx2_dense_kernels() {
#ifdef TW_DENSE_AVX2
    // The check includes the operating system's support for the AVX register state.
    static const bool supported = [] {
        __builtin_cpu_init();  // harmless when the runtime already ran it, needed if not yet
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    if (supported) return &dense_avx2::kernels;
#endif
    return nullptr;
}

const DenseKernels& dense_kernels() {
    static const DenseKernels& chosen = avx2_dense_kernels() ? *avx2_dense_kernels() : baseline_dense_kernels();
    return chosen;
}

}  // namespace tw
