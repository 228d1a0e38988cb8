// Which lane builds run on this processor.
#include "core/pair.hpp"

#include <atomic>

namespace tw {
namespace {

bool processor_has_avx2() {
#if TW_QUAD_LANES
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<bool> g_avx2_allowed{true};

}  // namespace

bool avx2_lanes() {
    // The processor is probed once, at the first call; the allowed flag is read on every call, so
    // a later allow_avx2_lanes(false) takes effect at once.
    static const bool has = processor_has_avx2();
    return has && g_avx2_allowed.load(std::memory_order_relaxed);
}

void allow_avx2_lanes(bool allowed) { g_avx2_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace tw
