// Memory helpers for long per-bar buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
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
template <class T, class A>
void reserve_long(std::vector<T, A>& v, size_t n) {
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

// An allocator that leaves elements default-initialised: `std::vector<double, NoInitAllocator<double>>
// v(n)` does not zero its n values. For long result buffers whose producer writes every element:
// they are then written once instead of twice.
template <class T>
struct NoInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    NoInitAllocator() = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};

// A long result series whose producer writes every value (so it is not zero-filled first).
using Series = std::vector<double, NoInitAllocator<double>>;

}  // namespace tw
