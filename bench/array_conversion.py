"""Array bridge speed: copying a 10-million-element float64 argument and returning a result.

Compares the frame's copy (`array_to_vec_f64` through the test probe) with NumPy's own memory copy
(`ndarray.copy`) in the same run, and checks that a returned array allocates no second buffer.
Run with `make bench` (needs the test build, which has the probe module).
"""
import subprocess
import sys
import time

import numpy as np

import _tarnwick_probe as probe

N = 10_000_000


def best_of(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    data = np.random.default_rng(0).standard_normal(N)
    # vec_f64 copies the argument into an engine vector and returns that vector as a new array.
    t_frame = best_of(lambda: probe.vec_f64(data))
    t_numpy = best_of(lambda: data.copy())
    gb = data.nbytes / 1e9
    print(f"copy in + hand back, {N:,} float64: {t_frame * 1e3:.2f} ms ({gb / t_frame:.1f} GB/s)")
    print(f"numpy ndarray.copy():               {t_numpy * 1e3:.2f} ms ({gb / t_numpy:.1f} GB/s)")
    print(f"ratio frame/numpy copy: {t_frame / t_numpy:.2f}")

    # Returning takes over the engine vector: the peak resident memory grows by one array, not two.
    # (VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.)
    code = (
        "import numpy as np, _tarnwick_probe as p\n"
        "hwm = lambda: int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])\n"
        f"d = np.ones({N})\n"
        "before = hwm()\n"
        "out = p.vec_f64(d)\n"
        "print((hwm() - before) * 1024 / d.nbytes)\n"
    )
    growth = float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
    print(f"peak memory growth for one copy-in + return: {growth:.2f} x the array size (1.0 = no second buffer)")


if __name__ == "__main__":
    main()
