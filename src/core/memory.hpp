// Memory helpers for long per-bar buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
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

// Reserves room for n values of a long buffer (huge pages advised for large ones). Values already
// held move into a buffer advised before they are written, so that they land in huge pages too.
template <class T, class A>
void reserve_long(std::vector<T, A>& v, size_t n) {
    if (v.empty() || n <= v.capacity()) {
        v.reserve(n);
        advise_huge_pages(v.data(), n * sizeof(T));
        return;
    }
    std::vector<T, A> grown(v.get_allocator());
    grown.reserve(n);
    advise_huge_pages(grown.data(), n * sizeof(T));
    if constexpr (std::is_nothrow_move_constructible_v<T>)
        grown.insert(grown.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    else
        grown.insert(grown.end(), v.begin(), v.end());
    v.swap(grown);
}

// Per-step buffers grow by this factor. Room reserved and not yet written costs no memory (its
// pages are mapped in when first written), while each growth writes the values held so far into
// fresh pages once more: a larger factor copies fewer of them (doubling copies about as many values
// as the buffer ends up holding, four times a third of them). Huge pages round the memory written
// up to 2 MiB per buffer, so the factor stays small. Faulting in fresh pages, not the
// arithmetic, is most of the cost of a per-step sample.
inline constexpr size_t kStepBufferGrowth = 4;

// Grows per-step buffers in long steps ahead of their use: when the first is full, each gets room
// for kStepBufferGrowth times its length (at least 4096 values) at once, so a step does not pay
// for growing them.
template <class First, class... Rest>
void reserve_ahead(First& first, Rest&... rest) {
    const size_t n = first.size();
    if (n != first.capacity()) return;
    const size_t room = std::max<size_t>(kStepBufferGrowth * n, size_t{1} << 12);
    reserve_long(first, room);
    (reserve_long(rest, room), ...);
}

// read_ahead / write_ahead: loops over long buffers ask for their inputs, and for the lines of their
// results, kReadAhead values ahead. A loop carrying a chain of dependent arithmetic (a recurrence,
// a running sum) runs only a few steps ahead of the chain: not far enough to hide a trip to
// memory, whether for an input or for a result's line (a store first reads its line). A prefetch
// is only a hint, and one past the end of a buffer is dropped; its address is formed as an integer.
inline constexpr size_t kReadAhead = 128;
inline const void* ahead_of(const double* p, size_t i) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + (i + kReadAhead) * sizeof(double));
}
inline void read_ahead(const double* input, size_t i) { __builtin_prefetch(ahead_of(input, i), 0); }
inline void write_ahead(const double* result, size_t i) { __builtin_prefetch(ahead_of(result, i), 1); }
// Buffers of long result series are recycled. Faulting in fresh pages, which the kernel zeroes
// first, costs about as much as computing a long indicator series; so the buffer of a freed long
// series is kept, its pages handed to the kernel to reclaim under memory pressure (MADV_FREE), and
// the next series of the same byte size takes it, already mapped. At most kRecycledBuffers
// buffers and kRecycledBytes in all are kept; the longest-kept one goes first.
inline constexpr size_t kRecycledMinBytes = size_t{4} << 20;
inline constexpr size_t kRecycledBuffers = 4;
inline constexpr size_t kRecycledBytes = size_t{256} << 20;

// A kept buffer of exactly `bytes`, or nullptr.
void* take_recycled(size_t bytes);
// Keeps p (a buffer of `bytes` from operator new) for reuse; false when it is not kept (too small
// or too large, or recycling is off), and the caller frees it.
bool keep_recycled(void* p, size_t bytes);

// An allocator that leaves elements default-initialised: `std::vector<double, NoInitAllocator<double>>
// v(n)` does not zero its n values. For long result buffers whose producer writes every element:
// they are then written once instead of twice. With `Recycled`, long buffers are recycled (above)
// and advised to use huge pages.
template <class T, bool Recycled = false>
struct NoInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U, Recycled>;
    };
    NoInitAllocator() = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U, Recycled>&) noexcept {}

    T* allocate(size_t n) {
        if constexpr (Recycled) {
            const size_t bytes = n * sizeof(T);
            if (void* p = bytes >= kRecycledMinBytes ? take_recycled(bytes) : nullptr) return static_cast<T*>(p);
            T* p = std::allocator<T>::allocate(n);
            advise_huge_pages(p, bytes);
            return p;
        } else {
            return std::allocator<T>::allocate(n);
        }
    }
    void deallocate(T* p, size_t n) {
        if (!Recycled || !keep_recycled(p, n * sizeof(T))) std::allocator<T>::deallocate(p, n);
    }
    friend bool operator==(const NoInitAllocator&, const NoInitAllocator&) { return true; }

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
using Series = std::vector<double, NoInitAllocator<double, true>>;

}  // namespace tw
