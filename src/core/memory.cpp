#include "core/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "core/pool.hpp"

namespace tw {

void advise_huge_pages(const void* p, size_t bytes) {
    constexpr size_t kMin = size_t{4} << 20;
    if (!p || bytes < kMin) return;
    const uintptr_t page = 4096;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (a + page - 1) & ~(page - 1);
    const uintptr_t end = (a + bytes) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void populate_pages(const void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t kSlice = uintptr_t{32} << 20;  // whole huge pages
    const uintptr_t page = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (!p || end <= start) return;
    const size_t slices = (end - start + kSlice - 1) / kSlice;
    if (slices < 2) {
        madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
        return;
    }
    parallel_map(slices, [&](size_t i) {
        const uintptr_t a = start + i * kSlice;
        const uintptr_t b = std::min(end, a + kSlice);
        madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);  // a refusal changes nothing
    });
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace tw
