// Which lane builds run on this processor, and the switch tests turn them off with.
#include "core/lanes.hpp"

#include <atomic>

namespace tw {
namespace {

struct Processor {
    bool avx2 = false, fma = false;
};

// Asked once. The AVX2 check includes the operating system's support for the AVX register state.
Processor processor() {
    Processor p;
#if TW_AVX2_LANES
    __builtin_cpu_init();  // harmless when the runtime already ran it, needed if not yet
    p.avx2 = __builtin_cpu_supports("avx2");
    p.fma = p.avx2 && __builtin_cpu_supports("fma");
#endif
    return p;
}

const Processor& this_processor() {
    static const Processor p = processor();
    return p;
}

std::atomic<bool> g_wide_allowed{true};

}  // namespace

bool avx2_lanes() { return this_processor().avx2 && g_wide_allowed.load(std::memory_order_relaxed); }

bool avx2_fma_lanes() { return this_processor().fma && g_wide_allowed.load(std::memory_order_relaxed); }

void allow_avx2_lanes(bool allowed) { g_wide_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace tw
