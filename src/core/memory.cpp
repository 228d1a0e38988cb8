#include "core/memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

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

namespace {

// Recycling is off under AddressSanitizer, which must see every buffer freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycling = false;
#else
constexpr bool kRecycling = true;
#endif
#else
constexpr bool kRecycling = true;
#endif

struct KeptBuffer {
    void* p = nullptr;
    size_t bytes = 0;
};

// The kept buffers, oldest first. A fork waits until no thread is inside (the child must not
// inherit a held lock).
struct Recycled {
    std::mutex lock;
    KeptBuffer kept[kRecycledBuffers];
    size_t count = 0, bytes = 0;

    Recycled() {
        pthread_atfork([] { instance().lock.lock(); }, [] { instance().lock.unlock(); },
                       [] { instance().lock.unlock(); });
    }
    static Recycled& instance() {
        static auto* r = new Recycled();  // never destroyed: buffers may be freed during exit
        return *r;
    }
    void drop_first() {
        bytes -= kept[0].bytes;
        --count;
        std::move(kept + 1, kept + 1 + count, kept);
    }
};

}  // namespace

void* take_recycled(size_t bytes) {
    if (!kRecycling) return nullptr;
    Recycled& r = Recycled::instance();
    std::lock_guard<std::mutex> guard(r.lock);
    for (size_t i = r.count; i-- > 0;) {
        if (r.kept[i].bytes != bytes) continue;
        void* p = r.kept[i].p;
        r.bytes -= bytes;
        --r.count;
        std::move(r.kept + i + 1, r.kept + 1 + r.count, r.kept + i);
        return p;
    }
    return nullptr;
}

bool keep_recycled(void* p, size_t bytes) {
    if (!kRecycling || !p || bytes < kRecycledMinBytes || bytes > kRecycledBytes) return false;
    // The pages stay mapped; the kernel may take them back (they then read as zeroes), and a
    // write makes a page ours again without a fault.
    const uintptr_t page = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
#ifdef MADV_FREE
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE);
#endif
    KeptBuffer dropped[kRecycledBuffers];
    size_t n_dropped = 0;
    {
        Recycled& r = Recycled::instance();
        std::lock_guard<std::mutex> guard(r.lock);
        while (r.count > 0 && (r.count == kRecycledBuffers || r.bytes + bytes > kRecycledBytes)) {
            dropped[n_dropped++] = r.kept[0];
            r.drop_first();
        }
        r.kept[r.count++] = KeptBuffer{p, bytes};
        r.bytes += bytes;
    }
    for (size_t i = 0; i < n_dropped; ++i) ::operator delete(dropped[i].p, dropped[i].bytes);
    return true;
}

}  // namespace tw
