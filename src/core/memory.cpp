#include "core/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace tw
