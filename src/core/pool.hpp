// The process-wide worker pool: order-preserving parallel maps on threads of our own.
//
// One pool per process, created on first use and sized by the CPUs of the process's affinity
// mask: a pool of W workers runs W threads. The thread that starts a watched map (map_watch.hpp)
// only waits for it, so it stays free to notice a stop request while items run; the thread that
// starts an unwatched map takes its items too. Maps started by several threads at once share the
// workers evenly. Items are handed out one at a time (items differ in cost); result i always
// lands in slot i, so a map equals a serial run. An exception thrown by an item is kept and the
// first one in input order is rethrown once every item has finished.
//
// A map started from inside a pool task runs serially on that thread (no nested waits, no
// deadlock). A forked child abandons the parent's pool without touching its locks and builds a
// new one on its next use. The process-wide pool is never destroyed, so no static destructor
// joins a worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/map_watch.hpp"

namespace tw {

// A non-owning reference to a callable taking an item index; valid while the callable lives.
class ItemFn {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, ItemFn>>>
    ItemFn(F& f) : obj_(static_cast<void*>(&f)), call_([](void* o, size_t i) { (*static_cast<F*>(o))(i); }) {}
    void operator()(size_t i) const { call_(obj_, i); }

private:
    void* obj_;
    void (*call_)(void*, size_t);
};

class WorkerPool {
public:
    // A pool of `workers` workers (at least 1), each a thread of its own.
    explicit WorkerPool(size_t workers);
    // Stops and joins the threads; only for pools that are not the process-wide one, and never
    // while a map runs on it.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t worker_count() const { return workers_; }

    // Runs fn(i) for every i in 0..n-1; rethrows the first exception in input order, or the
    // exception of the calling thread's watch, which stops the map between two slices.
    void run(size_t n, ItemFn fn);

    struct Job;

private:
    void worker_loop();
    Job* least_served() const;

    size_t workers_;
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::vector<Job*> jobs_;  // maps in progress, oldest first
    std::atomic<uint64_t> queue_changes_{0};  // counts the maps started; busy workers watch it
    bool stop_ = false;
    size_t started_ = 0;  // threads that have entered their loop
    std::vector<std::thread> threads_;
};

// Number of CPUs in the calling process's affinity mask (at least 1).
size_t affinity_cpu_count();

// The process-wide pool, created on first use (and again in a forked child).
WorkerPool& process_pool();

// The process-wide pool's worker count (creates the pool if it does not exist yet).
inline size_t worker_count() { return process_pool().worker_count(); }

// True on a thread that is running a pool task (a nested map then runs serially).
bool in_pool_task();

// Runs fn(i) for i in 0..n-1 on `pool` and returns the results in input order; serially when
// called from inside a pool task.
template <class F>
auto parallel_map(WorkerPool& pool, size_t n, F&& fn) {
    using R = std::invoke_result_t<F&, size_t>;
    if constexpr (std::is_void_v<R>) {
        auto item = [&](size_t i) { fn(i); };
        pool.run(n, ItemFn(item));
    } else if constexpr (std::is_default_constructible_v<R> && !std::is_same_v<R, bool>) {
        std::vector<R> out(n);
        auto item = [&](size_t i) { out[i] = fn(i); };
        pool.run(n, ItemFn(item));
        return out;
    } else {
        // Slots as optionals: R has no default value, or is bool (a packed vector<bool> would
        // share bytes between slots written by different threads).
        std::vector<std::optional<R>> slots(n);
        auto item = [&](size_t i) { slots[i].emplace(fn(i)); };
        pool.run(n, ItemFn(item));
        std::vector<R> out;
        out.reserve(n);
        for (auto& s : slots) out.push_back(std::move(*s));
        return out;
    }
}

// The same map on the process-wide pool.
template <class F>
auto parallel_map(size_t n, F&& fn) {
    return parallel_map(process_pool(), n, std::forward<F>(fn));
}

}  // namespace tw
