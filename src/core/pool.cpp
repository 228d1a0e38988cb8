#include "core/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tw {

// One map in progress. It lives on the caller's stack; the caller leaves only once it has taken
// the job off the queue and no worker is inside it any more.
struct WorkerPool::Job {
    size_t n;
    ItemFn fn;
    std::atomic<size_t> next{0};                     // next item to hand out
    std::atomic<size_t> first_failed{SIZE_MAX};      // lowest failed item so far
    std::atomic<bool> stopped{false};                // the caller's watch stopped the map
    std::exception_ptr error;                        // its exception; guarded by the pool's mutex
    size_t active = 0;                               // workers inside; guarded by the pool's mutex

    Job(size_t n_items, ItemFn f) : n(n_items), fn(f) {}
    bool handed_out() const { return next.load(std::memory_order_relaxed) >= n; }
};

namespace {

// Static TLS: the module is loaded with dlopen, and a dynamic TLS block for this one flag would
// cost a __tls_get_addr call per read (and trips LeakSanitizer's scan of worker threads).
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_task = false;
// The watch of the maps this thread starts, and the stop flag of the map whose items it runs.
__attribute__((tls_model("initial-exec"))) thread_local MapWatch* t_watch = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local const std::atomic<bool>* t_stopped = nullptr;

// When this thread's watch last ran (steady clock, nanoseconds).
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_watched_at = 0;

// Long enough to cost nothing, short enough for a stop to feel immediate.
constexpr std::chrono::milliseconds kWatchSlice{50};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void run_watch(MapWatch& watch) {
    watch.between_slices();
    t_watched_at = steady_ns();
}

struct TaskScope {
    bool previous;
    TaskScope() : previous(t_in_task) { t_in_task = true; }
    ~TaskScope() { t_in_task = previous; }
};

// Takes items one at a time until none is left. Items after a failed one are skipped: their
// results would be thrown away, while every item before it still runs, so the exception
// rethrown is the first in input order whatever the scheduling.
void drain(WorkerPool::Job& job, std::mutex& mu) {
    t_stopped = &job.stopped;
    for (;;) {
        if (job.stopped.load(std::memory_order_relaxed)) break;
        const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) break;
        if (i > job.first_failed.load(std::memory_order_relaxed)) continue;
        try {
            job.fn(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (i < job.first_failed.load(std::memory_order_relaxed)) {
                job.first_failed.store(i, std::memory_order_relaxed);
                job.error = std::current_exception();
            }
        }
    }
    t_stopped = nullptr;
}

}  // namespace

bool in_pool_task() { return t_in_task; }

bool map_stopping() { return t_stopped && t_stopped->load(std::memory_order_relaxed); }

WatchScope::WatchScope(MapWatch& watch) : previous_(t_watch) {
    t_watch = &watch;
    t_watched_at = steady_ns();
}
WatchScope::~WatchScope() { t_watch = previous_; }

WatchPause::WatchPause() : paused_(t_watch) { t_watch = nullptr; }
WatchPause::~WatchPause() { t_watch = paused_; }

void watch_point() {
    if (t_watch && steady_ns() - t_watched_at >= std::chrono::nanoseconds(kWatchSlice).count()) run_watch(*t_watch);
}

WorkerPool::WorkerPool(size_t workers) : workers_(std::max<size_t>(workers, 1)) {
    // Workers take no signals: the interpreter expects them on its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    threads_.reserve(workers_);
    try {
        for (size_t t = 0; t < workers_; ++t) threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
        // Fewer threads only slow the maps down; with none at all the caller runs the maps itself.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Every thread is past its start-up before the pool is used, so a fork never catches one
    // inside it (the sanitizer's allocator, which thread start-up uses, is not fork-safe).
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return started_ == threads_.size(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::worker_loop() {
    t_in_task = true;
    std::unique_lock<std::mutex> lock(mu_);
    ++started_;
    done_cv_.notify_all();
    for (;;) {
        Job* job = nullptr;
        work_cv_.wait(lock, [&] {
            if (stop_) return true;
            for (Job* j : jobs_) {
                if (j->next.load(std::memory_order_relaxed) < j->n) {
                    job = j;
                    return true;
                }
            }
            return false;
        });
        if (!job) return;
        ++job->active;
        lock.unlock();
        drain(*job, mu_);
        lock.lock();
        if (--job->active == 0) done_cv_.notify_all();
    }
}

void WorkerPool::run(size_t n, ItemFn fn) {
    if (n == 0) return;
    MapWatch* const watch = t_watch;
    // A watched map goes to the threads even for one item: its caller must stay free to stop it.
    if (t_in_task || threads_.empty() || (n == 1 && !watch)) {
        TaskScope scope;
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    Job job(n, fn);
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.push_back(&job);
    lock.unlock();
    work_cv_.notify_all();
    lock.lock();
    const auto finished = [&] { return job.active == 0 && job.handed_out(); };
    const auto leave = [&] {  // no worker can enter once the job is off the queue
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        done_cv_.wait(lock, [&] { return job.active == 0; });
    };
    try {
        if (!watch) {
            done_cv_.wait(lock, finished);
        } else {
            while (!done_cv_.wait_for(lock, kWatchSlice, finished)) {
                lock.unlock();
                run_watch(*watch);
                lock.lock();
            }
        }
    } catch (...) {
        // Items not yet started never start; the running ones finish before the caller leaves.
        if (!lock.owns_lock()) lock.lock();
        job.stopped.store(true, std::memory_order_relaxed);
        leave();
        throw;
    }
    leave();
    const std::exception_ptr error = job.error;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

size_t affinity_cpu_count() {
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
        cpu_set_t* set = CPU_ALLOC(ncpu);
        if (!set) break;
        const size_t bytes = CPU_ALLOC_SIZE(ncpu);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<size_t>(count) : 1;
        }
        const int e = errno;
        CPU_FREE(set);
        if (e != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

namespace {

// Never deleted: its threads must not be joined from a static destructor at exit.
std::atomic<WorkerPool*> g_pool{nullptr};

// In a forked child only the forking thread exists and the parent's pool may have been mid-map
// with its mutex held: forget it (leaking it untouched) and build a fresh one on the next use.
void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

// Registered when the library loads, so no fork can slip in before the handler exists.
const int g_atfork_registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

}  // namespace

WorkerPool& process_pool() {
    (void)g_atfork_registered;
    WorkerPool* current = g_pool.load(std::memory_order_acquire);
    if (current) return *current;
    auto* fresh = new WorkerPool(affinity_cpu_count());
    if (g_pool.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh;  // another thread won the race; ours never ran a map
    return *current;
}

}  // namespace tw
