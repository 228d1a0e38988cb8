// Memory helpers for long per-bar buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tw {

// Asks the kernel to back a large buffer with huge pages where it allows it. Faulting in fresh
// memory page by page, not the arithmetic, dominates the cost of filling a long buffer once.
void advise_huge_pages(const void* p, size_t bytes);

// Maps in the pages of [p, p + bytes) ahead of a long write: the kernel's zeroing of fresh pages,
// which otherwise happens page by page inside the writing loop, runs in slices on the worker pool.
// Nothing is written; a kernel without the request leaves the pages to fault in when written.
void populate_pages(const void* p, size_t bytes);

// Reserves room for n values of a long buffer (huge pages advised for large ones).
template <class T>
void reserve_long(std::vector<T>& v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
}

// Grows per-step buffers in long steps ahead of their use: when the first is full, each gets room
// for twice its length (at least 4096 values) at once, so a step does not pay for faulting in
// fresh pages one by one.
template <class First, class... Rest>
void reserve_ahead(First& first, Rest&... rest) {
    const size_t n = first.size();
    if (n != first.capacity()) return;
    const size_t room = std::max<size_t>(2 * n, size_t{1} << 12);
    reserve_long(first, room);
    (reserve_long(rest, room), ...);
}

}  // namespace tw
