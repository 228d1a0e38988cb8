// Memory helpers for long per-bar buffers.
#pragma once

#include <cstddef>
#include <vector>

namespace tw {

// Asks the kernel to back a large buffer with huge pages where it allows it. Faulting in fresh
// memory page by page, not the arithmetic, dominates the cost of filling a long buffer once.
void advise_huge_pages(const void* p, size_t bytes);

// Reserves room for n values of a long buffer (huge pages advised for large ones).
template <class T>
void reserve_long(std::vector<T>& v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
}

}  // namespace tw
