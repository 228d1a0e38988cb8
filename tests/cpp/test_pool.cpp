/*
 * Exercises tw::WorkerPool and tw::parallel_map. It checks that results land in input order, that
 * each item runs once, and that the first failure in input order is the one rethrown. It also
 * covers nested maps running serially inside tasks, several caller threads sharing one pool, and
 * watches (MapWatch, WatchScope, WatchPause, watch_point, map_stopping) that run between slices on
 * the calling thread and can stop a map. uneven_work and expected_value give each index a fixed
 * value whose cost varies, so items finish out of order. The last tests check that the process
 * pool is sized by the affinity mask and is rebuilt in a forked child, with in_child reporting the
 * child's checks through its exit status.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.hpp"

namespace {

using tw::WorkerPool;

// Busy work of uneven length, so items finish out of order.
uint64_t uneven_work(size_t i) {
    // Starting from i + 1 keeps item 0 nonzero even though it does no rounds: i = 0 returns 1.
    uint64_t x = i + 1;
    // (i * 7919) % 13 lies in 0..12, so an item does 0 to 6000 rounds. For i = 1, 7919 % 13 = 2,
    // giving 1000 rounds.
    const size_t rounds = (i * 7919) % 13 * 500;
    // A linear congruential step; unsigned arithmetic wraps modulo 2^64, so the result is fixed
    // for each i.
    for (size_t r = 0; r < rounds; ++r) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

// XOR puts the index into the high half, so a result written to the wrong slot would not match the
// expected value for that slot.
uint64_t expected_value(size_t i) { return uneven_work(i) ^ (uint64_t{i} << 32); }

struct MapCase {
    size_t workers;
    size_t n;
};

TEST(WorkerPool, ResultsLandInInputOrderAndEveryItemRunsOnce) {
    // Covers empty maps (n = 0), fewer items than workers ({3, 2}, {8, 5}) and many more items
    // than workers ({4, 1000}).
    const MapCase cases[] = {{1, 0}, {1, 7}, {2, 0}, {2, 1}, {2, 100}, {3, 2}, {4, 1000}, {8, 37}, {8, 5}};
    for (const auto& c : cases) {
        WorkerPool pool(c.workers);
        EXPECT_EQ(pool.worker_count(), c.workers);
        // Items run on several threads, so each run counter is atomic. The vector is sized at
        // construction because atomics cannot be moved.
        std::vector<std::atomic<int>> runs(c.n);
        const auto out = tw::parallel_map(pool, c.n, [&](size_t i) {
            runs[i].fetch_add(1);
            return expected_value(i);
        });
        // ASSERT stops this case before the loop would index past a short result.
        ASSERT_EQ(out.size(), c.n) << c.workers << " workers";
        for (size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(out[i], expected_value(i)) << "item " << i << ", " << c.workers << " workers";
            EXPECT_EQ(runs[i].load(), 1) << "item " << i << ", " << c.workers << " workers";
        }
    }
}

// Has no default constructor, so parallel_map must build each result in place rather than assign
// into default-built slots.
struct NoDefault {
    explicit NoDefault(size_t v) : value(v) {}
    size_t value;
};

// Maps returning bool, a type with no default constructor, std::string and void are all run on one
// pool.
TEST(WorkerPool, SlotsOfEveryResultKind) {
    WorkerPool pool(4);
    const size_t n = 301;
    const auto flags = tw::parallel_map(pool, n, [](size_t i) { return i % 3 == 0; });
    const auto boxed = tw::parallel_map(pool, n, [](size_t i) { return NoDefault(i * 2); });
    const auto strings = tw::parallel_map(pool, n, [](size_t i) { return std::string(i % 17, 'x'); });
    std::vector<int> touched(n, 0);
    // The void lambda writes i + 1, so a slot left at 0 shows an item that never ran.
    tw::parallel_map(pool, n, [&](size_t i) { touched[i] = static_cast<int>(i) + 1; });
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(flags[i], i % 3 == 0);
        EXPECT_EQ(boxed[i].value, i * 2);
        EXPECT_EQ(strings[i].size(), i % 17);
        EXPECT_EQ(touched[i], static_cast<int>(i) + 1);
    }
}

// Carries the failing index, so the catch can tell whose exception was rethrown.
struct Failure : std::runtime_error {
    size_t item;
    explicit Failure(size_t i) : std::runtime_error("item " + std::to_string(i)), item(i) {}
};

struct FailCase {
    size_t workers;
    std::vector<size_t> failing;
};

TEST(WorkerPool, FirstExceptionInInputOrderIsRethrownAfterTheMap) {
    // Failing sets include unsorted indexes ({9, 2, 5}, first 2), both ends ({0, 63}) and
    // neighbours ({40, 41}).
    const FailCase cases[] = {{1, {3}}, {4, {3}}, {4, {9, 2, 5}}, {4, {0, 63}}, {8, {63}}, {2, {40, 41}}};
    const size_t n = 64;
    for (const auto& c : cases) {
        WorkerPool pool(c.workers);
        // n stands for no failure; the loop lowers it to the smallest failing index.
        size_t first = n;
        for (size_t f : c.failing) first = std::min(first, f);
        std::vector<std::atomic<int>> runs(n);
        try {
            tw::parallel_map(pool, n, [&](size_t i) {
                runs[i].fetch_add(1);
                // The result is discarded; the call only spreads finish times.
                uneven_work(i);
                for (size_t f : c.failing)
                    if (f == i) throw Failure(i);
                return i;
            });
            // Reached only if parallel_map returned without throwing.
            ADD_FAILURE() << "no exception with " << c.workers << " workers";
        } catch (const Failure& e) {
            EXPECT_EQ(e.item, first) << c.workers << " workers";
        }
        // Every item before the first failure ran, and exactly once.
        for (size_t i = 0; i <= first; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
        // The pool stays usable after a failed map.
        const auto again = tw::parallel_map(pool, 10, [](size_t i) { return i + 1; });
        // The last item is 9, and it returns 9 + 1 = 10.
        EXPECT_EQ(again.back(), 10u);
    }
}

TEST(WorkerPool, AnEarlierItemThatFailsLaterStillWins) {
    // Item 2 throws only after item 5 has thrown, so the first exception in time is item 5's.
    WorkerPool pool(4);
    std::atomic<bool> five_threw{false};
    try {
        tw::parallel_map(pool, 8, [&](size_t i) {
            if (i == 2) {
                while (!five_threw.load()) std::this_thread::yield();
                throw Failure(2);
            }
            if (i == 5) {
                five_threw.store(true);
                throw Failure(5);
            }
            return i;
        });
        ADD_FAILURE() << "no exception";
    } catch (const Failure& e) {
        EXPECT_EQ(e.item, 2u);
    }
}

TEST(WorkerPool, NestedMapsRunSeriallyInsideTasks) {
    for (size_t workers : {1, 2, 4}) {
        WorkerPool pool(workers);
        // Outside any map, the test thread is not in a pool task.
        EXPECT_FALSE(tw::in_pool_task());
        std::atomic<int> inside_task{0};
        const auto sums = tw::parallel_map(pool, 16, [&](size_t i) {
            // Expecting 16 means in_pool_task is true for every outer item, whichever thread ran
            // it, including with one worker.
            if (tw::in_pool_task()) inside_task.fetch_add(1);
            const auto inner = tw::parallel_map(pool, 50, [i](size_t j) { return i * 100 + j; });
            uint64_t s = 0;
            for (auto v : inner) s += v;
            return s;
        });
        EXPECT_FALSE(tw::in_pool_task());
        EXPECT_EQ(inside_task.load(), 16);
        // The sum of i * 100 + j for j < 50 is 5000 i + 1225; for i = 2 that is 11225.
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(sums[i], i * 100 * 50 + 49 * 50 / 2) << "item " << i;
    }
}

TEST(WorkerPool, NestedMapOnTheProcessPool) {
    // The overload without a pool argument; inner[9] is i + 9.
    const auto out = tw::parallel_map(40, [](size_t i) {
        const auto inner = tw::parallel_map(10, [i](size_t j) { return i + j; });
        return inner[9];
    });
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(out[i], i + 9);
}

TEST(WorkerPool, ConcurrentMapsFromSeveralThreads) {
    WorkerPool pool(3);
    // Each caller writes only its own results[t], so the vector needs no lock.
    std::vector<std::vector<uint64_t>> results(4);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < results.size(); ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                results[t] = tw::parallel_map(pool, 200, [t](size_t i) { return expected_value(i) + t; });
        });
    for (auto& c : callers) c.join();
    for (size_t t = 0; t < results.size(); ++t) {
        ASSERT_EQ(results[t].size(), 200u);
        for (size_t i = 0; i < 200; ++i) EXPECT_EQ(results[t][i], expected_value(i) + t);
    }
}

// A watch that counts its calls, notes the threads they ran on, and throws from call `throw_at`
// on (0: never).
struct CountingWatch final : tw::MapWatch {
    int calls = 0;
    int throw_at = 0;
    std::vector<std::thread::id> threads;
    void between_slices() override {
        ++calls;
        threads.push_back(std::this_thread::get_id());
        // throw_at = 0 never throws. Because the test is >=, every call from throw_at onward
        // throws.
        if (throw_at && calls >= throw_at) throw Failure(SIZE_MAX);
    }
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(WorkerPool, AWatchedMapCallsTheWatchOnTheCallingThreadAndReturnsTheSameResults) {
    for (size_t workers : {1, 3}) {
        WorkerPool pool(workers);
        CountingWatch watch;
        std::vector<uint64_t> out;
        {
            tw::WatchScope scope(watch);
            out = tw::parallel_map(pool, 24, [](size_t i) {
                // 24 items of 10 ms take at least 80 ms even spread over 3 workers.
                sleep_ms(10);
                return expected_value(i);
            });
        }
        ASSERT_EQ(out.size(), 24u);
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected_value(i)) << "item " << i;
        EXPECT_GE(watch.calls, 1) << workers << " workers";  // at least 80 ms of items
        // Every watch call ran on the test thread, not on a worker.
        for (auto id : watch.threads) EXPECT_EQ(id, std::this_thread::get_id());
        // Out of the scope, maps are not watched any more.
        const int calls = watch.calls;
        // 8 items of 20 ms run after the scope has closed.
        tw::parallel_map(pool, 8, [](size_t) { sleep_ms(20); });
        EXPECT_EQ(watch.calls, calls);
    }
}

TEST(WorkerPool, AWatchThatThrowsStopsTheMapOnceTheRunningItemsHaveFinished) {
    for (size_t workers : {1, 2, 4}) {
        WorkerPool pool(workers);
        CountingWatch watch;
        // The first watch call returns and the second throws.
        watch.throw_at = 2;
        // 2000 items of 5 ms each: 10 s run serially, 2.5 s over 4 workers.
        const size_t n = 2000;  // 10 s of items
        std::vector<std::atomic<int>> started(n), finished(n);
        std::atomic<bool> stop_seen{false};
        const auto t0 = std::chrono::steady_clock::now();
        try {
            tw::WatchScope scope(watch);
            tw::parallel_map(pool, n, [&](size_t i) {
                started[i].fetch_add(1);
                sleep_ms(5);
                if (tw::map_stopping()) stop_seen.store(true);
                finished[i].fetch_add(1);
                return i;
            });
            ADD_FAILURE() << "no exception with " << workers << " workers";
        } catch (const Failure& e) {
            // SIZE_MAX marks the watch's own Failure rather than an item's.
            EXPECT_EQ(e.item, SIZE_MAX);  // the watch's own exception
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Exactly 2 calls means no watch call followed the one that threw.
        EXPECT_EQ(watch.calls, 2);
        // Well under the time a full run would take, so the map stopped early.
        EXPECT_LT(seconds, 2.0) << workers << " workers";
        // Nothing runs once the map has returned: every item that started has finished, once.
        size_t ran = 0;
        for (size_t i = 0; i < n; ++i) {
            // started equal to finished means no item was cut off partway; at most 1 means none
            // ran twice.
            EXPECT_EQ(started[i].load(), finished[i].load()) << "item " << i;
            EXPECT_LE(started[i].load(), 1) << "item " << i;
            ran += static_cast<size_t>(started[i].load());
        }
        // Some but not all items ran: the map stopped partway.
        EXPECT_GT(ran, 0u);
        EXPECT_LT(ran, n);
        // Waits four item lengths, then recounts to catch an item that started late.
        sleep_ms(20);
        size_t later = 0;
        for (size_t i = 0; i < n; ++i) later += static_cast<size_t>(started[i].load());
        EXPECT_EQ(later, ran) << "an item started after the map returned";
        // The stop flag is no longer set once the map has returned.
        EXPECT_FALSE(tw::map_stopping());
        // The pool is ready for the next map.
        const auto again = tw::parallel_map(pool, 100, [](size_t i) { return expected_value(i); });
        for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], expected_value(i));
    }
}

TEST(WorkerPool, ALongItemSeesTheStopAndEndsEarly) {
    // One item per worker, each of which would run for a minute: the map still ends at once. A
    // single watched item goes to a thread too, leaving the caller free to stop it.
    for (size_t workers : {1, 4}) {
        WorkerPool pool(workers);
        CountingWatch watch;
        // The very first watch call throws.
        watch.throw_at = 1;
        std::atomic<int> ended_early{0}, in_task{0};
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(
            {
                tw::WatchScope scope(watch);
                tw::parallel_map(pool, workers, [&](size_t) {
                    if (tw::in_pool_task()) in_task.fetch_add(1);
                    // Up to 60000 sleeps of 1 ms, about a minute, checking map_stopping before
                    // each.
                    for (int ms = 0; ms < 60'000; ++ms) {
                        if (tw::map_stopping()) {
                            ended_early.fetch_add(1);
                            return;
                        }
                        sleep_ms(1);
                    }
                });
            },
            Failure);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
        // Every item left through the early return.
        EXPECT_EQ(ended_early.load(), static_cast<int>(workers));
        // Every item ran as a pool task, even with one worker.
        EXPECT_EQ(in_task.load(), static_cast<int>(workers));
    }
}

TEST(WorkerPool, WatchScopesNestAndMapsInsideTasksAreNotWatched) {
    WorkerPool pool(3);
    CountingWatch outer, inner;
    {
        tw::WatchScope a(outer);
        {
            tw::WatchScope b(inner);
            // Only the innermost scope's watch, inner, sees this map.
            tw::parallel_map(pool, 6, [](size_t) { sleep_ms(30); });
        }
        // This map is watched by outer. The nested maps inside its items are not watched.
        tw::parallel_map(pool, 6, [&](size_t) {
            // A nested map runs serially inside the task, unwatched and unstopped.
            const auto inner_out = tw::parallel_map(pool, 3, [](size_t j) { return j; });
            EXPECT_EQ(inner_out.back(), 2u);
            sleep_ms(30);
        });
    }
    EXPECT_GE(inner.calls, 1);
    EXPECT_GE(outer.calls, 1);
    // outer's calls all ran on the test thread.
    for (auto id : outer.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(WorkerPool, AWatchPointRunsTheWatchOnlyOnceASliceHasPassed) {
    CountingWatch watch;
    tw::watch_point();  // no watch on this thread: nothing happens
    {
        tw::WatchScope scope(watch);
        // Straight after the scope opens, no slice has passed, so the watch is not called.
        tw::watch_point();
        EXPECT_EQ(watch.calls, 0);
        sleep_ms(60);
        tw::watch_point();
        tw::watch_point();
        // The second point, right after the first, starts no new call.
        EXPECT_EQ(watch.calls, 1);
        sleep_ms(60);
        // The next call, the second, throws.
        watch.throw_at = 2;
        EXPECT_THROW(tw::watch_point(), Failure);
    }
    sleep_ms(60);
    tw::watch_point();
    // Outside the scope the watch is not called; the throwing call is counted, so calls stay at 2.
    EXPECT_EQ(watch.calls, 2);
}

// A watch whose between_slices starts a map of its own, as a signal handler run by it may.
struct MapStartingWatch final : tw::MapWatch {
    WorkerPool* pool = nullptr;
    bool pause = true;
    // depth tracks how deeply between_slices is nested inside itself; deepest records the maximum.
    int depth = 0, deepest = 0, calls = 0;
    void between_slices() override {
        ++calls;
        deepest = std::max(deepest, ++depth);
        // Only the outermost call starts a map, so the nesting depth cannot exceed 2.
        if (depth == 1) {
            std::optional<tw::WatchPause> paused;
            // Holding the pause in an optional keeps it only when pause is set. It ends at the
            // close of this block, after the map.
            if (pause) paused.emplace();
            // 4 items of 30 ms on a one-worker pool.
            tw::parallel_map(*pool, 4, [](size_t) { sleep_ms(30); });  // longer than a slice
        }
        --depth;
    }
};

TEST(WorkerPool, AMapStartedUnderAWatchPauseIsNotWatched) {
    for (bool pause : {true, false}) {
        WorkerPool pool(1);
        MapStartingWatch watch;
        watch.pool = &pool;
        watch.pause = pause;
        {
            tw::WatchScope scope(watch);
            tw::parallel_map(pool, 4, [](size_t) { sleep_ms(30); });
        }
        EXPECT_GE(watch.calls, 1);
        // Paused, the watch never runs inside itself; without the pause, its own map runs it again.
        EXPECT_EQ(watch.deepest, pause ? 1 : 2) << "pause " << pause;
    }
    // A watch point sees no watch while paused, and the watch again afterwards.
    CountingWatch counting;
    tw::WatchScope scope(counting);
    // Lets a slice pass before the paused watch_point.
    sleep_ms(60);
    {
        tw::WatchPause paused;
        tw::watch_point();
        EXPECT_EQ(counting.calls, 0);
    }
    // Once the pause ends, the slice that has already passed triggers the call.
    tw::watch_point();
    EXPECT_EQ(counting.calls, 1);
}

TEST(WorkerPool, ProcessPoolIsSizedByTheAffinityMask) {
    EXPECT_GE(tw::affinity_cpu_count(), 1u);
    EXPECT_EQ(tw::worker_count(), tw::affinity_cpu_count());
    // Each call returns the same pool object.
    EXPECT_EQ(&tw::process_pool(), &tw::process_pool());
}

// Runs `child` in a forked process and returns its exit status (0 = every check held).
template <class F>
int in_child(F child) {
    const pid_t pid = fork();
    // The child leaves through _exit, skipping atexit handlers and static destructors, and exits
    // with 0 if child() is true, else 1.
    if (pid == 0) _exit(child() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit returns its code. Death by a signal returns 100 plus the signal number, so
    // SIGSEGV (11) gives 111; any other stop gives 100.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool map_is_correct() {
    const auto out = tw::parallel_map(500, [](size_t i) { return expected_value(i); });
    if (out.size() != 500) return false;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != expected_value(i)) return false;
    return true;
}

TEST(WorkerPool, ForkedChildBuildsItsOwnPool) {
    ASSERT_TRUE(map_is_correct());  // the parent's pool exists and has run
    WorkerPool* parent_pool = &tw::process_pool();
    // After fork the child's memory is a copy of the parent's, so a different address means the
    // child built a new pool.
    EXPECT_EQ(in_child([&] { return &tw::process_pool() != parent_pool && map_is_correct(); }), 0);
    // The parent's own pool still works after the fork.
    EXPECT_TRUE(map_is_correct());
}

TEST(WorkerPool, ForkedChildPoolFollowsItsAffinityMask) {
    ASSERT_TRUE(map_is_correct());
    EXPECT_EQ(in_child([] {
                  cpu_set_t one;
                  CPU_ZERO(&one);
                  // Pins the child to the CPU it is on, or to CPU 0 if sched_getcpu fails.
                  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
                  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
                  // The worker count follows the new one-CPU mask.
                  return tw::worker_count() == 1 && map_is_correct();
              }),
              0);
}

TEST(WorkerPool, ForkWhileAnotherThreadIsInsideAMap) {
    // The fork lands while the parent's pool is busy (its workers hold items, its mutex may be
    // held): the child must not wait on any of it.
    ASSERT_TRUE(map_is_correct());
    std::atomic<bool> started{false}, release{false};
    std::thread busy([&] {
        // Each item spins until released, so the process pool's workers stay occupied.
        tw::parallel_map(64, [&](size_t i) {
            started.store(true);
            while (!release.load()) std::this_thread::yield();
            return i;
        });
    });
    while (!started.load()) std::this_thread::yield();
    const int status = in_child([] { return map_is_correct(); });
    // in_child has already waited for the child, so releasing now lets the busy map finish and the
    // thread join.
    release.store(true);
    busy.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(map_is_correct());
}

}  // namespace
