"""Timing helper shared by the bench scripts (they run with bench/ first on the import path)."""
import time


def best_of(fn, repeat=5, warm_up=True):
    """The shortest of `repeat` timed calls, after one untimed call unless `warm_up` is False."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)
